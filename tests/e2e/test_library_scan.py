"""Adding a library folder and the scan it starts, from outside: the real
binary, real FFmpeg/FFprobe on PATH, a folder of tiny videos."""

import sqlite3
import subprocess
import time
import urllib.parse

from conftest import Client, library_db, session_user_id

SCAN_LIMIT = 900  # seconds; a hang guard for a loaded machine, not a measurement


def make_video(path, pattern="testsrc"):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"{pattern}=duration=1:size=64x48:rate=10", "-pix_fmt", "yuv420p", str(path)],
                   check=True, stdin=subprocess.DEVNULL)


def rows(db_path, sql, args=()):
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def wait_for_scan(db_path, root):
    deadline = time.monotonic() + SCAN_LIMIT
    while time.monotonic() < deadline:
        done = rows(db_path, "SELECT id, status, message, scanned_videos, updated_videos, thumbnail_images,"
                             " failed_videos FROM scan_jobs WHERE library_path = ? AND task_kind = 'scan'"
                             " AND status NOT IN ('pending', 'running') ORDER BY id DESC", (root,))
        if done:
            return done[0]
        time.sleep(0.1)
    raise AssertionError("the scan did not finish")


def finished_job(db_path, root, after=0):
    """The newest scan job of root past job id `after`, once it has ended and
    its follow-up note is written: (id, status, message, error)."""
    deadline = time.monotonic() + SCAN_LIMIT
    while time.monotonic() < deadline:
        job = rows(db_path, "SELECT id, status, message, error_text FROM scan_jobs WHERE library_path = ?"
                            " AND task_kind = 'scan' AND id > ? ORDER BY id DESC LIMIT 1", (root, after))
        if job and job[0][1] not in ("pending", "running") and not job[0][2].endswith("继续处理"):
            return job[0]
        time.sleep(0.1)
    raise AssertionError("the scan did not finish")


def rescan(client, db_path, root, how):
    """Scans root again, "manual" through the add route or "auto" through the
    automatic scan's run-now route; returns the ended job."""
    before = rows(db_path, "SELECT COALESCE(MAX(id), 0) FROM scan_jobs")[0][0]
    if how == "manual":
        r = client.post("/api/libraries", {"path": root, "rescanExisting": True})
    else:
        r = client.post("/api/library/auto-scan/run", {"path": root})
    assert r.status == 202, r.body
    return finished_job(db_path, root, before)


def test_added_folder_is_scanned_with_its_subfolders(client, selvane_env, tmp_path):
    lib = tmp_path / "videos"
    make_video(lib / "a.mp4", "testsrc")
    make_video(lib / "season" / "b.mkv", "testsrc2")
    (lib / "readme.txt").write_text("not a video")

    r = client.post("/api/libraries", {"path": f"  {lib}/ "})
    assert r.status == 202, r.body
    body = r.json()
    assert body["message"] == f"已开始扫描 {lib}"
    assert body["status"]["running"] is True
    assert body["status"]["taskKind"] == "scan"
    assert body["status"]["libraryPath"] == str(lib)

    db = selvane_env.data_dir / "library.db"
    job = wait_for_scan(db, str(lib))
    _, status, message, scanned, updated, thumbs, failed = job
    assert (status, scanned, updated, failed) == ("completed", 2, 2, 0), job
    # A frame asked for at the very end of a short video may not exist.
    assert rows(db, "SELECT COUNT(*) FROM thumbnails") == [(thumbs,)] and thumbs >= 18, job
    # Whether the persons job started reaches the row's message after the scan has ended.
    deadline = time.monotonic() + SCAN_LIMIT
    while message.endswith("继续处理") and time.monotonic() < deadline:
        time.sleep(0.1)
        message = rows(db, "SELECT message FROM scan_jobs WHERE id = ?", (job[0],))[0][0]
    assert message.startswith("扫描完成，本轮发现 2 个新增、变更或删除，首次人脸分类将转入独立任务继续处理；"), message

    videos = rows(db, "SELECT current_path, unique_code, width, height, thumbnail_dir, missing FROM videos"
                      " WHERE library_path = ? ORDER BY current_path", (str(lib),))
    assert [v[0] for v in videos] == [str(lib / "a.mp4"), str(lib / "season" / "b.mkv")]
    for path, code, width, height, thumb_dir, missing in videos:
        assert code.startswith("VID-") and len(code) == 16
        assert (width, height, missing) == (64, 48, 0)
        thumb = f"{thumb_dir}/thumb-01.jpg"
        assert (selvane_env.data_dir / "thumbnails" / thumb).stat().st_size > 0
        r = client.get(f"/thumbnails/{thumb}")
        assert r.status == 200, r.body
        assert r.header("X-Content-Type-Options") == "nosniff"
        assert r.body[:2] == b"\xff\xd8"
        head = client.request("HEAD", f"/thumbnails/{thumb}")
        assert (head.status, head.header("X-Content-Type-Options")) == (200, "nosniff")
    assert rows(db, "SELECT COUNT(*) FROM video_files WHERE library_path = ?", (str(lib),)) == [(2,)]
    assert rows(db, "SELECT last_scanned_at IS NOT NULL FROM libraries WHERE root_path = ?", (str(lib),)) == [(1,)]


