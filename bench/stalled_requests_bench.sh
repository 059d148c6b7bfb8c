#!/usr/bin/env bash
# The server under signed-in clients that stall, and under idle clients when
# descriptors run short: 4,200 POSTs waiting on "Expect: 100-continue",
# 2,500 POSTs that send 1 MiB of a 1 MiB + 1 body, 4,000 range downloads of
# a 256 MB file whose clients never read (the server's stall limit made
# 10 s), then 1,100 idle kept-alive clients against a server whose hard
# descriptor limit is 1,024. Prints each figure beside its target. Loopback
# only; the load stops by itself.
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
exec python3 "$(dirname "$0")/stalled_requests_load.py" "$BUILD_DIR" \
  --expect-clients "${STALLED_BENCH_EXPECT:-4200}" --body-clients "${STALLED_BENCH_BODIES:-2500}" \
  --download-clients "${STALLED_BENCH_DOWNLOADS:-4000}" --idle-clients "${STALLED_BENCH_IDLE:-1100}" \
  --hold "${STALLED_BENCH_HOLD_SECONDS:-5}"
