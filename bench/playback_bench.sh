#!/usr/bin/env bash
# Playback against references on this machine: MB/s of 1 MiB ranges of a
# 1 GiB video through /api/videos/source (a logged-in session, the
# ownership check on every request) side by side with nginx serving the same
# file, over 16 connections and over one (target at least 0.9 of nginx);
# and the time of a 360p copy of a 60 s 720p clip made through
# POST /api/videos/playback/low against the same FFmpeg command run directly.
#   bench/playback_bench.sh [BUILD_DIR]
set -euo pipefail
BUILD_DIR=${1:-build}
DURATION=${PLAYBACK_BENCH_SECONDS:-5}
for tool in wrk nginx curl python3 sqlite3 ffmpeg; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "playback bench: $tool missing, skipped"; exit 0; }
done
for b in selvane selvane-center; do
  [ -x "$BUILD_DIR/$b" ] || { echo "playback bench: $BUILD_DIR/$b not built, skipped"; exit 0; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

T=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_http() {
  for _ in $(seq 1 300); do
    curl -s --noproxy '*' -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "playback bench: $1 never answered" >&2
  exit 1
}
now() { echo "$EPOCHREALTIME"; }

mkdir -p "$T/videos" "$T/data" "$T/center"
truncate -s 1G "$T/videos/big.mp4"
ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=60:size=1280x720:rate=30 -f lavfi -i sine=duration=60 \
  -shortest -pix_fmt yuv420p -c:v libx264 -preset ultrafast "$T/videos/clip.mp4"
for i in 1 2; do ln "$T/videos/clip.mp4" "$T/videos/clip$i.mp4"; done
chmod -R a+rX "$T"

CPORT=$(free_port)
"$BUILD_DIR/selvane-center" -host 127.0.0.1 -port "$CPORT" -data "$T/center" 2>"$T/center.log" &
PIDS+=($!)
wait_http "http://127.0.0.1:$CPORT/api/version/latest"
PORT=$(free_port)
env -u http_proxy -u https_proxy SELVANE_DATA_DIR="$T/data" SELVANE_CENTER_BASE_URL="http://127.0.0.1:$CPORT" \
  HOME="$T" "$BUILD_DIR/selvane" -host 127.0.0.1 -port "$PORT" -no-auto-open-browser 2>"$T/server.log" &
PIDS+=($!)
wait_http "http://127.0.0.1:$PORT/healthz"
BASE="http://127.0.0.1:$PORT"
post() { curl -s --noproxy '*' -H 'Content-Type: application/json' ${COOKIE:+-H "Cookie: $COOKIE"} -d "$2" "$BASE$1"; }
post /api/register '{"username":"bench","password":"bench-pass","passwordConfirm":"bench-pass"}' >/dev/null
TOKEN=$(post /api/login '{"username":"bench","password":"bench-pass"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["sessionToken"])')
COOKIE="selvane_session_$PORT=$TOKEN"
USER_ID=$(curl -s --noproxy '*' -H "Cookie: $COOKIE" "$BASE/api/session" | python3 -c 'import json,sys; print(json.load(sys.stdin)["userId"])')
S='2024-01-01T00:00:00Z'
sqlite3 "$T/data/library.db" >/dev/null <<SQL
PRAGMA busy_timeout = 30000;
INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES ('$T/videos', $USER_ID, '$S', '$S');
INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size, file_created_at,
  mod_time, duration_seconds, bit_rate, width, height, thumbnail_dir, created_at, updated_at, last_seen_at)
VALUES ('big', 'VID-00000000B16B', 'big.mp4', '$T/videos/big.mp4', '$T/videos', 1073741824, '$S', '$S', 60,
  2000000, 1280, 720, 'd', '$S', '$S', '$S'),
  ('clip', 'VID-0000000C11B0', 'clip.mp4', '$T/videos/clip.mp4', '$T/videos', 1, '$S', '$S', 60,
  2000000, 1280, 720, 'd', '$S', '$S', '$S'),
  ('clip1', 'VID-0000000C11B1', 'clip1.mp4', '$T/videos/clip1.mp4', '$T/videos', 1, '$S', '$S', 60,
  2000000, 1280, 720, 'd', '$S', '$S', '$S'),
  ('clip2', 'VID-0000000C11B2', 'clip2.mp4', '$T/videos/clip2.mp4', '$T/videos', 1, '$S', '$S', 60,
  2000000, 1280, 720, 'd', '$S', '$S', '$S');