def test_adding_again_needs_a_rescan_request(client, selvane_env, tmp_path):
    lib = tmp_path / "videos"
    make_video(lib / "a.mp4")
    assert client.post("/api/libraries", {"path": str(lib)}).status == 202
    db = selvane_env.data_dir / "library.db"
    wait_for_scan(db, str(lib))

    r = client.post("/api/libraries", {"path": str(lib)})
    assert r.status == 409, r.body
    text = f"视频库已存在：{lib}"
    assert r.json() == {"code": "library_exists", "error": text, "message": text, "path": str(lib)}

    r = client.post("/api/libraries", {"path": str(lib), "rescanExisting": True})
    assert r.status == 202, r.body
    assert r.json()["message"] == f"已开始重新扫描 {lib}"
    first = rows(db, "SELECT MAX(id) FROM scan_jobs")[0][0]
    deadline = time.monotonic() + SCAN_LIMIT
    while rows(db, "SELECT status FROM scan_jobs WHERE id = ?", (first,))[0][0] == "running":
        assert time.monotonic() < deadline, "the rescan did not finish"
        time.sleep(0.1)
    assert rows(db, "SELECT message FROM scan_jobs WHERE id = ?", (first,)) == [
        ("扫描完成，本轮未发现新增、变更或删除，共快速检查 1 个视频",)]

    # With face results stored, a new video goes to the incremental refresh
    # (held back here by the missing face runtime), not to a first rebuild.
    con = sqlite3.connect(db, timeout=30)
    with con:
        con.execute("INSERT INTO persons (library_path, person_key, created_at, updated_at)"
                    " VALUES (?, 'person_0', 't', 't')", (str(lib),))
    con.close()
    make_video(lib / "b.mp4", "testsrc2")
    r = client.post("/api/libraries", {"path": str(lib), "rescanExisting": True})
    assert r.status == 202, r.body
    deadline = time.monotonic() + SCAN_LIMIT
    while True:
        job, status, message, error = rows(db, "SELECT id, status, message, error_text FROM scan_jobs"
                                               " WHERE library_path = ? AND task_kind = 'scan' ORDER BY id DESC",
                                           (str(lib),))[0]
        if job > first and status not in ("pending", "running"):
            break
        assert time.monotonic() < deadline, "the rescan did not finish"
        time.sleep(0.1)
    assert message.startswith("扫描完成，本轮发现 1 个新增、变更或删除，现有人脸分类结果已保留；"
                              "但人脸分类增量更新未完成："), message
    assert not error, error


def test_bad_requests(client, tmp_path):
    (tmp_path / "file.txt").write_text("x")
    cases = [
        ({"path": "  "}, 400, {"error": "请先输入文件夹路径"}),
        ({"path": str(tmp_path / "file.txt")}, 400, {"error": "输入的路径不是文件夹"}),
    ]
    for body, status, want in cases:
        r = client.post("/api/libraries", body)
        assert (r.status, r.json()) == (status, want), body
    r = client.post("/api/libraries", {"path": str(tmp_path / "nowhere")})
    assert r.status == 400
    assert r.json()["error"].startswith("open folder: "), r.body
    r = client.request("PUT", "/api/libraries")
    assert r.status == 405
    assert "POST" in r.header("Allow")


