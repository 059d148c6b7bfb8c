"""GIFs, playback heartbeats and the history pages against the real server:
a logged-in user, a library and its videos written straight into library.db,
a tiny test-pattern video made with ffmpeg."""

import re
import sqlite3
import struct
import subprocess
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import Client

STAMP = "2024-01-01T00:00:00Z"


def make_video(path, seconds=20):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc=duration={seconds}:size=160x120:rate=5", "-pix_fmt", "yuv420p", str(path)],
                   check=True)


class Library:
    """One library of the client's user, filled through the database file."""

    def __init__(self, server, client, root):
        self.db_path = server.env.data_dir / "library.db"
        self.root = str(root)
        user_id = client.get("/api/session").json()["userId"]
        self.codes = 0
        with self.db() as db:
            db.execute("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                       (self.root, user_id, STAMP, STAMP))

    def db(self):
        return sqlite3.connect(self.db_path, timeout=30)

    def video(self, name, duration=20):
        self.codes += 1
        code = f"VID-{self.codes:012X}"
        with self.db() as db:
            db.execute(
                "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size,"
                " file_created_at, mod_time, duration_seconds, thumbnail_dir, created_at, updated_at, last_seen_at)"
                " VALUES (?, ?, ?, ?, ?, 100, ?, ?, ?, 'd', ?, ?, ?)",
                (f"sid-{code.lower()}", code, name, f"{self.root}/{name}", self.root, STAMP, STAMP, duration,
                 STAMP, STAMP, STAMP))
        return code


@pytest.fixture
def lib(server, client, tmp_path):
    root = tmp_path / "videos"
    root.mkdir()
    return Library(server, client, root)


def test_gif_of_eight_seconds_is_made_and_served(client, lib):
    make_video(lib.root + "/v.mp4")
    code = lib.video("v.mp4")
    r = client.post("/api/videos/gif", {"videoCode": code, "startSecond": 10, "endSecond": 18})
    assert r.status == 201, r.body
    gif = r.json()["gif"]
    assert gif["width"] == 480 and gif["durationSeconds"] == 8 and "height" not in gif
    assert re.fullmatch(rf"/thumbnails/gifs/sid-{code.lower()}/gif-10000-18000-\d+\.gif", gif["url"]), gif["url"]
    served = client.get(gif["url"])
    assert served.status == 200 and served.body[:4] == b"GIF8"
    still = client.get(gif["url"][:-4] + ".jpg")
    assert still.status == 200 and still.body[:3] == b"\xff\xd8\xff"

    r = client.post("/api/videos/gif", {"videoCode": code, "startSecond": 10, "endSecond": 18.001})
    assert (r.status, r.json()["error"]) == (400, "GIF 时长不能超过 8 秒")
    r = client.post("/api/videos/gif", {"videoCode": code, "startSecond": 10.2, "endSecond": 17.9})
    assert (r.status, r.json()["error"]) == (409, "该时间区间的 GIF 已存在：10.200 秒 -> 17.900 秒")


def test_heartbeats_reach_the_history_with_the_local_day(client, lib):
    code = lib.video("h.mp4")
    r = client.post("/api/videos/playback-heartbeat", {"videoCode": code, "playedSeconds": 0})
    assert (r.status, r.json()["error"]) == (400, "播放时长必须大于 0")
    r = client.post("/api/videos/playback-heartbeat",
                    {"videoCode": code, "playedSeconds": 5, "positionSeconds": 30, "playSessionStart": True})
    # The reply carries the stored history only if the queued beat was already written.
    assert r.status == 200 and (r.json()["message"], r.json()["accepted"]) == ("accepted", True)

    deadline = time.monotonic() + 20
    while True:
        entries = client.get("/api/history/state").json()["entries"]
        if entries or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert [(e["uniqueCode"], e["totalPlayedSeconds"], e["playSessionCount"]) for e in entries] == [(code, 5, 1)]
    today = time.strftime("%Y-%m-%d")
    days = client.get("/api/history/daily/state").json()["days"]
    assert [(d["playedOn"], d["heartbeatCount"]) for d in days] == [(today, 1)]
    day = client.get(f"/api/history/daily/videos?date={today}").json()
    assert [v["uniqueCode"] for v in day["videos"]] == [code]


def test_history_and_collection_pages(client, lib):
    codes = [lib.video(f"p{i:02}.mp4") for i in range(45)]
    with lib.db() as db:
        db.executemany("INSERT INTO video_playback_history (video_unique_code, total_play_seconds, first_played_at,"
                       " last_played_at, created_at, updated_at) VALUES (?, 1, ?, ?, ?, ?)",
                       [(c, STAMP, STAMP, STAMP, STAMP) for c in codes])
        db.executemany("INSERT INTO video_likes (video_unique_code, like_count, created_at, updated_at)"
                       " VALUES (?, 1, ?, ?)", [(c, STAMP, STAMP) for c in codes])
    page = client.get("/api/history/state?page=999").json()
    assert (page["page"], page["totalPages"], len(page["entries"])) == (3, 3, 5)
    assert page["selectedLibraryPath"] == lib.root

    r = client.get("/api/history/daily/videos?date=2024-02-30")
    assert (r.status, r.json()["error"]) == (400, "日期格式必须为 YYYY-MM-DD")
    liked = client.get("/api/liked-videos/state?pageSize=500").json()
    assert (liked["pageSize"], len(liked["entries"])) == (100, 45)
    assert client.post("/api/recycle-bin/state").status == 405


def multipart(fields, file_bytes, file_type="image/png"):
    boundary = "e2eBoundary7MA4YWxk"
    parts = []
    for name, value in fields.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="capture"; filename="shot.png"\r\n'
                 f"Content-Type: {file_type}\r\n\r\n".encode() + file_bytes + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def png_frame(tmp_path):
    out = tmp_path / "frame.png"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720",
                    "-frames:v", "1", str(out)], check=True)
    return out.read_bytes()