SQL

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
  server {
    listen 127.0.0.1:$NPORT;
    root $T/videos;
    location / { }
  }
}
CONF
"$NGINX" -p "$T/nginx" -c "$T/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
wait_http "http://127.0.0.1:$NPORT/big.mp4"

cat > "$T/range.lua" <<'LUA'
local size = 1024 * 1024 * 1024
local chunk = 1024 * 1024
local cookie = os.getenv("BENCH_COOKIE")
math.randomseed(7)
request = function()
  local start = math.random(0, size / chunk - 1) * chunk
  local h = {["Range"] = string.format("bytes=%d-%d", start, start + chunk - 1)}
  if cookie and cookie ~= "" then h["Cookie"] = cookie end
  return wrk.format("GET", nil, h)
end
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  io.write(string.format("RESULT %.1f %d %d\n", summary.bytes / secs / 1e6, summary.requests,
    summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA
run_wrk() { # url cookie connections -> "mbps requests errors"
  local threads=$(($3 < 2 ? $3 : 2))
  BENCH_COOKIE="$2" wrk -t"$threads" -c"$3" -d"${DURATION}s" -s "$T/range.lua" "$1" | awk '/^RESULT/ {print $2, $3, $4}'
}
read -r S_MBS S_REQ S_ERR < <(run_wrk "$BASE/api/videos/source?code=VID-00000000B16B" "$COOKIE" 16)
read -r N_MBS N_REQ N_ERR < <(run_wrk "http://127.0.0.1:$NPORT/big.mp4" "" 16)
# One connection: the cost of each request (session, lookups, file open)
# is not hidden behind other connections' transfers.
read -r S1_MBS S1_REQ S1_ERR < <(run_wrk "$BASE/api/videos/source?code=VID-00000000B16B" "$COOKIE" 1)
read -r N1_MBS N1_REQ N1_ERR < <(run_wrk "http://127.0.0.1:$NPORT/big.mp4" "" 1)

# The 360p copy through the server (queue, progress, state writes), timed
# by one poller process (a process started for every poll would take CPU
# from the encoder), and the same FFmpeg arguments run directly; three
# rounds on three videos, alternating, medians compared.
server_low() { # code -> seconds until the copy is ready
  python3 "$(dirname "$0")/time_job.py" "$BASE" "$COOKIE" /api/videos/playback/low "{\"videoCode\":\"$1\"}" \
    "/api/videos/playback/state?code=$1" low.ready true
}
direct_low() {
  local a b
  a=$(now)
  ffmpeg -loglevel error -nostats -y -i "$T/videos/clip.mp4" -vf 'scale=-2:min(360\,ih):flags=lanczos' \
    -c:v libx264 -preset veryfast -b:v 550k -maxrate 650k -bufsize 1300k -c:a aac -b:a 48k -ar 44100 -ac 2 -sn -dn \
    -pix_fmt yuv420p -movflags +faststart -progress pipe:1 "$T/direct.mp4" >/dev/null </dev/null
  b=$(now)
  python3 -c "print(f'{$b - $a:.2f}')"
}
SERVER_RUNS=()
DIRECT_RUNS=()
for code in VID-0000000C11B0 VID-0000000C11B1 VID-0000000C11B2; do
  DIRECT_RUNS+=("$(direct_low)")
  SERVER_RUNS+=("$(server_low "$code")")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
SERVER_S=$(median "${SERVER_RUNS[@]}")
DIRECT_S=$(median "${DIRECT_RUNS[@]}")

ratio() { python3 -c "print(f'{$1 / $2:.2f}' if $2 else 'n/a')"; }
printf '%-40s %10s %10s %7s\n' "measure" "selvane" "reference" "ratio"
printf '%-40s %10s %10s %7s\n' "1 MiB ranges of 1 GiB, MB/s (16 conns)" "$S_MBS" "$N_MBS" "$(ratio "$S_MBS" "$N_MBS")"
printf '%-40s %10s %10s %7s\n' "1 MiB ranges of 1 GiB, MB/s (1 conn)" "$S1_MBS" "$N1_MBS" "$(ratio "$S1_MBS" "$N1_MBS")"
printf '%-40s %10s %10s %7s\n' "360p of 60 s 720p, s (median of 3)" "$SERVER_S" "$DIRECT_S" "$(ratio "$SERVER_S" "$DIRECT_S")"
echo "rounds: selvane ${SERVER_RUNS[*]}; direct ${DIRECT_RUNS[*]}"
if [ "$S_ERR$N_ERR$S1_ERR$N1_ERR" != "0000" ]; then echo "errors: selvane $S_ERR/$S1_ERR nginx $N_ERR/$N1_ERR"; fi
