#!/usr/bin/env bash
# Installs what the arm64 cross-build and its emulated test run need, on top of tools/setup.sh;
# safe to run again.
#   - Debian's cross compiler (g++-aarch64-linux-gnu, with the arm64 C and C++ runtimes in
#     /usr/aarch64-linux-gnu) and qemu-user (qemu-aarch64; the binfmt registration it recommends
#     is left out: the test runner calls the emulator itself);
#   - the arm64 libonnxruntime.so.1 of the same npm package;
#   - the arm64 GoogleTest, Benchmark, Highway and stb packages of the machine's Debian release,
#     unpacked (dpkg -x) into ${XDG_CACHE_HOME:-~/.cache}/facecore-deps/sysroot-arm64.
# Unpacking rather than multiarch co-installation: installing libfoo:arm64 ties every shared
# package (libc6, libstdc++6, ...) to the exact amd64 version, so it upgrades the machine's own
# C library in lockstep and fails whenever the mirror's arm64 and the installed amd64 versions
# differ; the unpacked folder needs no foreign architecture, no root and no change to the host.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/setup.sh"
# shellcheck source-path=SCRIPTDIR source=setup.sh
source "$here/setup.sh"

SYSROOT=$CACHE/sysroot-arm64
SYSROOT_DEBS=(libgtest-dev libgmock-dev libbenchmark-dev libbenchmark1debian libhwy-dev libhwy1 libstb-dev)

fetch_arm64_sysroot() {
  # The stamp names the package set, so a changed list unpacks again.
  local stamp="${SYSROOT_DEBS[*]}"
  [ -f "$SYSROOT/.packages" ] && [ "$(cat "$SYSROOT/.packages")" = "$stamp" ] && return 0
  local codename; codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || die "cannot tell the Debian release from /etc/os-release"
  log "fetching arm64 ${SYSROOT_DEBS[*]} ($codename)"
  scratch; local tmp=$SCRATCH
  apt_download "$tmp" "$codename $codename-updates" arm64 "${SYSROOT_DEBS[@]}"
  rm -rf "$SYSROOT.part" && mkdir -p "$SYSROOT.part"
  local deb
  for deb in "$tmp"/*.deb; do dpkg -x "$deb" "$SYSROOT.part" || die "cannot unpack $deb"; done
  [ -f "$SYSROOT.part/usr/lib/aarch64-linux-gnu/libgtest.a" ] || die "the arm64 packages hold no libgtest.a"
  echo "$stamp" > "$SYSROOT.part/.packages"
  rm -rf "$SYSROOT" && mv "$SYSROOT.part" "$SYSROOT"
}

APT_PACKAGES=(g++-aarch64-linux-gnu qemu-user)
APT_OPTS=(--no-install-recommends)
install_apt
fetch_ort_lib arm64
fetch_arm64_sysroot
log "arm64 ready (sysroot in $SYSROOT)"
