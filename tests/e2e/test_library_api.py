"""The library routes against the real server: library rows are written into
the server's database file (as a scan would leave them), then the pages,
preferences, cover upload and deletion are exercised as a signed-in user."""

import sqlite3
import uuid

import pytest

from conftest import Client

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00\x00\x00\rIHDR" + b"\x00" * 40


def user_id_of(client):
    r = client.post("/api/login", {"username": client.username, "password": client.password})
    assert r.status == 200, r.body
    client.headers["Cookie"] = f"selvane_session_{client.server.port}={r.json()['sessionToken']}"
    return r.json()["userId"]


def add_library(env, root, user_id, videos=()):
    db = sqlite3.connect(env.data_dir / "library.db", timeout=30)
    try:
        now = "2024-01-01T00:00:00Z"
        db.execute("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                   (root, user_id, now, now))
        for i, name in enumerate(videos):
            code = "VID-" + uuid.uuid4().hex[:12].upper()
            db.execute(
                "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size,"
                " mod_time, duration_seconds, thumbnail_dir, created_at, updated_at, last_seen_at)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, 60, 'thumbs', ?, ?, ?)",
                (uuid.uuid4().hex * 2, code, name, f"{root}/{name}", root, 1000 + i, now, now, now, now))
            db.execute(
                "INSERT INTO video_files (stable_id, video_unique_code, file_name, current_path, library_path,"
                " file_size, mod_time, created_at, updated_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                ("s" + code, code, name, f"{root}/{name}", root, 1000 + i, now, now, now, now))
        db.commit()
    finally:
        db.close()


def multipart(fields, files):
    boundary = "e2e" + uuid.uuid4().hex
    out = b""
    for name, value in fields.items():
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{value}\r\n").encode()
    for name, (filename, ctype, data) in files.items():
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; filename=\"{filename}\"\r\n"
                f"Content-Type: {ctype}\r\n\r\n").encode() + data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return out, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


@pytest.fixture
def owner(server, selvane_env):
    c = Client(server).login()
    add_library(selvane_env, "/media/films", user_id_of(c), videos=("a.mp4", "b.mkv"))
    return c


def test_pages_show_only_the_users_libraries(server, selvane_env, owner):
    other = Client(server).login()
    add_library(selvane_env, "/media/other", user_id_of(other))

    r = owner.get("/api/library?libraryPath=/media/other")
    assert r.status == 200, r.body
    body = r.json()
    assert body["selectedLibraryPath"] == "/media/films"
    assert [lib["rootPath"] for lib in body["libraries"]] == ["/media/films"]
    assert body["videoTotalCount"] == 2
    assert sorted(v["fileName"] for v in body["videos"]) == ["a.mp4", "b.mkv"]

    for path in ("/api/libraries", "/api/library/thumbnails/state", "/api/library/auto-scan/state",
                 "/api/libraries/nav-state", "/api/library/folders/state", "/api/assets/state"):
        r = owner.get(path)
        assert r.status == 200, (path, r.body)
        assert r.json()["selectedLibraryPath"] == "/media/films", path

    assert Client(server).get("/api/library").status == 401
    r = owner.post("/api/libraries/name", {"path": "/media/other", "name": "mine now"})
    assert (r.status, r.json()["error"]) == (400, "没有找到对应的视频库")


def test_preferences_come_back_in_the_library_record(owner):
    assert owner.post("/api/libraries/pin", {"path": "/media/films/"}).json()["message"] == "已将 /media/films 置顶"
    assert owner.post("/api/libraries/name", {"path": "/media/films", "name": " Films "}).status == 200
    r = owner.post("/api/libraries/video-sort", {"path": "/media/films", "sort": "name"})
    assert r.status == 200 and r.json()["direction"] == "asc", r.body
    r = owner.post("/api/libraries/auto-scan", {"path": "/media/films", "intervalMinutes": 15})
    assert (r.status, r.json()["error"]) == (400, "自动扫描间隔只支持 0、5、10 分钟")

    lib = owner.get("/api/library").json()["libraries"][0]
    assert lib["isPinned"] is True
    assert lib["displayName"] == "Films"
    assert lib["videoSort"] == "name"
    page = owner.get("/api/library").json()
    assert [v["fileName"] for v in page["videos"]] == ["a.mp4", "b.mkv"]
    assert owner.get("/api/libraries/pin").status == 405


def test_cover_upload_is_served_and_replaced(owner, selvane_env):
    body, headers = multipart({"path": "/media/films"}, {"thumbnail": ("x.png", "image/png", PNG)})
    r = owner.post("/api/libraries/thumbnail", body, headers=headers)
    assert r.status == 200, r.body
    first = r.json()["url"]
    assert first.startswith("/thumbnails/library-covers/") and first.endswith(".png")
    served = owner.get(first)
    assert served.status == 200 and served.body == PNG

    r = owner.post("/api/libraries/thumbnail", body, headers=headers)
    second = r.json()["url"]
    assert second != first
    assert owner.get(first).status == 404
    lib = owner.get("/api/library").json()["libraries"][0]
    assert lib["thumbnailUrl"] == second and lib["thumbnailCustomized"] is True

    r = owner.post("/api/libraries/thumbnail", {"path": "/media/films"})
    assert (r.status, r.json()["error"]) == (400, "上传内容过大或表单格式不正确")

    # Bytes that are no image are not stored, whatever type they claim.
    for name, ctype, data in (("x.png", "image/png", b"<svg onload=alert(1)>"),
                              ("x.jpg", "image/jpeg", b"<html><script>alert(1)</script></html>")):
        body, headers = multipart({"path": "/media/films"}, {"thumbnail": (name, ctype, data)})
        r = owner.post("/api/libraries/thumbnail", body, headers=headers)
        assert (r.status, r.json()["error"]) == (400, "仅支持 JPG、PNG、WEBP 或 GIF 图片"), name
    assert owner.get("/api/library").json()["libraries"][0]["thumbnailUrl"] == second
    assert owner.get(second).header("X-Content-Type-Options") == "nosniff"

    # A PNG that claims to be a JPEG is stored as the PNG it is.
    body, headers = multipart({"path": "/media/films"}, {"thumbnail": ("x.jpg", "image/jpeg", PNG)})
    r = owner.post("/api/libraries/thumbnail", body, headers=headers)
    assert r.status == 200 and r.json()["url"].endswith(".png"), r.body
    served = owner.get(r.json()["url"])
    assert served.status == 200 and served.header("Content-Type") == "image/png" and served.body == PNG


def test_deletion_removes_rows_and_cover(owner, selvane_env):
    body, headers = multipart({"path": "/media/films"}, {"thumbnail": ("x.png", "image/png", PNG)})
    url = owner.post("/api/libraries/thumbnail", body, headers=headers).json()["url"]

    r = owner.post("/api/libraries/delete", {"path": "/media/films/"})
    assert r.status == 200, r.body
    assert r.json()["message"] == "已删除视频库 /media/films"
    page = owner.get("/api/library").json()
    assert page["libraries"] == [] and "selectedLibraryPath" not in page
    assert owner.get(url).status == 404
    r = owner.post("/api/libraries/delete", {"path": "/media/films"})
    assert (r.status, r.json()["error"]) == (400, "没有找到对应的视频库")


def test_folder_browser_and_video_edits(owner):
    node = owner.get("/api/library/folders/node?libraryPath=/media/films")
    assert node.status == 200, node.body
    folder = node.json()["folder"]
    assert folder["displayName"] == "根目录" and folder["videoCount"] == 2
    code = folder["videos"][0]["uniqueCode"]
    assert owner.get("/api/library/folders/node?folderPath=nope").status == 404

    r = owner.post("/api/videos/like", {"videoCode": code})
    assert (r.status, r.json()["likeCount"]) == (200, 1), r.body
    r = owner.post("/api/videos/name", {"videoCode": code, "fileName": "renamed.mp4"})
    assert r.status == 200 and r.json()["video"]["fileName"] == "renamed.mp4", r.body
    detail = owner.get(f"/api/videos/detail?code={code}").json()
    assert detail["likeCount"] == 1 and detail["video"]["fileName"] == "renamed.mp4"
    stranger = Client(owner.server).login()
    assert stranger.get(f"/api/videos/detail?code={code}").status == 404


def test_another_users_library_cannot_be_added_through_an_alias(server, selvane_env, tmp_path):
    alice = Client(server).login()
    root = tmp_path / "alice-films"
    root.mkdir()
    (root / "a.mp4").write_bytes(b"\x00" * 1000)
    add_library(selvane_env, str(root), user_id_of(alice), videos=("a.mp4",))
    (tmp_path / "link").symlink_to(root)
    db = sqlite3.connect(selvane_env.data_dir / "library.db", timeout=30)
    try:
        code = db.execute("SELECT unique_code FROM videos WHERE library_path = ?", (str(root),)).fetchone()[0]
    finally:
        db.close()

    bob = Client(server).login()
    for path in (f"/proc/self/root{root}", str(tmp_path / "link"), f"/proc/self/root{tmp_path}/link/",
                 str(tmp_path)):
        r = bob.post("/api/libraries", {"path": path})
        assert r.status in (403, 409), (path, r.body)
    # The server's own /proc entry and the device and kernel trees are no folders of videos.
    for path in ("/proc/self", "/proc/self/root/proc", "/sys", "/dev"):
        r = bob.post("/api/libraries", {"path": path})
        assert (r.status, r.json()) == (400, {"error": "输入的路径不是文件夹"}), path

    db = sqlite3.connect(selvane_env.data_dir / "library.db", timeout=30)
    try:
        assert db.execute("SELECT COUNT(*) FROM libraries WHERE user_id = ?", (user_id_of(bob),)).fetchone()[0] == 0
    finally:
        db.close()
    r = bob.get(f"/api/videos/source?code={code}")
    assert (r.status, r.body) == (404, b"404 page not found\n")


def test_a_row_stored_under_a_link_keeps_its_text(server, selvane_env, tmp_path):
    alice = Client(server).login()
    (tmp_path / "films").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "films")
    link = str(tmp_path / "link")
    add_library(selvane_env, link, user_id_of(alice))
    r = alice.post("/api/libraries", {"path": link})
    assert r.status == 409, r.body
    assert r.json()["path"] == link
