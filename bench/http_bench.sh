#!/usr/bin/env bash
# HTTP server against nginx on this machine, side by side with wrk:
# requests/s of /healthz (nginx: a small static file), MB/s of 1 MiB ranges
# of a 1 GiB file under /thumbnails/, and the server's idle RSS.
#   bench/http_bench.sh [BUILD_DIR]
set -euo pipefail
BUILD_DIR=${1:-build}
BIN="$BUILD_DIR/bench_http_server_bench"
DURATION=${HTTP_BENCH_SECONDS:-5}
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "http bench: $tool missing, skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "http bench: $BIN not built, skipped"; exit 0; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

T=$(mktemp -d)
SERVER_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_http() {
  for _ in $(seq 1 100); do
    curl -s --noproxy '*' -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "http bench: $1 never answered" >&2
  exit 1
}

mkdir -p "$T/thumbnails" "$T/root/thumbnails"
truncate -s 1G "$T/thumbnails/big.bin"
ln "$T/thumbnails/big.bin" "$T/root/thumbnails/big.bin" 2>/dev/null || truncate -s 1G "$T/root/thumbnails/big.bin"
printf '{"status":"ok"}\n' > "$T/root/healthz"
chmod -R a+rX "$T"

PORT=$(free_port)
# stdin from a pipe that stays open: the program serves until it closes.
mkfifo "$T/hold"
"$BIN" "$PORT" "$T/thumbnails" < "$T/hold" > "$T/server.out" &
SERVER_PID=$!
exec 9>"$T/hold"
wait_http "http://127.0.0.1:$PORT/healthz"
sleep 0.5
IDLE_RSS_KB=$(awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status")

NPORT=$(free_port)
mkdir -p "$T/nginx"
cat > "$T/nginx/nginx.conf" <<CONF
worker_processes auto;
error_log $T/nginx/error.log;
pid $T/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $T/nginx/body;
  proxy_temp_path $T/nginx/proxy;
  fastcgi_temp_path $T/nginx/fastcgi;
  uwsgi_temp_path $T/nginx/uwsgi;
  scgi_temp_path $T/nginx/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$NPORT;
    root $T/root;
    location / { }
  }
}
CONF
"$NGINX" -p "$T/nginx" -c "$T/nginx/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
wait_http "http://127.0.0.1:$NPORT/healthz"

cat > "$T/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  io.write(string.format("RESULT %.0f %.1f %d\n", summary.requests / secs, summary.bytes / secs / 1e6,
    summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA
cat > "$T/range.lua" <<'LUA'
local size = 1024 * 1024 * 1024
local chunk = 1024 * 1024
math.randomseed(7)
request = function()
  local start = math.random(0, size / chunk - 1) * chunk
  return wrk.format("GET", nil, {["Range"] = string.format("bytes=%d-%d", start, start + chunk - 1)})
end
LUA
cat "$T/report.lua" >> "$T/range.lua"

run_wrk() { # url script connections -> "rps mbps errors"
  wrk -t2 -c"$3" -d"${DURATION}s" -s "$2" "$1" | awk '/^RESULT/ {print $2, $3, $4}'
}

read -r S_RPS _ S_ERR < <(run_wrk "http://127.0.0.1:$PORT/healthz" "$T/report.lua" 64)
read -r N_RPS _ N_ERR < <(run_wrk "http://127.0.0.1:$NPORT/healthz" "$T/report.lua" 64)
read -r _ S_MBS S_RERR < <(run_wrk "http://127.0.0.1:$PORT/thumbnails/big.bin" "$T/range.lua" 16)
read -r _ N_MBS N_RERR < <(run_wrk "http://127.0.0.1:$NPORT/thumbnails/big.bin" "$T/range.lua" 16)
BUSY_RSS_KB=$(awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status")
# The whole 1 GiB file in one reply: memory must stay flat while it streams.
FULL=$(curl -s --noproxy '*' -o /dev/null -w '%{size_download} %{speed_download}' "http://127.0.0.1:$PORT/thumbnails/big.bin")
FULL_RSS_KB=$(awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status")

ratio() { python3 -c "print(f'{$1 / $2:.2f}' if $2 else 'n/a')"; }
printf '%-34s %12s %12s %7s\n' "measure (wrk, ${DURATION}s each)" "selvane" "nginx" "ratio"
printf '%-34s %12s %12s %7s\n' "/healthz requests/s (64 conns)" "$S_RPS" "$N_RPS" "$(ratio "$S_RPS" "$N_RPS")"
printf '%-34s %12s %12s %7s\n' "1 MiB ranges of 1 GiB, MB/s (16)" "$S_MBS" "$N_MBS" "$(ratio "$S_MBS" "$N_MBS")"
printf '%-34s %12s\n' "idle RSS (KiB)" "$IDLE_RSS_KB"
printf '%-34s %12s\n' "RSS after the runs (KiB)" "$BUSY_RSS_KB"
printf '%-34s %12s\n' "RSS after a whole 1 GiB GET (KiB)" "$FULL_RSS_KB"
printf '%-34s %12s\n' "whole 1 GiB GET, MB/s (curl)" "$(python3 -c "b,s='$FULL'.split(); print(f'{float(s)/1e6:.0f}' if int(b)==1<<30 else 'short: '+b)")"
if [ "$S_ERR$N_ERR$S_RERR$N_RERR" != "0000" ]; then
  echo "errors: selvane $S_ERR/$S_RERR nginx $N_ERR/$N_RERR"
fi
