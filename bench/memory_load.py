"""Load driver for memory_bench.sh: the server's resident memory idle on an
empty data folder; then on a library of 50,000 generated videos (ten
thumbnails each) while N clients read its list pages (every sort, pages
spread over the library) for a while, and each second for ten seconds after
the load ends. Starts selvane-center and selvane on free loopback ports with
their own data folders."""

import argparse
import http.client
import json
import os
import random
import sqlite3
import tempfile
import threading
import time

from load_common import rss_mb, start_servers, stop_all

STAMP = "2024-01-01T00:00:00Z"
SORTS = ["added", "name", "size", "duration", "bitrate", "random"]


def request(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    return r.status, r.read()


def fill(db_path, root, user_id, videos):
    with sqlite3.connect(db_path, timeout=60) as db:
        db.execute("PRAGMA busy_timeout = 60000")
        db.execute("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                   (root, user_id, STAMP, STAMP))
        rows = []
        for i in range(1, videos + 1):
            # Spread keys, with ties, so every sort has work to do.
            h = (i * 2654435761) % (1 << 32)
            stable = f"{i:064x}"
            added = f"2024-03-{1 + h % 28:02}T00:00:{h % 60:02}Z"
            rows.append((stable, f"VID-{i:012X}", f"Video-{h % 40000}.mp4", f"{root}/dir-{i % 50}/video-{i}.mp4",
                         root, 1000000 + h % 100000, added, added, float(h % 7200), stable, added,
                         f"2024-04-01T00:00:{i % 60:02}.{i:06}Z", STAMP, h % 9000000, 1280, 720))
        db.executemany(
            "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size,"
            " file_created_at, mod_time, duration_seconds, thumbnail_dir, created_at, updated_at, last_seen_at,"
            " bit_rate, width, height) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
        db.execute("INSERT INTO thumbnails (video_id, slot, capture_second, relative_path, created_at, updated_at)"
                   " SELECT v.id, s.slot, s.slot * 5.0, v.stable_id || '/' || s.slot || '.jpg', 'c', 'u'"
                   " FROM videos v, (WITH RECURSIVE n(slot) AS (SELECT 1 UNION ALL SELECT slot + 1 FROM n"
                   " WHERE slot < 10) SELECT slot FROM n) s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--videos", type=int, default=50000)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=60)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as work:
        procs = []
        try:
            server, port = start_servers(args.build_dir, work, procs, "memory bench", {"HOME": work})
            time.sleep(3)  # start-up work done, nothing asked yet
            idle_empty = rss_mb(server.pid)

            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            json_headers = {"Content-Type": "application/json"}
            account = {"username": "bench", "password": "bench-pass", "passwordConfirm": "bench-pass"}
            request(conn, "POST", "/api/register", json.dumps(account), json_headers)
            status, body = request(conn, "POST", "/api/login",
                                   json.dumps({"username": "bench", "password": "bench-pass"}), json_headers)
            assert status == 200, body
            cookie = f"selvane_session_{port}={json.loads(body)['sessionToken']}"
            _, body = request(conn, "GET", "/api/session", headers={"Cookie": cookie})
            user_id = json.loads(body)["userId"]
            root = os.path.join(work, "videos")
            os.mkdir(root)
            began = time.monotonic()
            fill(os.path.join(work, "data", "library.db"), root, user_id, args.videos)
            filled_in = time.monotonic() - began
            status, body = request(conn, "GET", f"/api/library?libraryPath={root}", headers={"Cookie": cookie})
            assert status == 200, body
            first = json.loads(body)
            total, pages = first["videoTotalCount"], max(1, first["videoTotalPages"])
            conn.close()
            time.sleep(3)
            idle_library = rss_mb(server.pid)

            stop = threading.Event()
            counts = []
            failures = []
            lock = threading.Lock()

            def client(seed):
                rnd = random.Random(seed)
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                n = 0
                while not stop.is_set():
                    sort = rnd.choice(SORTS)
                    page = rnd.randint(1, pages)
                    path = f"/api/library?libraryPath={root}&sort={sort}&page={page}"
                    if sort == "random":
                        path += f"&randomSeed={rnd.randint(1, 1 << 30)}"
                    try:
                        st, _ = request(c, "GET", path, headers={"Cookie": cookie})
                    except (OSError, http.client.HTTPException) as e:
                        with lock:
                            failures.append(repr(e))
                        c.close()
                        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                        continue
                    if st != 200:
                        with lock:
                            failures.append(st)
                    n += 1
                c.close()
                with lock:
                    counts.append(n)

            peak = idle_library
            threads = [threading.Thread(target=client, args=(i,)) for i in range(args.clients)]
            load_began = time.monotonic()
            for t in threads:
                t.start()
            while time.monotonic() - load_began < args.seconds:
                time.sleep(0.2)
                peak = max(peak, rss_mb(server.pid))
            stop.set()
            for t in threads:
                t.join()
            ended = time.monotonic()
            at_end = rss_mb(server.pid)
            after = []
            for s in range(1, 11):
                time.sleep(max(0.0, ended + s - time.monotonic()))
                after.append(rss_mb(server.pid))
            under = next((i + 1 for i, v in enumerate(after) if v < 100), None)

            print(f"idle RSS, empty data folder:            {idle_empty:.1f} MB (target at most 20 MB)")
            print(f"library: {args.videos} videos ({total} listed, {pages} pages), filled in {filled_in:.1f} s")
            print(f"idle RSS, library before any list page: {idle_library:.1f} MB")
            print(f"load: {args.clients} clients, {args.seconds:.0f} s, {sum(counts)} list pages "
                  f"({sum(counts) / args.seconds:.0f}/s), {len(failures)} failures")
            print(f"RSS peak under load:                    {peak:.1f} MB")
            print(f"RSS when the load ended:                {at_end:.1f} MB")
            print("RSS each second after:                  " + " ".join(f"{v:.0f}" for v in after))
            print(f"RSS 10 s after the load:                {after[-1]:.1f} MB (target under 100 MB; "
                  f"under it after {under} s)" if under else
                  f"RSS 10 s after the load:                {after[-1]:.1f} MB (target under 100 MB; not reached)")
            if failures:
                print(f"first failures: {failures[:5]}")
        finally:
            stop_all(procs)


if __name__ == "__main__":
    main()
