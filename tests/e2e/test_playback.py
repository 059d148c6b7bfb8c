"""Playback against the real server: the video source route's byte ranges and
conditional requests, the playback state, the 360p copy made through FFmpeg
and the playback-cache routes, and a restart while a copy is being made.

FFmpeg is reached through a gate on the server's PATH: while the gate file
exists the encoder waits before it starts, so a test can look at a job that
is still generating without racing a 2-second transcode."""

import os
import shutil
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

STAMP = "2024-01-01T00:00:00Z"
FFMPEG = shutil.which("ffmpeg")
FFPROBE = shutil.which("ffprobe")


def make_video(path, size, seconds=2, faststart=True):
    args = [FFMPEG, "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"testsrc=duration={seconds}:size={size}:rate=10",
            "-f", "lavfi", "-i", f"sine=duration={seconds}", "-shortest", "-pix_fmt", "yuv420p"]
    if faststart:
        args += ["-movflags", "+faststart"]
    subprocess.run(args + [str(path)], check=True)


def probe_height(path):
    out = subprocess.run([FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=height",
                          "-of", "csv=p=0", str(path)], check=True, capture_output=True, text=True).stdout
    return int(out.strip())


def eventually(pred, limit=60):
    """Waits for pred (a hang guard, not a measurement)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    return pred()


class Gate:
    """An ffmpeg first on the server's PATH that waits while its hold file exists."""

    def __init__(self, env):
        self.hold = env.root / "encoder-hold"
        script = env.stub_bin / "ffmpeg"
        script.write_text(f'#!/bin/sh\nwhile [ -e "{self.hold}" ]; do sleep 0.05; done\nexec "{FFMPEG}" "$@"\n')
        script.chmod(0o755)

    def close(self):
        self.hold.write_text("")

    def open(self):
        if self.hold.exists():
            self.hold.unlink()


