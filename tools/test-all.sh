#!/usr/bin/env bash
# Every test leg: the native suite, the real-time session suite under ThreadSanitizer, and the
# shipped platform (arm64, cross-built and run under emulation). CI runs exactly this.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/test.sh"
bash "$root/tools/test-tsan.sh"
start=$SECONDS
bash "$root/tools/test-arm64.sh"
echo "arm64 leg: $((SECONDS - start)) s"
