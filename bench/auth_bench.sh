#!/usr/bin/env bash
# Requests per second of an authenticated /api/info (cookie lookup plus the
# authentication middleware) against the public /healthz, in one run, with
# wrk on loopback. The ratio should stay above 0.9.
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
DURATION=${AUTH_BENCH_SECONDS:-3}
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "auth bench: $1 did not come up" >&2
  return 1
}

CENTER_PORT=$(free_port)
PORT=$(free_port)
"$BUILD_DIR/selvane-center" -host 127.0.0.1 -port "$CENTER_PORT" -data "$WORK/center" >"$WORK/center.log" 2>&1 &
PIDS+=($!)
wait_http "http://127.0.0.1:$CENTER_PORT/api/version/latest"
SELVANE_DATA_DIR="$WORK/data" SELVANE_CENTER_BASE_URL="http://127.0.0.1:$CENTER_PORT" \
  "$BUILD_DIR/selvane" -host 127.0.0.1 -port "$PORT" -no-auto-open-browser >"$WORK/server.log" 2>&1 &
PIDS+=($!)
wait_http "http://127.0.0.1:$PORT/healthz"

BASE="http://127.0.0.1:$PORT"
curl -sf -X POST "$BASE/api/register" -H 'Content-Type: application/json' \
  -d '{"username":"bench","password":"bench-pass","passwordConfirm":"bench-pass"}' >/dev/null
TOKEN=$(curl -sf -X POST "$BASE/api/login" -H 'Content-Type: application/json' \
  -d '{"username":"bench","password":"bench-pass"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["sessionToken"])')
COOKIE="Cookie: selvane_session_$PORT=$TOKEN"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "$COOKIE" "$BASE/api/info")" = 200 ]

rps() { wrk -t2 -c32 -d"${DURATION}s" "$@" | awk '/^Requests\/sec/ {print $2}'; }
best() { python3 -c "import sys; print(max(float(x) for x in sys.argv[1:]))" "$@"; }
# Alternating rounds, best of each, so a burst of other load on the machine
# does not decide the ratio.
HS=() IS=()
for _ in 1 2 3; do
  HS+=("$(rps "$BASE/healthz")")
  IS+=("$(rps -H "$COOKIE" "$BASE/api/info")")
done
HEALTH=$(best "${HS[@]}")
INFO=$(best "${IS[@]}")
RATIO=$(python3 -c "print(f'{$INFO / $HEALTH:.3f}')")
echo "healthz (public):         $HEALTH req/s"
echo "api/info (authenticated): $INFO req/s"
echo "ratio: $RATIO (target above 0.9)"
