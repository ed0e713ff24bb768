#!/usr/bin/env bash
# Installs, builds, and runs the main job: a host program loads the plug-in from an installed
# tree, opens a generated demo bundle (with audio-to-motion models), streams speech-like audio
# in at 25 fps and writes the frames it gets back as PNG files (and an MP4 with ffmpeg).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR=$build bash "$root/tools/build.sh"
prefix=$build/demo-install
cmake --install "$build" --prefix "$prefix" >/dev/null
bundle=$build/demo-bundle
rm -rf "$bundle" "$build/demo-frames"
/usr/bin/python3 "$root/tools/make_bundle.py" --out "$bundle" --nt 50 --h 480 --w 640 --crop 256 \
  --frames 50 --batches 1 >/dev/null
/usr/bin/python3 "$root/tools/gen_a2x.py" bundle "$bundle" --nt 50 >/dev/null
# The shared audio encoder sits where the plug-in searches: beside its library, in models/.
models=$prefix/engines/quorvel2-light/models
mkdir -p "$models"
/usr/bin/python3 "$root/tools/gen_a2x.py" w2v "$models/a2x_w2v.onnx" >/dev/null
VANTORIX_QUORVEL2_AUDIO_ENCODER_WINDOW=0 "$build/tools/host_demo" \
  "$prefix/engines/quorvel2-light/libengine-backend-quorvel2-light.so" "$bundle" "$build/demo-frames"
