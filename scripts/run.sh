#!/usr/bin/env bash
# Starts the local account service (127.0.0.1:51346, accounts under the
# server's data directory) and then the server on its defaults. The account
# service stops when the server exits. Extra arguments go to the server.
set -euo pipefail
BUILD_DIR=${1:-build}
shift || true

if [ -n "${SELVANE_DATA_DIR:-}" ]; then
  DATA_DIR=$SELVANE_DATA_DIR
elif [ -n "${XDG_CONFIG_HOME:-}" ] && [ "${XDG_CONFIG_HOME:0:1}" = "/" ]; then
  DATA_DIR=$XDG_CONFIG_HOME/selvane
else
  DATA_DIR=$HOME/.config/selvane
fi
mkdir -p "$DATA_DIR/center"

"$BUILD_DIR/selvane-center" -host 127.0.0.1 -port 51346 -data "$DATA_DIR/center" &
CENTER_PID=$!
stop_center() {
  kill "$CENTER_PID" 2>/dev/null || true
  wait "$CENTER_PID" 2>/dev/null || true
}
trap stop_center EXIT

"$BUILD_DIR/selvane" "$@"
