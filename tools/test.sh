#!/usr/bin/env bash
# Installs, builds and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR=$build bash "$root/tools/build.sh"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600
