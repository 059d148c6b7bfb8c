"""Clips against the real server: the state and start routes with their range
rules, the finished clip made by FFmpeg, a server killed while a clip
encodes, a library deleted while a clip encodes, and asset deletion.

FFmpeg is reached through a gate first on the server's PATH: while its hold
file exists the gate writes a stand-in partial output, notes its pid and
waits before it hands over to the real FFmpeg, so a test can act while a job
is in the middle of its encode."""

import os
import shutil
import signal
import sqlite3
import struct
import subprocess
import time

import pytest

from conftest import library_db, session_user_id

STAMP = "2024-01-01T00:00:00Z"
FFMPEG = shutil.which("ffmpeg")
FFPROBE = shutil.which("ffprobe")
ZERO_TIME = "0001-01-01T00:00:00Z"


def eventually(pred, limit=120):
    """Waits for pred (a hang guard, not a measurement)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    return pred()


def probe(path):
    out = subprocess.run([FFPROBE, "-v", "error", "-show_entries", "stream=codec_type,width,height",
                          "-of", "csv=p=0", str(path)], check=True, capture_output=True, text=True).stdout
    return [line.split(",") for line in out.split()]


def tail_moov(path):
    """True when the file's index box comes after its media data."""
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
        if kind == b"moov":
            return False
        if kind == b"mdat":
            return True
        if size < 8:
            break
        at += size
    return False


class Gate:
    """An ffmpeg that, while the hold file exists, writes a partial output,
    notes its pid and waits, then runs the real FFmpeg."""

    def __init__(self, env):
        self.hold = env.root / "encoder-hold"
        self.pids = env.root / "encoder-pids"
        script = env.stub_bin / "ffmpeg"
        script.write_text(
            "#!/bin/sh\n"
            'for a; do out="$a"; done\n'
            f'if [ -e "{self.hold}" ]; then\n'
            '  printf partial > "$out"\n'
            f'  echo $$ >> "{self.pids}"\n'
            f'  while [ -e "{self.hold}" ]; do sleep 0.05; done\n'
            "fi\n"
            f'exec "{FFMPEG}" "$@"\n')
        script.chmod(0o755)

    def close(self):
        self.hold.write_text("")

    def open(self):
        if self.hold.exists():
            self.hold.unlink()

    def waiting(self):
        return [int(p) for p in self.pids.read_text().split()] if self.pids.exists() else []