def drop_file_access_override():
    """Runs in the child before exec: without these two capabilities root is
    held to file modes like any user."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 24, 1, 2
    for cap in (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH):
        libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0)


def test_root_that_cannot_be_listed_fails_the_scan_and_marks_nothing_missing(selvane_env, tmp_path):
    from conftest import Client
    lib = tmp_path / "videos"
    make_video(lib / "a.mp4")
    srv = selvane_env.start(preexec_fn=drop_file_access_override)
    client = Client(srv).login()
    db = selvane_env.data_dir / "library.db"
    assert client.post("/api/libraries", {"path": str(lib)}).status == 202
    assert wait_for_scan(db, str(lib))[1] == "completed"
    lib.chmod(0)
    try:
        r = client.post("/api/libraries", {"path": str(lib), "rescanExisting": True})
        assert r.status == 202, r.body
        first = rows(db, "SELECT MAX(id) FROM scan_jobs")[0][0]
        deadline = time.monotonic() + SCAN_LIMIT
        while rows(db, "SELECT status FROM scan_jobs WHERE id = ?", (first,))[0][0] in ("pending", "running"):
            assert time.monotonic() < deadline, "the rescan did not finish"
            time.sleep(0.1)
        status, message, error = rows(db, "SELECT status, message, error_text FROM scan_jobs WHERE id = ?", (first,))[0]
        assert (status, message) == ("failed", "扫描失败"), error
        assert error.startswith("list library root: "), error
        assert rows(db, "SELECT missing FROM video_files") == [(0,)]
    finally:
        lib.chmod(0o755)
        srv.stop()


def test_the_data_folder_is_no_library_but_a_folder_around_it_is(server, selvane_env, tmp_path):
    data = selvane_env.data_dir
    db = data / "library.db"
    # What another user's clip leaves in the data folder.
    make_video(data / "thumbnails" / "clips" / "clip.mp4")
    (tmp_path / "data-link").symlink_to(data)
    (tmp_path / "thumbs-link").symlink_to(data / "thumbnails")
    bob = Client(server).login()
    for path in (data, data / "thumbnails", data / "thumbnails" / "clips", tmp_path / "data-link",
                 tmp_path / "thumbs-link"):
        r = bob.post("/api/libraries", {"path": str(path)})
        assert (r.status, r.json()) == (403, {"error": "当前用户无权访问该视频库"}), path
    assert rows(db, "SELECT COUNT(*) FROM libraries") == [(0,)]

    # A home folder holding the data folder is a library; the data folder is not walked.
    make_video(tmp_path / "films" / "b.mp4")
    assert bob.post("/api/libraries", {"path": str(tmp_path)}).status == 202
    job = finished_job(db, str(tmp_path))
    assert job[1] == "completed", job
    assert rows(db, "SELECT scanned_videos, failed_videos FROM scan_jobs WHERE id = ?", (job[0],)) == [(1, 0)]
    videos = rows(db, "SELECT current_path, unique_code FROM videos")
    assert [v[0] for v in videos] == [str(tmp_path / "films" / "b.mp4")]
    assert rows(db, "SELECT COUNT(*) FROM video_files") == [(1,)]
    assert bob.get(f"/api/videos/source?code={videos[0][1]}", headers={"Range": "bytes=0-"}).status == 206


def test_a_root_swapped_for_a_link_to_another_users_library_is_not_scanned(server, selvane_env, tmp_path):
    db = selvane_env.data_dir / "library.db"
    alice = Client(server).login()
    alice_lib = tmp_path / "alice"
    make_video(alice_lib / "a.mp4")
    assert alice.post("/api/libraries", {"path": str(alice_lib)}).status == 202
    assert finished_job(db, str(alice_lib))[1] == "completed"
    code = rows(db, "SELECT unique_code FROM videos")[0][0]

    bob = Client(server).login()
    bob_lib = tmp_path / "bob"
    bob_lib.mkdir()
    assert bob.post("/api/libraries", {"path": str(bob_lib)}).status == 202
    assert finished_job(db, str(bob_lib))[1] == "completed"
    bob_lib.rmdir()
    bob_lib.symlink_to(alice_lib)
    for how in ("manual", "auto"):
        _, status, message, error = rescan(bob, db, str(bob_lib), how)
        assert (status, message) == ("failed", "扫描失败"), (how, error)
        assert error == (f"library root {bob_lib} refused, it leads to {alice_lib}: "
                         f"此视频库已经被其他用户 {alice.username} 创建"), how
    assert rows(db, "SELECT COUNT(*) FROM videos WHERE library_path = ?", (str(bob_lib),)) == [(0,)]
    assert rows(db, "SELECT COUNT(*) FROM video_quarantines") == [(0,)]
    assert bob.get(f"/api/videos/source?code={code}").status == 404

    # A library stored under a link to its owner's own folder rescans as before.
    own = tmp_path / "own"
    make_video(own / "c.mp4")
    link = tmp_path / "own-link"
    link.symlink_to(own)
    with library_db(server) as con:
        con.execute("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                    (str(link), session_user_id(bob), "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"))
    for how in ("manual", "auto"):
        _, status, _, error = rescan(bob, db, str(link), how)
        assert status == "completed", (how, error)
    assert rows(db, "SELECT current_path FROM videos WHERE library_path = ?", (str(link),)) == [(str(link / "c.mp4"),)]


def test_a_users_name_survives_rescans_until_the_file_is_renamed_on_disk(client, selvane_env, tmp_path):
    db = selvane_env.data_dir / "library.db"
    lib = tmp_path / "videos"
    make_video(lib / "a.mp4")
    assert client.post("/api/libraries", {"path": str(lib)}).status == 202
    finished_job(db, str(lib))
    code = rows(db, "SELECT unique_code FROM videos")[0][0]
    r = client.post("/api/videos/name", {"videoCode": code, "fileName": "mine.mp4"})
    assert r.status == 200, r.body

    def names():
        detail = client.get(f"/api/videos/detail?code={code}").json()["video"]["fileName"]
        page = client.get("/api/library?libraryPath=" + urllib.parse.quote(str(lib))).json()
        return detail, [v["fileName"] for v in page["videos"]], rows(db, "SELECT file_name FROM video_files WHERE missing = 0")

    for how in ("manual", "auto"):
        _, status, message, _ = rescan(client, db, str(lib), how)
        assert (status, message) == ("completed", "扫描完成，本轮未发现新增、变更或删除，共快速检查 1 个视频"), how
        assert names() == ("mine.mp4", ["mine.mp4"], [("mine.mp4",)]), how

    (lib / "a.mp4").rename(lib / "b.mp4")
    assert rescan(client, db, str(lib), "manual")[1] == "completed"
    assert names() == ("b.mp4", ["b.mp4"], [("b.mp4",)])
