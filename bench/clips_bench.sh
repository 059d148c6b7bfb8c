#!/usr/bin/env bash
# Clips against references on this machine: the time of a 60 s clip of a
# 720p video made through POST /api/videos/clip (encoder queue, row writes,
# the rename, the clip row) against the same FFmpeg command run directly;
# and twenty clip requests at once (twenty videos): how many encoders ran
# at the same time at most, the peak memory of the server and of the server
# with its encoders, and the time until all twenty were done.
#   bench/clips_bench.sh [BUILD_DIR]
set -euo pipefail
BUILD_DIR=${1:-build}
BURST=${CLIPS_BENCH_BURST:-20}
for tool in curl python3 sqlite3 ffmpeg; do
  command -v "$tool" >/dev/null || { echo "clips bench: $tool missing, skipped"; exit 0; }
done
for b in selvane selvane-center; do
  [ -x "$BUILD_DIR/$b" ] || { echo "clips bench: $BUILD_DIR/$b not built, skipped"; exit 0; }
done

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
  echo "clips bench: $1 never answered" >&2
  exit 1
}
now() { echo "$EPOCHREALTIME"; }

mkdir -p "$T/videos" "$T/data" "$T/center"
ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=75:size=1280x720:rate=30 -f lavfi -i sine=duration=75 \
  -shortest -pix_fmt yuv420p -c:v libx264 -preset ultrafast "$T/videos/v0.mp4"
for i in $(seq 1 "$BURST"); do ln "$T/videos/v0.mp4" "$T/videos/v$i.mp4"; done

CPORT=$(free_port)
"$BUILD_DIR/selvane-center" -host 127.0.0.1 -port "$CPORT" -data "$T/center" 2>"$T/center.log" &
PIDS+=($!)
wait_http "http://127.0.0.1:$CPORT/api/version/latest"
PORT=$(free_port)
env -u http_proxy -u https_proxy SELVANE_DATA_DIR="$T/data" SELVANE_CENTER_BASE_URL="http://127.0.0.1:$CPORT" \
  HOME="$T" "$BUILD_DIR/selvane" -host 127.0.0.1 -port "$PORT" -no-auto-open-browser 2>"$T/server.log" &
SERVER=$!
PIDS+=($SERVER)
wait_http "http://127.0.0.1:$PORT/healthz"
BASE="http://127.0.0.1:$PORT"
post() { curl -s --noproxy '*' -H 'Content-Type: application/json' ${COOKIE:+-H "Cookie: $COOKIE"} -d "$2" "$BASE$1"; }
post /api/register '{"username":"bench","password":"bench-pass","passwordConfirm":"bench-pass"}' >/dev/null
TOKEN=$(post /api/login '{"username":"bench","password":"bench-pass"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["sessionToken"])')
COOKIE="selvane_session_$PORT=$TOKEN"
USER_ID=$(curl -s --noproxy '*' -H "Cookie: $COOKIE" "$BASE/api/session" | python3 -c 'import json,sys; print(json.load(sys.stdin)["userId"])')
S='2024-01-01T00:00:00Z'
{
  echo "PRAGMA busy_timeout = 30000;"
  echo "INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES ('$T/videos', $USER_ID, '$S', '$S');"
  for i in $(seq 0 "$BURST"); do
    printf "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size, \
file_created_at, mod_time, duration_seconds, width, height, thumbnail_dir, created_at, updated_at, last_seen_at) \
VALUES ('s%d', 'VID-%012X', 'v%d.mp4', '%s/videos/v%d.mp4', '%s/videos', 1, '$S', '$S', 75, 1280, 720, 'd', '$S', \
'$S', '$S');\n" "$i" "$i" "$i" "$T" "$i" "$T"
  done
} | sqlite3 "$T/data/library.db" >/dev/null

code() { printf 'VID-%012X' "$1"; }

