"""Name categories through the real server: the rebuild task, its fallback to
exact title groups without the managed runtime, the category pages and the
restore of an interrupted rebuild. Libraries and videos are written straight
into library.db; the rebuild reads only the database."""

import time
import urllib.parse

from conftest import Client, library_db as _db, session_user_id as _user_id

WAIT_LIMIT = 60


def _add_library(server, root, user_id):
    with _db(server) as conn:
        conn.execute("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                     (root, user_id, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"))


def _add_video(server, root, relative, n):
    code = f"VID-{n:012X}"
    with _db(server) as conn:
        conn.execute(
            "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size, "
            "file_created_at, mod_time, duration_seconds, thumbnail_dir, created_at, updated_at, last_seen_at) "
            "VALUES (?, ?, ?, ?, ?, 100, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 10, 'd', "
            "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
            (f"{n:064x}", code, relative.rsplit("/", 1)[-1], f"{root}/{relative}", root))
    return code


def _state(client, **query):
    r = client.get("/api/categories/state?" + urllib.parse.urlencode(query))
    assert r.status == 200, r.body
    return r.json()


def _wait_finished(client, root):
    deadline = time.monotonic() + WAIT_LIMIT
    while time.monotonic() < deadline:
        status = _state(client, libraryPath=root)["status"]
        if not status["running"] and status.get("finishedAt", "").startswith("20"):
            return status
        time.sleep(0.05)
    raise AssertionError(f"rebuild of {root} did not finish")


def test_pages_without_categories(client):
    body = _state(client, page="x")
    assert [k for k in body] == ["status", "aiReadiness", "categoryPage", "categoryPageSize", "categoryTotalCount",
                                 "categoryTotalPages", "libraries", "categories", "videos"]
    assert (body["categoryPage"], body["categoryPageSize"], body["categoryTotalCount"],
            body["categoryTotalPages"]) == (1, 20, 0, 0)
    assert body["categories"] == [] and body["videos"] == []

    r = client.get("/api/categories/videos?category=nope")
    assert r.status == 200
    assert r.ordered_json() == [("categoryPage", 1), ("categoryPageSize", 20), ("categoryTotalCount", 0),
                                ("categoryTotalPages", 0), ("videos", [])]
    assert client.post("/api/categories/state", {}).status == 405


def test_rebuild_without_runtime_uses_exact_title_groups(client, server):
    me = _user_id(client)
    root = "/films/mine"
    _add_library(server, root, me)
    n = 0
    for rel in ["Inception/a.mp4", "Inception/b.mp4", "Inception/c.mp4", "inception/d.mp4",
                "Zootopia/1.mp4", "疯狂动物城/2.mp4"]:
        n += 1
        _add_video(server, root, rel, n)

    r = client.post("/api/libraries/rebuild-name-categories", {"path": root + "/"})
    assert r.status == 202, r.body
    body = r.json()
    assert body["message"] == f"已开始重建 {root} 的视频分组"
    assert body["status"]["taskKind"] == "name_categories" and body["status"]["running"] is True

    status = _wait_finished(client, root)
    assert status["message"] == "视频分组完成，共生成 4 个分类，命中 6 个视频"
    assert (status["progressCurrent"], status["progressTotal"]) == (6, 6)

    # Without the runtime every label is a category of its own ("Inception"
    # and "inception" stay apart), and the fallback is logged once.
    cats = _state(client, libraryPath=root)["categories"]
    assert [(c["label"], c["count"]) for c in cats] == [
        ("Inception", 3), ("inception", 1), ("Zootopia", 1), ("疯狂动物城", 1)]
    assert server.output().count("semantic title categories unavailable, falling back to exact title groups") == 1

    # The job row carries the outcome and the counters.
    with _db(server) as conn:
        row = conn.execute("SELECT status, scanned_videos, updated_videos, progress_current, progress_total "
                           "FROM scan_jobs WHERE task_kind = 'name_categories'").fetchall()
    assert row == [("completed", 6, 6, 6, 6)]
    # The merged task list shows the rebuild with its progress.
    r = client.get("/api/scan-jobs?" + urllib.parse.urlencode(
        {"libraryPath": root, "page": 1, "taskKind": "name_categories"}))
    assert r.status == 200, r.body
    jobs = r.json()["jobs"]
    assert [(j["taskKind"], j["status"], j["progressCurrent"], j["progressTotal"]) for j in jobs] == [
        ("name_categories", "completed", 6, 6)]

    # One category's videos, then the selected category on the page.
    r = client.get("/api/categories/videos?" + urllib.parse.urlencode({"libraryPath": root, "category": "Inception"}))
    assert r.status == 200
    videos = r.json()
    assert (videos["categoryKey"], videos["categoryLabel"], videos["categoryTotalCount"]) == ("Inception", "Inception", 3)
    assert [v["fileName"] for v in videos["videos"]] == ["a.mp4", "b.mp4", "c.mp4"]
    page = _state(client, libraryPath=root, category="Inception", q="incep")
    assert page["selectedCategoryKey"] == "Inception" and page["categorySearchQuery"] == "incep"
    assert len(page["videos"]) == 3