class Library:
    def __init__(self, server, client, root):
        self.server = server
        self.root = str(root)
        self.count = 0
        with library_db(server) as db:
            db.execute("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                       (self.root, session_user_id(client), STAMP, STAMP))

    def video(self, name, seconds=2, size="320x180", rate=10):
        path = f"{self.root}/{name}"
        subprocess.run([FFMPEG, "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc=duration={seconds}:size={size}:rate={rate}", "-f", "lavfi", "-i",
                        f"sine=duration={seconds}", "-shortest", "-pix_fmt", "yuv420p", path], check=True)
        self.count += 1
        code = f"VID-{self.count:012X}"
        with library_db(self.server) as db:
            db.execute(
                "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size,"
                " file_created_at, mod_time, duration_seconds, width, height, thumbnail_dir, created_at,"
                " updated_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 320, 180, 'd', ?, ?, ?)",
                (f"sid{self.count:061x}", code, name, path, self.root, os.path.getsize(path), STAMP, STAMP,
                 seconds, STAMP, STAMP, STAMP))
        return code

    def video_id(self, code):
        with library_db(self.server) as db:
            return db.execute("SELECT id FROM videos WHERE unique_code = ?", (code,)).fetchone()[0]


@pytest.fixture
def gate(selvane_env):
    return Gate(selvane_env)


@pytest.fixture
def server(selvane_env, gate):
    srv = selvane_env.start()
    yield srv
    srv.stop()


@pytest.fixture
def lib(server, client, tmp_path):
    root = tmp_path / "videos"
    root.mkdir()
    return Library(server, client, root)


def thumbs(server):
    return server.env.data_dir / "thumbnails"


def clip_state(client, code):
    r = client.get(f"/api/videos/clip/state?code={code}")
    assert r.status == 200, r.body
    return r.json()


def finished(client, code):
    return eventually(lambda: clip_state(client, code)["job"]["status"] in ("completed", "failed"))


def gone(pid):
    """Ended: no such process, or a zombie waiting for its reaper."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def leftovers(server):
    return sorted(p.name for p in thumbs(server).rglob("*.tmp.mp4"))


def test_state_without_a_job_and_request_errors(client, lib):
    code = lib.video("a.mp4")
    body = client.get(f"/api/videos/clip/state?code=%20{code}%20").json()
    assert body == {"videoCode": code, "job": {
        "status": "missing", "message": "当前视频还没有短视频任务。", "progressCurrent": 0, "progressTotal": 100,
        "createdAt": ZERO_TIME, "startedAt": ZERO_TIME, "updatedAt": ZERO_TIME}}

    cases = [
        ("GET", "/api/videos/clip/state", None, 400, "缺少视频编号"),
        ("GET", "/api/videos/clip/state?code=VID-00000000FFFF", None, 404, "没有找到对应的视频"),
        ("POST", "/api/videos/clip/state", {}, 405, "method not allowed"),
        ("GET", "/api/videos/clip", None, 405, "method not allowed"),
        ("POST", "/api/videos/clip", {"videoCode": " "}, 400, "缺少视频编号"),
        ("POST", "/api/videos/clip", {"videoCode": "VID-00000000FFFF", "startSecond": 0, "endSecond": 1}, 404,
         "没有找到对应的视频"),
        ("POST", "/api/videos/clip", {"videoCode": code, "startSecond": "1"}, 400, None),
        # Both ends lie beyond the 2-second video and become 2 to 2.
        ("POST", "/api/videos/clip", {"videoCode": code, "startSecond": 3, "endSecond": 5}, 400,
         "短视频结束时间必须大于开始时间"),
    ]
    for method, path, body, status, error in cases:
        r = client.request(method, path, body=body)
        assert r.status == status, (path, body, r.body)
        if error:
            assert r.json()["error"] == error
        else:
            assert r.json()["error"].startswith("invalid JSON: ")


def test_clip_is_cut_to_the_rules_and_recorded(client, lib, server, gate):
    code = lib.video("long.mp4", seconds=72, rate=2)
    r = client.post("/api/videos/clip", {"videoCode": code, "startSecond": 10, "endSecond": 70.001})
    assert (r.status, r.json()) == (400, {"error": "短视频时长不能超过 60 秒"})

    gate.close()
    r = client.post("/api/videos/clip", {"videoCode": code, "startSecond": 10, "endSecond": 70.0004})
    assert r.status == 202, r.body
    assert r.json()["message"] == "已开始在后台生成短视频。"
    job = r.json()["state"]["job"]
    assert (job["status"], job["startSecond"], job["endSecond"], job["durationSeconds"]) == ("pending", 10, 70, 60)
    assert eventually(gate.waiting)

    again = client.post("/api/videos/clip", {"videoCode": code, "startSecond": 1, "endSecond": 5})
    assert again.status == 202, again.body
    assert again.json()["message"] == "短视频任务已经在后台运行。"
    assert again.json()["state"]["job"]["status"] == "running"
    assert again.json()["state"]["job"]["startSecond"] == 10
    # The encode in progress is neither a clip nor listed as one.
    assert "clip" not in clip_state(client, code)
    assert [p for p in thumbs(server).rglob("*.mp4") if not p.name.endswith(".tmp.mp4")] == []

    gate.open()
    assert finished(client, code)
    state = clip_state(client, code)
    assert state["job"]["status"] == "completed", state
    assert state["job"]["progressCurrent"] == state["job"]["progressTotal"] == 100
    clip = state["clip"]
    assert (clip["startSecond"], clip["endSecond"], clip["durationSeconds"], clip["width"]) == (10, 70, 60, 1280)
    assert "height" not in clip
    path = thumbs(server) / clip["url"].removeprefix("/thumbnails/")
    streams = probe(path)
    assert [s[0] for s in streams] == ["video"]
    width, height = int(streams[0][1]), int(streams[0][2])
    assert width == 1280 and height % 2 == 0 and height > 0
    assert not tail_moov(path)
    assert leftovers(server) == []
    with library_db(server) as db:
        rows = db.execute("SELECT relative_path FROM video_clips WHERE video_id = ?", (lib.video_id(code),)).fetchall()
    assert rows == [(clip["url"].removeprefix("/thumbnails/"),)]
    served = client.get(clip["url"])
    assert served.status == 200 and served.body == path.read_bytes()


def test_clip_over_an_existing_range_is_refused(client, lib):
    code = lib.video("a.mp4", seconds=30, rate=2)
    with library_db(lib.server) as db:
        db.execute("INSERT INTO video_clips (video_id, start_second, end_second, duration_seconds, relative_path,"
                   " width, height, created_at, updated_at) VALUES (?, 10.2, 20.4, 10.2, 'clips/x/c.mp4', 1280, 0,"
                   " ?, ?)", (lib.video_id(code), STAMP, STAMP))
    r = client.post("/api/videos/clip", {"videoCode": code, "startSecond": 9.6, "endSecond": 19.5})
    assert (r.status, r.json()) == (409, {"error": "该时间区间的短视频已存在：9.600 秒 -> 19.500 秒"})
    assert clip_state(client, code)["job"]["status"] == "missing"


def test_killed_server_runs_the_clip_again_and_records_no_partial_file(client, lib, server, gate, selvane_env):
    code = lib.video("a.mp4")
    gate.close()
    r = client.post("/api/videos/clip", {"videoCode": code, "startSecond": 0.5, "endSecond": 1.5})
    assert r.status == 202, r.body
    pids = eventually(gate.waiting)
    assert pids
    server.stop(signal.SIGKILL)
    # The encoder dies with the server that started it.
    assert eventually(lambda: all(gone(pid) for pid in pids))
    # The encode was cut off with a partial file on disk.
    cut_off = leftovers(server)
    assert len(cut_off) == 1

    restarted = selvane_env.start()
    try:
        # Sessions live in memory: sign in again as the same user.
        client.server, client.headers = restarted, {}
        client.login(client.username, client.password)
        # The resumed encode writes a name of its own; the old file is gone.
        resumed = eventually(lambda: [p for p in gate.waiting() if p not in pids])
        assert len(resumed) == 1
        now = leftovers(restarted)
        assert len(now) == 1 and now != cut_off, (now, cut_off)
        gate.open()
        assert finished(client, code)
        state = clip_state(client, code)
        assert state["job"]["status"] == "completed", state
        assert f"resuming interrupted clip job for {code}" in restarted.output()
        path = thumbs(restarted) / state["clip"]["url"].removeprefix("/thumbnails/")
        assert path.read_bytes() != b"partial"
        assert probe(path)[0][:2] == ["video", "1280"]
        assert leftovers(restarted) == []
        with library_db(restarted) as db:
            assert db.execute("SELECT COUNT(*) FROM video_clips").fetchone()[0] == 1
    finally:
        restarted.stop()


def test_library_deletion_stops_its_running_clip(client, lib, server, gate):
    code = lib.video("a.mp4")
    gate.close()
    assert client.post("/api/videos/clip", {"videoCode": code, "startSecond": 0, "endSecond": 1}).status == 202
    pids = eventually(gate.waiting)
    assert pids
    r = client.post("/api/libraries/delete", {"path": lib.root})
    assert r.status == 200, r.body
    # The encoder was killed with its process group before the purge.
    for pid in pids:
        assert not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z"
    gate.open()
    with library_db(server) as db:
        assert db.execute("SELECT COUNT(*) FROM video_clip_jobs").fetchone()[0] == 0
    assert not list((thumbs(server)).rglob("*.mp4"))
    again = client.post("/api/videos/clip", {"videoCode": code, "startSecond": 0, "endSecond": 1})
    assert again.status == 404


@pytest.mark.parametrize("kind", ["gif", "clip", "capture"])
def test_asset_deletion_removes_the_row_then_its_files(client, lib, server, kind):
    code = lib.video("a.mp4")
    vid = lib.video_id(code)
    base = thumbs(server)
    outside = server.env.root / "outside.jpg"
    outside.write_bytes(b"keep")
    files = {"gif": ["gifs/s/g.gif", "gifs/s/g.jpg"], "clip": ["clips/s/c.mp4"],
             "capture": ["captures/s/p.png", "captures/s/p-preview.jpg"]}[kind]
    for f in files:
        (base / f).parent.mkdir(parents=True, exist_ok=True)
        (base / f).write_bytes(b"x")
    with library_db(server) as db:
        if kind == "gif":
            db.execute("INSERT INTO video_gifs (video_id, start_second, end_second, duration_seconds, relative_path,"
                       " width, height, created_at, updated_at) VALUES (?, 0, 1, 1, ?, 480, 0, ?, ?)",
                       (vid, files[0], STAMP, STAMP))
        elif kind == "clip":
            db.execute("INSERT INTO video_clips (video_id, start_second, end_second, duration_seconds, relative_path,"
                       " width, height, created_at, updated_at) VALUES (?, 0, 1, 1, ?, 1280, 0, ?, ?)",
                       (vid, files[0], STAMP, STAMP))
        else:
            # A second capture whose stored preview leads out of the thumbnails folder.
            for second, rel, preview in ((1, files[0], files[1]), (2, "captures/s/q.png", "../../outside.jpg")):
                db.execute("INSERT INTO video_captures (video_id, capture_second, relative_path,"
                           " preview_relative_path, width, height, created_at, updated_at)"
                           " VALUES (?, ?, ?, ?, 1, 1, ?, ?)", (vid, second, rel, preview, STAMP, STAMP))
    url = "/thumbnails/" + files[0]

    refusals = [
        ({"videoCode": code, "assetType": " ", "url": url}, 400, "缺少资源类型"),
        ({"videoCode": code, "assetType": kind, "url": ""}, 400, "缺少资源地址"),
        ({"videoCode": code, "assetType": kind, "url": "/thumbnails/../library.db"}, 400, "资源地址无效"),
        ({"videoCode": code, "assetType": kind.upper(), "url": url}, 400, "不支持的资源类型"),
        ({"videoCode": "VID-00000000FFFF", "assetType": kind, "url": url}, 404, "没有找到对应的视频"),
    ]
    for body, status, error in refusals:
        r = client.post("/api/videos/asset/delete", body)
        assert (r.status, r.json()) == (status, {"error": error}), body
    assert all((base / f).exists() for f in files)

    r = client.post("/api/videos/asset/delete", {"videoCode": code, "assetType": kind, "url": url})
    assert (r.status, r.json()) == (200, {"message": "已删除资源"})
    assert [f for f in files if (base / f).exists()] == []
    label = {"gif": "GIF", "clip": "短视频", "capture": "截图"}[kind]
    r = client.post("/api/videos/asset/delete", {"videoCode": code, "assetType": kind, "url": url})
    assert (r.status, r.json()) == (400, {"error": f"{label} not found for {code}"})

    if kind == "capture":
        r = client.post("/api/videos/asset/delete",
                        {"videoCode": code, "assetType": "capture", "url": "/thumbnails/captures/s/q.png"})
        assert r.status == 200, r.body
        assert outside.read_bytes() == b"keep"
    with library_db(server) as db:
        table = {"gif": "video_gifs", "clip": "video_clips", "capture": "video_captures"}[kind]
        assert db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0] == 0