# One 60 s clip through the server, timed by one poller process (a process
# started for every poll would take CPU from the encoder), and the same
# FFmpeg arguments run directly; three rounds, alternating, medians compared.
server_clip() { # start second -> seconds until the job ended
  python3 "$(dirname "$0")/time_job.py" "$BASE" "$COOKIE" /api/videos/clip \
    "{\"videoCode\":\"$(code 0)\",\"startSecond\":$1,\"endSecond\":$(($1 + 60))}" \
    "/api/videos/clip/state?code=$(code 0)" job.status completed,failed
}
direct_clip() {
  local a b
  a=$(now)
  ffmpeg -loglevel error -y -ss 10.000 -t 60.000 -i "$T/videos/v0.mp4" -vf 'scale=1280:-2:flags=lanczos' -an \
    -c:v libx264 -preset veryfast -crf 24 -pix_fmt yuv420p -movflags +faststart "$T/direct.mp4" </dev/null
  b=$(now)
  python3 -c "print(f'{$b - $a:.2f}')"
}
SERVER_RUNS=()
DIRECT_RUNS=()
for round in 0 1 2; do
  DIRECT_RUNS+=("$(direct_clip)")
  SERVER_RUNS+=("$(server_clip $((10 + round)))")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

# Twenty requests at once; encoders and memory sampled every 50 ms.
python3 - "$BASE" "$COOKIE" "$SERVER" "$BURST" > "$T/burst.txt" <<'PY'
import json, os, sys, threading, time, urllib.request
base, cookie, server, burst = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
def call(path, body=None):
    req = urllib.request.Request(base + path, data=None if body is None else json.dumps(body).encode(),
                                 headers={"Cookie": cookie, "Content-Type": "application/json"})
    try:
        with opener.open(req, timeout=60) as r:
            return r.status, json.load(r)
    except urllib.error.HTTPError as e:
        return e.code, json.load(e)
def rss_kb(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0
def encoders():
    kids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            stat = open(f"/proc/{d}/stat").read()
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
        if ppid == server and comm == "ffmpeg":
            kids.append(int(d))
    return kids
codes = [f"VID-{i:012X}" for i in range(1, burst + 1)]
start = time.monotonic()
statuses = []
threads = [threading.Thread(target=lambda c=c: statuses.append(
    call("/api/videos/clip", {"videoCode": c, "startSecond": 5, "endSecond": 10})[0])) for c in codes]
for t in threads:
    t.start()
peak_enc = peak_rss = peak_total = 0
pending = set(codes)
while pending and time.monotonic() - start < 1200:
    kids = encoders()
    server_rss = rss_kb(server)
    peak_enc = max(peak_enc, len(kids))
    peak_rss = max(peak_rss, server_rss)
    peak_total = max(peak_total, server_rss + sum(rss_kb(k) for k in kids))
    for c in list(pending):
        st, body = call(f"/api/videos/clip/state?code={c}")
        if st == 200 and body["job"]["status"] in ("completed", "failed"):
            pending.discard(c)
    time.sleep(0.05)
for t in threads:
    t.join()
elapsed = time.monotonic() - start
print(peak_enc, peak_rss // 1024, peak_total // 1024, f"{elapsed:.1f}", statuses.count(202), len(pending))
PY
read -r PEAK_ENC PEAK_RSS PEAK_TOTAL BURST_S ACCEPTED LEFT < "$T/burst.txt"

ratio() { python3 -c "print(f'{$1 / $2:.2f}' if $2 else 'n/a')"; }
SERVER_S=$(median "${SERVER_RUNS[@]}")
DIRECT_S=$(median "${DIRECT_RUNS[@]}")
printf '%-44s %10s %10s %7s\n' "measure" "selvane" "reference" "ratio"
printf '%-44s %10s %10s %7s\n' "60 s clip of 75 s 720p, seconds (median of 3)" "$SERVER_S" "$DIRECT_S" \
  "$(ratio "$SERVER_S" "$DIRECT_S")"
echo "rounds: selvane ${SERVER_RUNS[*]}; direct ${DIRECT_RUNS[*]}"
echo "$BURST clip requests at once (5 s clips): $ACCEPTED answered 202, peak encoders $PEAK_ENC" \
  "(cores $(nproc)), peak server RSS ${PEAK_RSS} MiB, peak server+encoders RSS ${PEAK_TOTAL} MiB," \
  "all done in ${BURST_S} s, unfinished $LEFT"