def test_capture_upload_preview_duplicate_and_size_limit(client, lib, tmp_path):
    code = lib.video("c.mp4")
    body, headers = multipart({"videoCode": code, "captureSecond": "12.3", "width": "1280"}, png_frame(tmp_path))
    r = client.post("/api/videos/capture", body, headers=headers)
    assert r.status == 201, r.body
    cap = r.json()["capture"]
    assert re.fullmatch(rf"/thumbnails/captures/sid-{code.lower()}/capture-12300-\d+\.png", cap["url"]), cap["url"]
    assert cap["previewUrl"] == cap["url"][:-4] + "-preview.jpg"
    preview = client.get(cap["previewUrl"])
    assert preview.status == 200 and preview.body[:3] == b"\xff\xd8\xff"

    body, headers = multipart({"videoCode": code, "captureSecond": "11.6"}, png_frame(tmp_path))
    r = client.post("/api/videos/capture", body, headers=headers)
    assert (r.status, r.json()["error"]) == (409, "该时间点的截图已存在：11.600 秒")
    folder = lib.db_path.parent / "thumbnails" / "captures" / f"sid-{code.lower()}"
    assert len(list(folder.iterdir())) == 2  # the refused capture left nothing behind

    big = b"\x89PNG\r\n\x1a\n" + b"x" * (20971521 - 8)
    body, headers = multipart({"videoCode": code, "captureSecond": "30"}, big)
    r = client.post("/api/videos/capture", body, headers=headers, timeout=120)
    assert (r.status, r.json()["error"]) == (400, "截图文件不能超过 20 MB")


def test_picture_library_is_loaded_by_the_first_picture_decode(server, client, lib, tmp_path):
    def mapped_libraries():
        with open(f"/proc/{server.proc.pid}/maps") as f:
            return {line.split()[-1].rsplit("/", 1)[-1] for line in f if "/" in line}

    assert not any(name.startswith("libvips") for name in mapped_libraries())
    code = lib.video("v.mp4")
    body, headers = multipart({"videoCode": code, "captureSecond": "5"}, png_frame(tmp_path))
    r = client.post("/api/videos/capture", body, headers=headers)
    assert r.status == 201, r.body
    assert client.get(r.json()["capture"]["previewUrl"]).body[:3] == b"\xff\xd8\xff"
    assert any(name.startswith("libvips.so") for name in mapped_libraries())


