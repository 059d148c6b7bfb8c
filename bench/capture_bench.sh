#!/usr/bin/env bash
# 40 parallel capture uploads of one 79-megapixel PNG (about 300 KB), for
# an RGB, an RGBA and an interlaced RGBA one in turn: the server's resident
# memory at the start, at its peak and once each kind's uploads are done.
# Targets: peak under 500 MB, back within 50 MB of the start, on any number
# of cores. Loopback only.
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
exec python3 "$(dirname "$0")/capture_load.py" "$BUILD_DIR" --uploads "${CAPTURE_BENCH_UPLOADS:-40}"
