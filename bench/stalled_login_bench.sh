#!/usr/bin/env bash
# The server under clients that start a sign-in and stall: 4,200 logins
# waiting on "Expect: 100-continue", then 1,000 logins that declare a 1 MiB
# body and send part of it. Prints the server's RSS and the worst /healthz
# latency meanwhile. Targets: /healthz under 1 s throughout; RSS growth
# under 100 MB for the 1 MiB bodies. Loopback only; the load stops by itself.
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
exec python3 "$(dirname "$0")/stalled_login_load.py" "$BUILD_DIR" \
  --expect-clients "${STALLED_BENCH_EXPECT:-4200}" --body-clients "${STALLED_BENCH_BODIES:-1000}" \
  --hold "${STALLED_BENCH_HOLD_SECONDS:-5}"
