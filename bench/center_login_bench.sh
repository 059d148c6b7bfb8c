#!/usr/bin/env bash
# The account service (selvane-center) under 300 concurrent wrong-password
# sign-ins: sign-ins answered per second, peak and after-burst memory,
# descriptors after the burst, and how long a correct sign-in made during
# the burst waits. Loopback only; the load stops by itself.
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
exec python3 "$(dirname "$0")/center_login_load.py" "$BUILD_DIR/selvane-center" \
  --clients "${CENTER_BENCH_CLIENTS:-300}" --seconds "${CENTER_BENCH_SECONDS:-10}"
