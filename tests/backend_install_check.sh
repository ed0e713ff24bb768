#!/bin/sh
# Installs the build into a scratch prefix and checks that the plug-in's run path leads to
# the core and ONNX Runtime in the installed tree.
set -eu
build=$1
prefix=$2
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
plugin="$prefix/engines/quorvel2-light/libengine-backend-quorvel2-light.so"
test -f "$plugin" || { echo "missing $plugin"; exit 1; }
readelf -d "$plugin" | grep -q 'NEEDED.*\[libfacecore\.so\]' || { echo "the plug-in does not name libfacecore.so as needed"; exit 1; }
runpath=$(readelf -d "$plugin" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/../../vantorix.libs' ] || { echo "run path is '$runpath'"; exit 1; }
libs=$(dirname "$plugin")/../../vantorix.libs
test -f "$libs/libfacecore.so" || { echo "libfacecore.so not where the run path points"; exit 1; }
ls "$libs"/libonnxruntime.so* >/dev/null 2>&1 || { echo "ONNX Runtime not beside the core"; exit 1; }
core_runpath=$(readelf -d "$libs/libfacecore.so" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$core_runpath" = '$ORIGIN' ] || { echo "core run path is '$core_runpath'"; exit 1; }
echo "installed tree resolves"
