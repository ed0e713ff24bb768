#!/usr/bin/env bash
# Installs, builds, generates a demo bundle and renders its idle loop to PNG frames.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR=$build bash "$root/tools/build.sh"
/usr/bin/python3 "$root/tools/make_bundle.py" --out "$build/demo-bundle" --nt 50 --h 480 --w 640 --crop 256 \
  --frames 50 --batches 1 >/dev/null
"$build/tools/facecore_demo" "$build/demo-bundle" "$build/demo-frames" 25
