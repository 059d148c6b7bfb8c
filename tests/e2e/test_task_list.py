"""GET /api/scan-jobs from outside: the empty paged shape, page rules, tabs
and the user's view, with job rows written into the server's database."""
import sqlite3
import urllib.parse


def db(env):
    return sqlite3.connect(env.data_dir / "library.db", timeout=30)


def user_id(client):
    return client.get("/api/session").json()["userId"]


def add_library(env, root, uid):
    with db(env) as conn:
        conn.execute("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                     (root, uid, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"))


def add_jobs(env, root, statuses, kind="scan"):
    with db(env) as conn:
        for i, status in enumerate(statuses):
            t = f"2024-01-01T00:{i // 60:02d}:{i % 60:02d}Z"
            conn.execute("INSERT INTO scan_jobs (task_kind, library_path, status, created_at, started_at, updated_at, "
                         "message) VALUES (?, ?, ?, ?, ?, ?, ?)", (kind, root, status, t, t, t, "m"))


def jobs(client, **query):
    r = client.get("/api/scan-jobs" + ("?" + urllib.parse.urlencode(query) if query else ""))
    assert r.status == 200, r.body
    return r.json()


def test_first_page_of_an_empty_server(client):
    r = client.get("/api/scan-jobs?page=1")
    assert r.status == 200, r.body
    assert r.ordered_json() == [
        ("jobs", []),
        ("counts", [("totalCount", 0), ("runningCount", 0), ("failedCount", 0), ("completedCount", 0)]),
        ("pagination", [("page", 1), ("pageSize", 20), ("totalCount", 0), ("totalPages", 0)]),
        ("activeTab", "all"),
    ]
    assert client.post("/api/scan-jobs", {}).status == 405


def test_page_size_and_page_rules(client, selvane_env):
    root = "/e2e/lib"
    add_library(selvane_env, root, user_id(client))
    add_jobs(selvane_env, root, ["completed"] * 130)
    for size, want in (("0", 20), ("-1", 20), ("abc", 20), ("500", 100), ("7", 7)):
        body = jobs(client, libraryPath=root, pageSize=size)
        assert body["pagination"]["pageSize"] == want, size
        assert len(body["jobs"]) == want
    past = jobs(client, libraryPath=root, page="99")
    assert past["pagination"] == {"page": 7, "pageSize": 20, "totalCount": 130, "totalPages": 7}
    assert len(past["jobs"]) == 10


def test_running_tab_includes_paused_and_pending_jobs(client, selvane_env):
    root = "/e2e/tabs"
    add_library(selvane_env, root, user_id(client))
    add_jobs(selvane_env, root, ["pending", "running", "completed", "failed"])
    add_jobs(selvane_env, root, ["paused"], kind="persons")
    body = jobs(client, libraryPath=root, taskTab=" Running ")
    assert body["activeTab"] == "running"
    assert sorted(j["status"] for j in body["jobs"]) == ["paused", "pending", "running"]
    assert body["counts"] == {"totalCount": 5, "runningCount": 3, "failedCount": 1, "completedCount": 1}
    assert body["pagination"]["totalCount"] == 3


def test_another_users_jobs_never_appear(client, selvane_env):
    mine, theirs = "/e2e/mine", "/e2e/theirs"
    add_library(selvane_env, mine, user_id(client))
    add_library(selvane_env, theirs, user_id(client) + 1000)
    add_jobs(selvane_env, mine, ["completed"])
    add_jobs(selvane_env, theirs, ["running", "failed"])
    unpaged = jobs(client)
    assert [j["libraryPath"] for j in unpaged["jobs"]] == [mine]
    assert unpaged["counts"]["totalCount"] == 1
    assert unpaged["status"]["libraryPath"] == mine
    paged = jobs(client, libraryPath=theirs)
    assert paged["jobs"] == [] and paged["counts"]["totalCount"] == 0 and "status" not in paged
