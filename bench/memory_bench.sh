#!/usr/bin/env bash
# The server's resident memory: idle on an empty data folder (target at most
# 20 MB), and after 16 clients read list pages of a 50,000-video library for
# a minute, each second for ten seconds after (target under 100 MB within
# 10 s of the load's end). Loopback only.
#   bench/memory_bench.sh [BUILD_DIR]
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
for b in selvane selvane-center; do
  [ -x "$BUILD_DIR/$b" ] || { echo "memory bench: $BUILD_DIR/$b not built, skipped"; exit 0; }
done
exec python3 "$(dirname "$0")/memory_load.py" "$BUILD_DIR" --videos "${MEMORY_BENCH_VIDEOS:-50000}" \
  --clients "${MEMORY_BENCH_CLIENTS:-16}" --seconds "${MEMORY_BENCH_SECONDS:-60}"
