"""The duplicate finder from outside: a logged-in user, a library row written
into the server's database, tiny files with the same content."""
import sqlite3
import time
import urllib.parse

from conftest import Client

PREFIX = "duplicate_video_resume_library_path:"


def db(env):
    return sqlite3.connect(env.data_dir / "library.db", timeout=30)


def add_library(env, root, user_id):
    with db(env) as conn:
        conn.execute("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                     (str(root), user_id, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"))


def user_id(client):
    return client.get("/api/session").json()["userId"]


def resume_settings(env):
    with db(env) as conn:
        return [r[0] for r in conn.execute("SELECT value FROM app_settings WHERE key LIKE ?", (PREFIX + "%",))]


def state(client, root):
    r = client.get("/api/duplicate-videos/state?libraryPath=" + urllib.parse.quote(str(root)))
    assert r.status == 200, r.body
    return r.json()


def finished_state(client, root):
    """Polls until the library's scan has ended (the deadline only stops a hang)."""
    deadline = time.monotonic() + 120
    while True:
        s = state(client, root)
        if not s["status"]["running"] and not s["status"]["finishedAt"].startswith("0001"):
            return s
        assert time.monotonic() < deadline, s
        time.sleep(0.05)


def make_library(tmp_path, files):
    root = tmp_path / "videos"
    for rel, content in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(content)
    root.mkdir(exist_ok=True)
    return root


def test_three_identical_files_make_one_group(client, selvane_env, tmp_path):
    root = make_library(tmp_path, {"a.mp4": b"same", "sub/b.MP4": b"same", "c.mkv": b"same",
                                   "d.avi": b"one", "e.mov": b"two", "readme.txt": b"same"})
    add_library(selvane_env, root, user_id(client))
    r = client.post("/api/duplicate-videos/scan", {"path": f" {root}/ "})
    assert r.status == 202, r.body
    body = r.json()
    assert body["message"] == "已开始扫描重复视频"
    assert body["status"]["running"] is True
    assert body["status"]["message"] == "正在扫描重复视频"

    s = finished_state(client, root)
    assert s["selectedLibraryPath"] == str(root)
    assert s["status"]["message"] == "重复视频扫描完成，共索引 5 个视频，发现 1 组重复视频（3 个文件）"
    assert {k: s["summary"][k] for k in ("indexedVideos", "duplicateGroups", "duplicateVideos")} == \
        {"indexedVideos": 5, "duplicateGroups": 1, "duplicateVideos": 3}
    assert len(s["groups"]) == 1
    group = s["groups"][0]
    assert group["count"] == 3 and group["totalBytes"] == 12
    assert sorted(f["fileName"] for f in group["files"]) == ["a.mp4", "b.MP4", "c.mkv"]
    assert all(f["sampleMode"] == "full" for f in group["files"])
    assert resume_settings(selvane_env) == []


def test_second_start_while_running_is_refused(client, selvane_env, tmp_path):
    # Enough files that the first run is still going when the second start arrives.
    root = make_library(tmp_path, {f"d{i // 500}/v{i}.mp4": b"" for i in range(3000)})
    add_library(selvane_env, root, user_id(client))
    assert client.post("/api/duplicate-videos/scan", {"path": str(root)}).status == 202
    second = client.post("/api/duplicate-videos/scan", {"path": str(root)})
    assert second.status == 409, second.body
    assert second.json() == {"error": "当前视频库已有重复视频扫描任务正在进行，请稍后再试"}
    assert resume_settings(selvane_env) == [str(root)]
    s = finished_state(client, root)
    assert s["summary"]["indexedVideos"] == 3000
    assert s["summary"]["duplicateGroups"] == 1
    assert resume_settings(selvane_env) == []


def test_start_refusals(client, selvane_env, server, tmp_path):
    mine = make_library(tmp_path, {"a.mp4": b"x"})
    theirs = tmp_path / "theirs"
    theirs.mkdir()
    add_library(selvane_env, mine, user_id(client))
    add_library(selvane_env, theirs, user_id(client) + 1000)
    cases = [
        ({"path": str(theirs)}, 400, {"error": "没有找到对应的视频库"}),
        ({"path": "  "}, 400, {"error": "请先选择视频库"}),
        ({}, 400, {"error": "请先选择视频库"}),
        ({"path": 5}, 400, None),
    ]
    for body, status, reply in cases:
        r = client.post("/api/duplicate-videos/scan", body)
        assert r.status == status, (body, r.body)
        if reply is not None:
            assert r.json() == reply
        else:
            assert r.json()["error"].startswith("invalid JSON: ")
    assert client.get("/api/duplicate-videos/scan").status == 405
    assert client.post("/api/duplicate-videos/state", {}).status == 405


def test_state_without_a_library_is_empty(client):
    s = client.get("/api/duplicate-videos/state?libraryPath=/nowhere")
    assert s.status == 200, s.body
    body = s.json()
    assert body["selectedLibraryPath"] == ""
    assert body["libraries"] == []
    assert body["groups"] == []
    assert body["status"]["running"] is False and "libraryPath" not in body["status"]
    assert body["summary"]["indexedVideos"] == 0


def test_restart_resumes_an_interrupted_scan(selvane_env, server, tmp_path):
    client = Client(server).login()
    root = make_library(tmp_path, {"a.mp4": b"x", "b.mp4": b"y"})
    add_library(selvane_env, root, user_id(client))
    gone = tmp_path / "gone"
    server.stop()
    with db(selvane_env) as conn:
        for path in (root, gone):
            conn.execute("INSERT INTO app_settings (key, value, created_at, updated_at) VALUES (?, ?, ?, ?)",
                         (PREFIX + str(path), str(path), "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"))

    again = selvane_env.start()
    try:
        client = Client(again).login(client.username, client.password)
        s = finished_state(client, root)
        assert s["status"]["message"] == "重复视频扫描完成，共索引 2 个视频，未发现重复视频"
        assert resume_settings(selvane_env) == []
        out = again.output()
        assert f"resuming interrupted duplicate video scan for {root}" in out
        assert f"skip resuming interrupted duplicate video scan for {gone}: library no longer exists" in out
    finally:
        again.stop()