def test_rebuild_refusals(client, server):
    me = _user_id(client)
    _add_library(server, "/films/theirs", me + 1000)
    cases = [
        ({"path": " "}, 400, "请先选择视频库"),
        ({"path": "/films/theirs"}, 400, "没有找到对应的视频库"),
        ({"path": "/films/none"}, 400, "没有找到对应的视频库"),
    ]
    for body, status, error in cases:
        r = client.post("/api/libraries/rebuild-name-categories", body)
        assert (r.status, r.json()) == (status, {"error": error}), body
    r = client.get("/api/libraries/rebuild-name-categories")
    assert r.status == 405 and r.header("Allow") == "POST"


def test_pages_of_forty_one_categories(client, server):
    me = _user_id(client)
    root = "/films/many"
    _add_library(server, root, me)
    with _db(server) as conn:
        for i in range(41):
            conn.execute("INSERT INTO video_name_categories (library_path, category_key, label, video_count, "
                         "created_at, updated_at) VALUES (?, ?, ?, ?, 't', 't')", (root, f"k{i:02}", f"L{i:02}", 41 - i))
    body = _state(client, libraryPath=root, page="3")
    assert (body["categoryPage"], body["categoryTotalPages"], body["categoryTotalCount"]) == (3, 3, 41)
    assert [c["key"] for c in body["categories"]] == ["k40"]
    assert _state(client, libraryPath=root, page="99")["categoryPage"] == 3
    assert _state(client, libraryPath=root, page="-2")["categoryPage"] == 1


def test_interrupted_rebuild_is_restored_after_a_restart(selvane_env):
    server = selvane_env.start()
    first = Client(server).login()
    me = _user_id(first)
    root = "/films/restored"
    _add_library(server, root, me)
    _add_video(server, root, "Up/1.mp4", 1)
    server.stop()
    with _db(server) as conn:
        cur = conn.execute(
            "INSERT INTO scan_jobs (task_kind, trigger_source, library_path, status, created_at, started_at, "
            "updated_at, message) VALUES ('name_categories', 'manual', ?, 'running', ?, ?, ?, '正在准备视频分组')",
            (root, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"))
        job = cur.lastrowid

    server = selvane_env.start()
    try:
        assert f"resuming interrupted name categories job {job} for {root}" in server.output()
        client = Client(server).login(first.username, first.password)
        status = _wait_finished(client, root)
        assert status["message"] == "视频分组完成，共生成 1 个分类，命中 1 个视频"
        with _db(server) as conn:
            row = conn.execute("SELECT status FROM scan_jobs WHERE id = ?", (job,)).fetchone()
        assert row == ("completed",)
        assert [c["label"] for c in _state(client, libraryPath=root)["categories"]] == ["Up"]
    finally:
        server.stop()