class Library:
    def __init__(self, server, client, root):
        self.server = server
        self.root = str(root)
        self.db_path = server.env.data_dir / "library.db"
        self.codes = 0
        user_id = client.get("/api/session").json()["userId"]
        with self.db() as db:
            db.execute("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                       (self.root, user_id, STAMP, STAMP))

    def db(self):
        return sqlite3.connect(self.db_path, timeout=30)

    def video(self, name, size, width=0, height=0, bit_rate=0, faststart=True):
        make_video(self.root + "/" + name, size, faststart=faststart)
        self.codes += 1
        code = f"VID-{self.codes:012X}"
        with self.db() as db:
            db.execute(
                "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size,"
                " file_created_at, mod_time, duration_seconds, bit_rate, width, height, thumbnail_dir, created_at,"
                " updated_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 2, ?, ?, ?, 'd', ?, ?, ?)",
                (f"sid{self.codes:061x}", code, name, f"{self.root}/{name}", self.root,
                 os.path.getsize(self.root + "/" + name), STAMP, STAMP, bit_rate, width, height, STAMP, STAMP,
                 STAMP))
        return code

    def copy_dir(self, code):
        return self.server.env.data_dir / "thumbnails" / "transcodes" / f"sid{int(code[4:], 16):061x}"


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


def source(code, quality=None):
    path = f"/api/videos/source?code={code}"
    return path + (f"&quality={quality}" if quality else "")


def test_source_serves_ranges_and_conditional_requests(client, anon_client, lib):
    code = lib.video("a.mp4", "320x240")
    data = open(lib.root + "/a.mp4", "rb").read()
    n = len(data)

    whole = client.get(source(code))
    assert whole.status == 200 and whole.body == data
    assert whole.header("Referrer-Policy") == "no-referrer"
    last_modified = whole.header("Last-Modified")
    assert last_modified

    first = client.get(source(f"%20{code}%20"), headers={"Range": "bytes=0-99"})
    assert first.status == 206
    assert first.header("Content-Range") == f"bytes 0-99/{n}"
    assert first.body == data[:100]

    two = client.get(source(code), headers={"Range": "bytes=0-9,20-29"})
    assert two.status == 206
    assert two.header("Content-Type").startswith("multipart/byteranges; boundary=")
    assert data[:10] in two.body and data[20:30] in two.body

    past = client.get(source(code), headers={"Range": f"bytes={n}-"})
    assert past.status == 416 and past.header("Content-Range") == f"bytes */{n}"

    same = client.get(source(code), headers={"If-Modified-Since": last_modified})
    assert same.status == 304 and same.body == b""

    head = client.request("HEAD", source(code))
    assert head.status == 200 and head.body == b"" and head.header("Content-Length") == str(n)

    for path, status, body in [
        ("/api/videos/source?code=VID-FFFFFFFFFFFF", 404, b"404 page not found\n"),
        ("/api/videos/source?code=%20", 400, None),
    ]:
        r = client.get(path)
        assert r.status == status, (path, r.body)
        if body is not None:
            assert r.body == body
        else:
            assert r.json() == {"error": "缺少视频编号"}

    # Another user's video is as unknown as a code that does not exist.
    other = type(client)(client.server).login()
    r = other.get(source(code))
    assert (r.status, r.body) == (404, b"404 page not found\n")
    # A media element has no cookie: the session may come in the address.
    token = client.headers["Cookie"].split("=", 1)[1]
    r = anon_client.get(source(code) + f"&sessionToken={token}", headers={"Range": "bytes=0-9"})
    assert r.status == 206 and r.body == data[:10]
    assert token not in client.server.output()

    r = client.post(source(code))
    assert r.status == 405 and r.header("Allow") == "GET, HEAD"


def test_small_video_plays_its_own_file_as_360p(client, lib, gate):
    code = lib.video("small.mp4", "320x240", faststart=False)
    data = open(lib.root + "/small.mp4", "rb").read()
    low = client.get(source(code, "LOW"))
    assert low.status == 200 and low.body == data

    r = client.post("/api/videos/playback/low", {"videoCode": code})
    assert r.status == 200, r.body
    body = r.json()
    assert body["message"] == "360p 已可用"
    state = body["state"]
    assert state["videoCode"] == code
    assert state["low"]["label"] == "360p 原片" and state["low"]["url"] == source(code)
    assert state["original"]["needsFastStart"] is True
    assert state["original"]["codecName"] == "h264"

    # The probe filled the stored size, so the state route shows it.
    r = client.get(f"/api/videos/playback/state?code={code}")
    assert r.status == 200
    assert r.json()["original"]["height"] == 240
    assert "codecName" not in r.json()["original"]


def test_large_video_gets_a_360p_copy(client, lib, gate):
    code = lib.video("big.mp4", "1280x720", width=1280, height=720, bit_rate=2_000_000)
    r = client.get(source(code, "low"))
    assert (r.status, r.json()) == (404, {"error": "尚未生成 360p"})

    gate.close()
    r = client.post("/api/videos/playback/low", {"videoCode": code})
    assert (r.status, r.json()["message"]) == (202, "已开始在后台生成 360p"), r.body
    assert r.json()["state"]["low"]["status"] == "generating"
    r = client.post("/api/videos/playback/low", {"videoCode": code})
    assert (r.status, r.json()["message"]) == (202, "360p 正在后台生成"), r.body
    r = client.get(source(code, "low"))
    assert (r.status, r.json()) == (409, {"error": "360p 正在后台生成，请稍后重试"})
    state = client.get(f"/api/videos/playback/state?code={code}").json()
    assert state["low"]["message"] == "后台正在生成 360p（0%）"
    cache = client.get("/api/playback-cache/state").json()
    assert [j["videoCode"] for j in cache["runningJobs"]] == [code]
    r = client.post("/api/playback-cache/delete", {"libraryPath": lib.root, "videoCode": code})
    assert (r.status, r.json()) == (409, {"error": "该 360p 正在生成，暂时不能删除"})

    gate.open()
    assert eventually(lambda: client.get(f"/api/videos/playback/state?code={code}").json()["low"]["ready"])
    copy = client.get(source(code, "low"))
    assert copy.status == 200 and copy.header("Referrer-Policy") == "no-referrer"
    served = Path(lib.root) / "served.mp4"
    served.write_bytes(copy.body)
    assert probe_height(served) == 360
    cache = client.get("/api/playback-cache/state", headers={}).json()
    ready = cache["readyJobs"]
    assert [j["videoCode"] for j in ready] == [code]
    assert ready[0]["fileSize"] == len(copy.body) and ready[0]["progressCurrent"] == 100
    assert ready[0]["url"] == source(code, "low")
    assert not [p for p in os.listdir(lib.copy_dir(code)) if ".tmp" in p]

    r = client.post("/api/playback-cache/delete", {"libraryPath": lib.root, "videoCode": code})
    assert (r.status, r.json()) == (200, {"message": "已删除 big.mp4 的 360p"})
    assert client.get("/api/playback-cache/state").json()["readyJobs"] == []


def test_cancel_fails_the_job_and_retry_queues_it_again(client, lib, gate):
    code = lib.video("c.mp4", "1280x720", width=1280, height=720, bit_rate=2_000_000)
    r = client.post("/api/playback-cache/cancel", {"libraryPath": lib.root, "videoCode": code})
    assert (r.status, r.json()) == (409, {"error": "该 360p 当前不在运行中"})

    gate.close()
    assert client.post("/api/videos/playback/low", {"videoCode": code}).status == 202
    r = client.post("/api/playback-cache/cancel", {"libraryPath": lib.root, "videoCode": code})
    assert (r.status, r.json()) == (200, {"message": "已取消 c.mp4 的 360p 任务"})
    failed = client.get(f"/api/playback-cache/state?libraryPath={lib.root}").json()["failedJobs"]
    assert [(j["videoCode"], j["error"]) for j in failed] == [(code, "360p 任务已取消")]
    r = client.get(source(code, "low"))
    assert (r.status, r.json()) == (409, {"error": "360p 任务已取消"})

    for body, status, want in [
        ({"libraryPath": ""}, 400, {"error": "请先选择视频库"}),
        ({"libraryPath": "/not/mine"}, 400, {"error": "没有找到对应的视频库"}),
        ({"libraryPath": lib.root, "videoCode": "VID-FFFFFFFFFFFF"}, 404, {"error": "没有找到对应的视频"}),
    ]:
        r = client.post("/api/playback-cache/retry", body)
        assert (r.status, r.json()) == (status, want), body

    gate.open()
    r = client.post("/api/playback-cache/retry", {"libraryPath": lib.root})
    assert (r.status, r.json()) == (202, {"message": "已重新开始 1 个 360p 任务", "warning": ""})
    assert eventually(lambda: client.get("/api/playback-cache/state").json()["readyJobs"])
    r = client.post("/api/playback-cache/retry", {"libraryPath": lib.root})
    assert (r.status, r.json()) == (400, {"error": "当前视频库没有可重试的失败任务"})


def test_restart_while_generating_resumes_the_job(selvane_env, server, client, lib, gate):
    code = lib.video("r.mp4", "1280x720", width=1280, height=720, bit_rate=2_000_000)
    gate.close()
    assert client.post("/api/videos/playback/low", {"videoCode": code}).status == 202
    server.stop()
    with lib.db() as db:
        row = db.execute("SELECT status FROM playback_jobs WHERE video_unique_code = ?", (code,)).fetchone()
    assert row == ("generating",)

    gate.open()
    again = selvane_env.start()
    client.server = again
    client.login(client.username, client.password)
    assert eventually(lambda: client.get(f"/api/videos/playback/state?code={code}").json()["low"]["ready"])

    def stored():
        # The copy is on disk a moment before its row says so.
        with lib.db() as db:
            return db.execute("SELECT status, relative_path FROM playback_jobs WHERE video_unique_code = ?",
                              (code,)).fetchone()
    row = eventually(lambda: (r := stored()) and r[0] == "ready" and r)
    assert row and row[1].endswith("/360p-550k.mp4")
    assert sorted(os.listdir(lib.copy_dir(code))) == ["360p-550k.mp4"]
    again.stop()
