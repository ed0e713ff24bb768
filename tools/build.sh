#!/usr/bin/env bash
# Installs the dependencies (tools/setup.sh) and builds into ${BUILD_DIR:-build}.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/setup.sh"
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja --log-level=WARNING "$@"
cmake --build "$build" -j "$(nproc)"
