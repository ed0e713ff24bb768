#!/usr/bin/env bash
# Cross-builds for arm64 into ${BUILD_DIR:-build-arm64} (extra arguments go to CMake) and runs the
# test suite under qemu-aarch64: the tests labelled `simd` at each SVE vector length, then the
# whole suite at LE_ARM64_SVE_VL (bytes, default 32). All ctest runs share one mount namespace
# (tools/qemu-arm64-run --host). Timings under emulation mean nothing; the results do.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-arm64}
main_vl=${LE_ARM64_SVE_VL:-32}
bash "$root/tools/setup-arm64.sh"
BUILD_DIR=$build bash "$root/tools/build.sh" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" "$@"
# Emulated tests run several times slower than native ones.
"$root/tools/qemu-arm64-run" --host bash -c '
  set -euo pipefail
  build=$1 main_vl=$2
  run() { ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 1200 "$@"; }
  failed=0
  for vl in 16 32 64; do
    [ "$vl" = "$main_vl" ] && continue
    echo "arm64: tests labelled simd at SVE vector length $vl bytes"
    LE_ARM64_SVE_VL=$vl run -L simd --no-tests=ignore || failed=1
  done
  echo "arm64: whole suite at SVE vector length $main_vl bytes"
  LE_ARM64_SVE_VL=$main_vl run || failed=1
  exit $failed' bash "$build" "$main_vl"
