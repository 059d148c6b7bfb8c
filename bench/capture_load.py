"""Load driver for capture_bench.sh: starts selvane-center and selvane on
free loopback ports with their own data folders, signs a user in, writes one
library and one video row, then, for each kind of huge, highly compressible
PNG (RGB, RGBA, interlaced RGBA), sends N capture uploads of it at once and
reads the server's peak resident memory."""

import argparse
import http.client
import json
import os
import sqlite3
import struct
import tempfile
import threading
import time
import zlib

from load_common import rss_mb, start_servers, status_mb, stop_all

STAMP = "2024-01-01T00:00:00Z"
WIDTH, HEIGHT = 8900, 8900  # 79.2 megapixels




# Adam7's passes: first column and row, then the steps between them.
ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))


def huge_png(alpha=False, interlaced=False):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    pixel = b"\x40\x80\xc0\x80" if alpha else b"\x40\x80\xc0"
    passes = ADAM7 if interlaced else ((0, 0, 1, 1),)
    z = zlib.compressobj(9)
    out = []
    for x0, y0, dx, dy in passes:
        width, height = (WIDTH - x0 + dx - 1) // dx, (HEIGHT - y0 + dy - 1) // dy
        row = b"\x00" + pixel * width
        out += [z.compress(row) for _ in range(height)]
    ihdr = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6 if alpha else 2, 0, 0, 1 if interlaced else 0)
    data = b"".join(out) + z.flush()
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def peak_mb(pid):
    """The most resident memory pid held since its peak was last reset."""
    return status_mb(pid, "VmHWM")


def reset_peak(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass  # the sampled figure stands alone


def request(port, method, path, body=None, headers=None, timeout=300):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.getheaders(), r.read()
    finally:
        conn.close()






def multipart(fields, png):
    boundary = "benchBoundary5f3c"
    parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
             for k, v in fields.items()]
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="capture"; filename="f.png"\r\n'
                 "Content-Type: image/png\r\n\r\n".encode() + png + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), f"multipart/form-data; boundary={boundary}"


def run_uploads(pid, port, cookie, name, png, uploads, first_second, start):
    reset_peak(pid)
    peak = rss_mb(pid)
    done = threading.Event()

    def sample():
        nonlocal peak
        while not done.is_set():
            peak = max(peak, rss_mb(pid))
            time.sleep(0.02)

    statuses = []
    previews = []
    lock = threading.Lock()

    def upload(i):
        body, ctype = multipart({"videoCode": "VID-00000000BE7C", "captureSecond": str(first_second + i * 2)}, png)
        st, _, reply = request(port, "POST", "/api/videos/capture", body, {"Content-Type": ctype, "Cookie": cookie},
                               timeout=1800)
        with lock:
            statuses.append(st)
            if st == 201 and "previewUrl" in json.loads(reply)["capture"]:
                previews.append(i)

    sampler = threading.Thread(target=sample)
    sampler.start()
    began = time.monotonic()
    workers = [threading.Thread(target=upload, args=(i,)) for i in range(uploads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    took = time.monotonic() - began
    time.sleep(2)
    done.set()
    sampler.join()
    peak = max(peak, peak_mb(pid))
    after = rss_mb(pid)
    print(f"{name}: {len(png) / 1024:.0f} KB; stored {statuses.count(201)}, with a preview {len(previews)}, "
          f"in {took:.1f} s")
    print(f"  rss peak:  {peak:.0f} MB (target under 500 MB)")
    print(f"  rss after: {after:.0f} MB, {after - start:+.0f} MB from the start (target within 50 MB)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--uploads", type=int, default=40)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as work:
        procs = []
        try:
            server, port = start_servers(args.build_dir, work, procs, "capture bench")

            json_headers = {"Content-Type": "application/json"}
            account = {"username": "bench", "password": "bench-pass", "passwordConfirm": "bench-pass"}
            request(port, "POST", "/api/register", json.dumps(account), json_headers)
            status, _, body = request(port, "POST", "/api/login",
                                      json.dumps({"username": "bench", "password": "bench-pass"}), json_headers)
            assert status == 200, body
            cookie = f"selvane_session_{port}={json.loads(body)['sessionToken']}"
            _, _, body = request(port, "GET", "/api/session", headers={"Cookie": cookie})
            user_id = json.loads(body)["userId"]
            root = os.path.join(work, "videos")
            os.mkdir(root)
            with sqlite3.connect(os.path.join(work, "data", "library.db"), timeout=30) as db:
                db.execute("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                           (root, user_id, STAMP, STAMP))
                db.execute(
                    "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size,"
                    " file_created_at, mod_time, duration_seconds, thumbnail_dir, created_at, updated_at,"
                    " last_seen_at) VALUES ('bench-sid', 'VID-00000000BE7C', 'v.mp4', ?, ?, 100, ?, ?, 3600, 'd',"
                    " ?, ?, ?)", (root + "/v.mp4", root, STAMP, STAMP, STAMP, STAMP, STAMP))

            start = rss_mb(server.pid)
            print(f"rss at start: {start:.0f} MB; {args.uploads} uploads of each {WIDTH}x{HEIGHT} PNG at once")
            kinds = (("RGB", huge_png()), ("RGBA", huge_png(alpha=True)),
                     ("RGBA interlaced", huge_png(alpha=True, interlaced=True)))
            for k, (name, png) in enumerate(kinds):
                run_uploads(server.pid, port, cookie, name, png, args.uploads, 10 + k * 1000, start)
        finally:
            stop_all(procs)


if __name__ == "__main__":
    main()
