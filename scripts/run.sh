#!/usr/bin/env bash
# Starts the local account service (127.0.0.1, port SELVANE_CENTER_PORT or
# 51346, accounts under the server's data directory), waits until it answers,
# and then the server (port SELVANE_PORT or 51345), pointed at that service
# unless SELVANE_CENTER_BASE_URL says otherwise. The account service stops
# when the server exits; SIGINT/SIGTERM stop both. Extra arguments go to the
# server. Remote access through the tunnel: the account service relays
# $CENTER_URL/api/edges/relay/<node id>/<path> into the server (node id in
# center-node-id.txt of the data directory).
set -euo pipefail
BUILD_DIR=${1:-build}
shift || true
CENTER_PORT=${SELVANE_CENTER_PORT:-51346}
CENTER_URL="http://127.0.0.1:$CENTER_PORT"

if [ -n "${SELVANE_DATA_DIR:-}" ]; then
  DATA_DIR=$SELVANE_DATA_DIR
elif [ -n "${XDG_CONFIG_HOME:-}" ] && [ "${XDG_CONFIG_HOME:0:1}" = "/" ]; then
  DATA_DIR=$XDG_CONFIG_HOME/selvane
else
  DATA_DIR=$HOME/.config/selvane
fi
mkdir -p "$DATA_DIR/center"

fail() {
  echo "run.sh: $*" >&2
  exit 1
}

# Another program on the port would otherwise get the server's sign-ins.
if (exec 3<>"/dev/tcp/127.0.0.1/$CENTER_PORT") 2>/dev/null; then
  fail "port $CENTER_PORT on 127.0.0.1 is already in use by another program; set SELVANE_CENTER_PORT to a free port"
fi

# Both ends of the remote-access tunnel share one credential; a run without
# one gets a fresh random one (the build setting has none by default).
if [ -z "${SELVANE_TUNNEL_BEARER_TOKEN:-}" ]; then
  SELVANE_TUNNEL_BEARER_TOKEN=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
fi
export SELVANE_TUNNEL_BEARER_TOKEN

"$BUILD_DIR/selvane-center" -host 127.0.0.1 -port "$CENTER_PORT" -data "$DATA_DIR/center" &
CENTER_PID=$!
SERVER_PID=
stop_all() {
  if [ -n "$SERVER_PID" ]; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  kill -TERM "$CENTER_PID" 2>/dev/null || true
  wait "$CENTER_PID" 2>/dev/null || true
}
trap stop_all EXIT

ready=0
for _ in $(seq 1 100); do
  kill -0 "$CENTER_PID" 2>/dev/null || fail "selvane-center exited before it answered on $CENTER_URL (see its message above)"
  if curl -fsS --noproxy '*' --max-time 1 -o /dev/null "$CENTER_URL/api/version/latest" 2>/dev/null; then
    ready=1
    break
  fi
  sleep 0.1
done
[ "$ready" = 1 ] || fail "selvane-center did not answer on $CENTER_URL"
kill -0 "$CENTER_PID" 2>/dev/null || fail "selvane-center exited; $CENTER_URL belongs to another program"

export SELVANE_CENTER_BASE_URL=${SELVANE_CENTER_BASE_URL-$CENTER_URL}

# The server runs in the background so that a signal to this script reaches
# it (bash defers traps while a foreground command runs).
"$BUILD_DIR/selvane" "$@" &
SERVER_PID=$!
trap 'kill -TERM "$SERVER_PID" 2>/dev/null || true' INT TERM
status=0
while kill -0 "$SERVER_PID" 2>/dev/null; do
  if wait "$SERVER_PID"; then status=0; else status=$?; fi
done
SERVER_PID=
exit "$status"