def test_capture_is_stored_as_the_image_its_bytes_are_whatever_type_it_claims(client, lib, tmp_path):
    code = lib.video("t.mp4")
    png = png_frame(tmp_path)
    jpeg = b"\xff\xd8\xff\xe0" + b"\x00" * 64
    markup = (b"<html><script>alert(1)</script></html>", b"<svg onload=alert(1)>")
    claims = ("image/png", "image/jpeg", "image/png; charset=binary", "image/svg+xml", "text/html",
              "application/octet-stream")
    for i, (data, ctype) in enumerate((d, c) for d in markup for c in claims):
        body, headers = multipart({"videoCode": code, "captureSecond": str(1 + i)}, data, ctype)
        r = client.post("/api/videos/capture", body, headers=headers)
        assert (r.status, r.json()["error"]) == (400, "仅支持 JPG、PNG、WEBP 或 GIF 图片"), (data, ctype)
    assert not (lib.db_path.parent / "thumbnails" / "captures").exists()

    cases = [(png, "image/png", "image/png"), (png, "image/jpeg", "image/png"),
             (png, "application/octet-stream", "image/png"), (jpeg, "image/png; charset=binary", "image/jpeg")]
    for second, (data, ctype, served_type) in enumerate(cases, start=15):
        body, headers = multipart({"videoCode": code, "captureSecond": str(second)}, data, ctype)
        r = client.post("/api/videos/capture", body, headers=headers)
        assert r.status == 201, (ctype, r.body)
        served = client.get(r.json()["capture"]["url"])
        assert served.status == 200 and served.header("Content-Type") == served_type, ctype
        assert served.body == data
        assert served.header("X-Content-Type-Options") == "nosniff"


def interlaced_rgba_png(width, height):
    """One colour, half transparent, in Adam7's seven passes: the loader holds
    the whole picture before the shrink gets a row."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    z = zlib.compressobj(9)
    rows = []
    for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
                           (0, 1, 1, 2)):
        row = b"\x00" + b"\x40\x80\xc0\x80" * ((width - x0 + dx - 1) // dx)
        rows += [z.compress(row) for _ in range((height - y0 + dy - 1) // dy)]
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 1)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", b"".join(rows) + z.flush())
            + chunk(b"IEND", b""))


def peak_growth_mb(pid, action):
    """How far the resident memory of pid rose above its level before action."""
    def kb(key):
        with open(f"/proc/{pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))

    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from now
    before = kb("VmRSS")
    action()
    return (kb("VmHWM") - before) / 1024


def test_parallel_capture_previews_hold_one_memory_budget(selvane_env, tmp_path):
    # 3200x3200 RGBA held whole: 41 MB of pixels (past the size the allocator
    # keeps for reuse, so each decode's copy is gone when it ends), counted
    # twice. The budget takes one such decode and not two, so parallel
    # uploads decode in turn.
    env = dict(selvane_env.env, SELVANE_IMAGE_DECODE_BUDGET_BYTES=str(100_000_000))
    server = selvane_env.start(env=env)
    client = Client(server).login()
    root = tmp_path / "videos"
    root.mkdir()
    lib = Library(server, client, root)
    code = lib.video("v.mp4", duration=600)
    png = interlaced_rgba_png(3200, 3200)

    def capture(second):
        body, headers = multipart({"videoCode": code, "captureSecond": str(second)}, png)
        r = client.post("/api/videos/capture", body, headers=headers, timeout=300)
        assert r.status == 201, r.body
        assert "previewUrl" in r.json()["capture"], r.body

    capture(1)  # loads libvips
    one = peak_growth_mb(server.proc.pid, lambda: capture(2))

    def five_at_once():
        with ThreadPoolExecutor(5) as pool:
            list(pool.map(capture, range(10, 15)))

    together = peak_growth_mb(server.proc.pid, five_at_once)
    assert one > 35, one
    assert together < 1.5 * one, (one, together)


def test_every_file_reply_forbids_type_guessing(server, client, lib, tmp_path):
    make_video(lib.root + "/n.mp4", seconds=1)
    code = lib.video("n.mp4")
    thumbs = lib.db_path.parent / "thumbnails"
    (thumbs / "x").mkdir(parents=True, exist_ok=True)
    (thumbs / "x" / "page.html").write_text("<script>1</script>")
    for path in ("/", "/index.html", "/thumbnails/x/page.html", f"/api/videos/source?code={code}"):
        r = client.get(path)
        if r.status in (301, 302, 307, 308):
            continue
        assert r.status in (200, 206), (path, r.status)
        assert r.header("X-Content-Type-Options") == "nosniff", path
