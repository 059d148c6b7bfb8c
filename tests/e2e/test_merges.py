"""Merge jobs and merged videos against the real server: clips written as
rows of video_clips with small test-pattern files made by FFmpeg, merged
through the real FFmpeg, then listed, renamed and deleted.

FFmpeg is reached through a gate on the server's PATH: while the gate file
exists the encoder waits before it starts, so a test can stop the server or
delete the library while a merge is under way."""

import hashlib
import json
import os
import shutil
import subprocess
import time
import urllib.parse

import pytest

from conftest import Client, library_db, session_user_id

STAMP = "2024-01-01T00:00:00Z"
FFMPEG = shutil.which("ffmpeg")
FFPROBE = shutil.which("ffprobe")


def eventually(pred, limit=60):
    """Waits for pred (a hang guard, not a measurement)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    return pred()


def probe(path):
    out = subprocess.run([FFPROBE, "-v", "error", "-show_entries", "stream=codec_type,width,height", "-of", "json",
                          str(path)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)["streams"]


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
    """One library of the client's user with clips made through the database file."""

    def __init__(self, server, client, root):
        self.server = server
        self.root = str(root)
        self.thumbs = server.env.data_dir / "thumbnails"
        self.codes = 0
        with library_db(server) as db:
            db.execute("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                       (self.root, session_user_id(client), STAMP, STAMP))

    @property
    def merged_dir(self):
        return "merged-clips/" + hashlib.sha1(self.root.encode()).hexdigest()[:12]

    def clip(self, name, size="640x360", audio=True):
        """A video row, one clip row of it and the clip's file; the request key of the clip."""
        self.codes += 1
        code = f"VID-{self.codes:012X}"
        rel = f"clips/sid{self.codes}/clip-0-1000-{self.codes}.mp4"
        path = self.thumbs / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        args = [FFMPEG, "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"testsrc=duration=1:size={size}:rate=10"]
        if audio:
            args += ["-f", "lavfi", "-i", "sine=duration=1", "-shortest"]
        subprocess.run(args + ["-pix_fmt", "yuv420p", str(path)], check=True)
        with library_db(self.server) as db:
            cur = db.execute(
                "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size,"
                " file_created_at, mod_time, duration_seconds, thumbnail_dir, created_at, updated_at, last_seen_at)"
                " VALUES (?, ?, ?, ?, ?, 100, ?, ?, 10, 'd', ?, ?, ?)",
                (f"sid{self.codes}", code, name, f"{self.root}/{name}", self.root, STAMP, STAMP, STAMP, STAMP, STAMP))
            db.execute("INSERT INTO video_clips (video_id, start_second, end_second, duration_seconds, relative_path,"
                       " width, height, created_at, updated_at) VALUES (?, 0, 1, 1, ?, 1280, 720, ?, ?)",
                       (cur.lastrowid, rel, STAMP, STAMP))
        return {"videoCode": code, "url": "/thumbnails/" + rel}

    def merged_file(self, name, content=b"merged", mtime=None):
        path = self.thumbs / self.merged_dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        if mtime:
            os.utime(path, (mtime, mtime))
        return "/thumbnails/" + self.merged_dir + "/" + name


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


def job_state(client, lib):
    return client.get("/api/merge-videos/job-state?libraryPath=" + urllib.parse.quote(lib.root)).json().get("job")


def finished(client, lib):
    job = job_state(client, lib)
    return job if job and job["status"] in ("completed", "failed") else None


def merged_list(client, lib):
    r = client.get("/api/merge-videos/state?libraryPath=" + urllib.parse.quote(lib.root))
    assert r.status == 200, r.body
    return r.json()["mergedVideos"]


def test_merge_of_two_clips_makes_one_silent_1280x720_video(selvane_env, client, lib):
    first = lib.clip("a.mp4", "640x360")
    second = lib.clip("b.mp4", "320x240", audio=False)
    r = client.post("/api/merge-videos/merge", {"libraryPath": lib.root, "clips": [first, second]})
    assert r.status == 202, r.body
    assert r.json()["message"] == "已开始在后台合并短视频"
    assert r.json()["job"]["progressTotal"] == 3 and r.json()["job"]["finishedAt"] == "0001-01-01T00:00:00Z"

    job = eventually(lambda: finished(client, lib))
    assert job["status"] == "completed", job
    assert job["message"] == "短视频已合并完成。" and job["progressCurrent"] == 3 and job["progressTotal"] == 3
    assert job["outputUrl"] == f"/thumbnails/{lib.merged_dir}/merged-{job['id'][len('merge-'):]}.mp4"
    assert not (selvane_env.data_dir / "merge-video-jobs" / job["id"]).exists()
    output = lib.thumbs / job["outputUrl"][len("/thumbnails/"):]
    streams = probe(output)
    assert [(s["codec_type"], s.get("width"), s.get("height")) for s in streams] == [("video", 1280, 720)]
    served = client.get(job["outputUrl"])
    assert served.status == 200 and served.body == output.read_bytes()
    assert [v["url"] for v in merged_list(client, lib)] == [job["outputUrl"]]
    assert sorted(os.listdir(output.parent)) == [output.name]


def test_start_refusals(client, lib):
    clip = lib.clip("a.mp4")
    cases = [
        ({"libraryPath": " ", "clips": [clip]}, 400, "请先选择视频库"),
        ({"libraryPath": "/not/mine", "clips": [clip]}, 400, "没有找到对应的视频库"),
        ({"libraryPath": lib.root, "clips": []}, 400, "请先选择要合并的短视频"),
        ({"libraryPath": lib.root, "clips": [{"videoCode": clip["videoCode"], "url": clip["url"] + "x"}]}, 400,
         "选中的短视频里包含当前视频库中不存在的条目，请刷新后重试"),
    ]
    for body, status, error in cases:
        r = client.post("/api/merge-videos/merge", body)
        assert (r.status, r.json().get("error")) == (status, error), body
    bad = client.post("/api/merge-videos/merge", {"libraryPath": lib.root, "clips": "x"})
    assert bad.status == 400 and bad.json()["error"].startswith("invalid JSON: ")
    assert client.get("/api/merge-videos/merge").status == 405
    assert client.get("/api/merge-videos/job-state?libraryPath=" + urllib.parse.quote(lib.root)).json() == {}


def test_deleted_clip_file_fails_the_job(client, lib):
    first = lib.clip("a.mp4")
    second = lib.clip("b.mp4")
    os.remove(lib.thumbs / second["url"][len("/thumbnails/"):])
    assert client.post("/api/merge-videos/merge", {"libraryPath": lib.root, "clips": [first, second]}).status == 202
    job = eventually(lambda: finished(client, lib))
    assert (job["status"], job["message"], job["error"]) == ("failed", "短视频合并失败。", "短视频片段不存在：b.mp4")
    assert merged_list(client, lib) == []


def test_second_start_while_running_answers_the_running_job(client, lib, gate):
    clip = lib.clip("a.mp4")
    gate.close()
    first = client.post("/api/merge-videos/merge", {"libraryPath": lib.root, "clips": [clip]})
    assert first.status == 202
    second = client.post("/api/merge-videos/merge", {"libraryPath": lib.root, "clips": [clip, clip]})
    assert second.status == 202
    assert second.json()["message"] == "当前视频库已有短视频合并任务在后台运行"
    assert second.json()["job"]["id"] == first.json()["job"]["id"]
    # The output being written is not listed.
    assert merged_list(client, lib) == []
    gate.open()
    job = eventually(lambda: finished(client, lib))
    assert job["status"] == "completed" and job["selectedCount"] == 1


def test_restart_while_merging_resumes_the_job(selvane_env, server, client, lib, gate):
    clip = lib.clip("a.mp4")
    gate.close()
    started = client.post("/api/merge-videos/merge", {"libraryPath": lib.root, "clips": [clip, clip]})
    assert started.status == 202
    eventually(lambda: job_state(client, lib)["status"] == "running")
    server.stop()
    with library_db(server) as db:
        row = db.execute("SELECT status, finished_at FROM merge_video_jobs WHERE library_path = ?",
                         (lib.root,)).fetchone()
    assert row == ("running", None)

    gate.open()
    again = selvane_env.start()
    client.server = again
    client.login(client.username, client.password)
    job = eventually(lambda: finished(client, lib))
    assert job["status"] == "completed" and job["id"] == started.json()["job"]["id"]
    assert [v["url"] for v in merged_list(client, lib)] == [job["outputUrl"]]
    assert not (selvane_env.data_dir / "merge-video-jobs" / job["id"]).exists()
    again.stop()


def test_library_deletion_stops_its_merge(selvane_env, client, lib, gate):
    clip = lib.clip("a.mp4")
    gate.close()
    started = client.post("/api/merge-videos/merge", {"libraryPath": lib.root, "clips": [clip]})
    assert started.status == 202
    eventually(lambda: job_state(client, lib)["status"] == "running")
    r = client.post("/api/libraries/delete", {"path": lib.root})
    assert r.status == 200, r.body
    gate.open()
    with library_db(client.server) as db:
        assert db.execute("SELECT COUNT(*) FROM merge_video_jobs").fetchone() == (0,)
    work = selvane_env.data_dir / "merge-video-jobs" / started.json()["job"]["id"]
    assert [n for n in (os.listdir(work) if work.exists() else []) if n.endswith(".tmp.mp4")] == []
    assert not (lib.thumbs / lib.merged_dir).exists()


def test_merged_videos_are_listed_renamed_and_deleted(client, lib):
    old = lib.merged_file("old.mp4", mtime=1_600_000_000)
    new = lib.merged_file("new.mp4", b"newer", mtime=1_700_000_000)
    lib.merged_file("notes.txt")
    listed = merged_list(client, lib)
    assert [(v["fileName"], v["fileSize"]) for v in listed] == [("new.mp4", 5), ("old.mp4", 6)]
    assert listed[1]["createdAt"] == "2020-09-13T12:26:40Z" and listed[1]["url"] == old

    def rename(url, name, library=None):
        return client.post("/api/merge-videos/rename", {"libraryPath": library or lib.root, "url": url,
                                                         "fileName": name})

    r = rename(old, "a:b?.mp4")
    assert (r.status, r.json()) == (200, {"message": "已重命名合并视频",
                                          "url": f"/thumbnails/{lib.merged_dir}/ab.mp4"})
    renamed = r.json()["url"]
    r = rename(renamed, " ab.mp4 ")
    assert (r.status, r.json()) == (200, {"message": "文件名未变化", "url": renamed})
    cases = [
        (renamed, "new", 400, "目标文件名已存在，请换一个名称"),
        ("/thumbnails/merged-clips/000000000000/x.mp4", "y", 400, "该合并视频不属于当前视频库"),
        (f"/thumbnails/{lib.merged_dir}/../../clips/sid1/x.mp4", "y", 400, "该合并视频不属于当前视频库"),
        (renamed, "?*", 400, "文件名无效"),
        (renamed, "a\u0000b", 400, "文件名无效"),
        (renamed, "two\nlines", 400, "文件名无效"),
        (renamed, "x" * 252, 400, "文件名无效"),
        (f"/thumbnails/{lib.merged_dir}/gone.mp4", "z", 404, "没有找到对应的视频库"),
    ]
    for url, name, status, error in cases:
        r = rename(url, name)
        assert r.status == status, (url, name, r.body)
        if error:
            assert r.json()["error"] == error
    assert rename(renamed, "x", library="/not/mine").json()["error"] == "没有找到对应的视频库"
    assert (lib.thumbs / lib.merged_dir / "new.mp4").read_bytes() == b"newer"
    assert sorted(v["fileName"] for v in merged_list(client, lib)) == ["ab.mp4", "new.mp4"]

    for _ in range(2):
        r = client.post("/api/merge-videos/delete", {"libraryPath": lib.root, "url": renamed})
        assert (r.status, r.json()) == (200, {"message": "已删除合并视频"})
    assert [v["fileName"] for v in merged_list(client, lib)] == ["new.mp4"]
    r = client.post("/api/merge-videos/delete", {"libraryPath": lib.root, "url": new + "?x=1"})
    assert (r.status, r.json()["error"]) == (400, "仅支持处理 mp4 合并视频")
    assert client.get("/api/merge-videos/state?libraryPath=%2Fnot%2Fmine").status == 404
    assert client.get("/api/merge-videos/state").json() == {"mergedVideos": []}


def test_a_merged_video_named_with_hash_or_percent_plays_from_its_listed_address(client, lib):
    cases = [("a#b", "ab.mp4"), ("100%", "100.mp4"), ("%41#%", "41.mp4")]
    for i, (name, listed_name) in enumerate(cases):
        old = lib.merged_file(f"m{i}.mp4", f"bytes {i}".encode())
        r = client.post("/api/merge-videos/rename", {"libraryPath": lib.root, "url": old, "fileName": name})
        assert r.status == 200, r.body
        listed = {v["fileName"]: v["url"] for v in merged_list(client, lib)}
        assert r.json()["url"] == listed[listed_name], (name, listed)
        # A client drops everything after "#" and decodes "%" escapes.
        served = client.get(urllib.parse.urldefrag(listed[listed_name]).url)
        assert (served.status, served.body) == (200, f"bytes {i}".encode()), name
        r = client.post("/api/merge-videos/rename", {"libraryPath": lib.root, "url": listed[listed_name],
                                                      "fileName": name})
        assert r.json() == {"message": "文件名未变化", "url": listed[listed_name]}, name


def test_a_deleted_library_leaves_nothing_for_the_next_owner_of_its_folder(server, client, lib):
    first = lib.clip("a.mp4")
    second = lib.clip("b.mp4")
    r = client.post("/api/merge-videos/merge", {"libraryPath": lib.root, "clips": [first, second]})
    assert r.status == 202, r.body
    job = eventually(lambda: finished(client, lib))
    assert job["status"] == "completed", job
    merged = job["outputUrl"]
    # A clip file that a cut-off run left without a row, under the video's id.
    stray = lib.thumbs / "clips" / "sid1" / "clip-5000-6000-9.mp4"
    stray.write_bytes(b"stray")
    assert client.get(merged).status == 200

    r = client.post("/api/libraries/delete", {"path": lib.root})
    assert r.status == 200, r.body
    assert not (lib.thumbs / lib.merged_dir).exists()
    assert not stray.exists() and not (lib.thumbs / "clips" / "sid1").exists()

    bob = Client(server).login()
    r = bob.post("/api/libraries", {"path": lib.root})
    assert r.status == 202, r.body
    assert merged_list(bob, lib) == []
    assert bob.get(merged).status == 404
    r = bob.post("/api/merge-videos/rename", {"libraryPath": lib.root, "url": merged, "fileName": "mine"})
    assert r.status != 200, r.body


def test_outputs_without_a_row_are_removed_at_start(selvane_env, server, client, lib):
    kept_clip = lib.clip("a.mp4")["url"].removeprefix("/thumbnails/")
    with library_db(server) as db:
        db.execute("INSERT INTO video_gifs (video_id, start_second, end_second, duration_seconds, relative_path,"
                   " width, height, created_at, updated_at) VALUES (1, 0, 2, 2, 'gifs/sid1/gif-0-2000-1.gif',"
                   " 480, 270, ?, ?)", (STAMP, STAMP))
    files = {
        "gifs/sid1/gif-0-2000-1.gif": True, "gifs/sid1/gif-0-2000-1.jpg": True,
        "gifs/sid1/gif-0-3000-2.gif": False, "gifs/sid1/gif-0-3000-2.jpg": False,
        kept_clip: True, "clips/sid1/clip-0-2000-7.mp4": False, "clips/sid1/clip-0-2000-7.123-4-0.tmp.mp4": False,
        f"{lib.merged_dir}/merged-1.mp4": True, f"{lib.merged_dir}/.merged-2.55-6-0.tmp.mp4": False,
        "merged-clips/000000000000/merged-3.mp4": False,
    }
    for rel in files:
        path = lib.thumbs / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if not path.exists():
            path.write_bytes(b"x")
    server.stop()
    restarted = selvane_env.start()
    try:
        assert {rel: (lib.thumbs / rel).exists() for rel in files} == files
        assert not (lib.thumbs / "merged-clips" / "000000000000").exists()
    finally:
        restarted.stop()
