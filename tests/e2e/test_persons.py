"""The persons task routes and the start-up move of legacy face files, from
outside: the real server on a loopback port with its own data folder."""
import sqlite3

import pytest



def db(env):
    return sqlite3.connect(env.data_dir / "library.db", timeout=30)


def add_library(env, root, uid):
    with db(env) as conn:
        conn.execute("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                     (root, uid, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"))


def user_id(client):
    return client.get("/api/session").json()["userId"]


ROUTES = ["/api/libraries/rebuild-persons", "/api/libraries/persons/pause", "/api/libraries/persons/resume"]


@pytest.mark.parametrize("route", ROUTES)
def test_task_routes_check_method_body_and_owner(client, selvane_env, tmp_path, route):
    mine = tmp_path / "mine"
    theirs = tmp_path / "theirs"
    mine.mkdir()
    theirs.mkdir()
    add_library(selvane_env, str(theirs), user_id(client) + 1000)
    r = client.get(route)
    assert r.status == 405
    assert r.header("Allow") == "POST"
    cases = [
        ({"path": "  "}, 400, "请先选择视频库"),
        ({"path": str(theirs)}, 400, "没有找到对应的视频库"),
    ]
    for body, status, error in cases:
        r = client.post(route, body)
        assert (r.status, r.json()["error"]) == (status, error), body


def test_pause_and_resume_without_a_persons_job(client, selvane_env, tmp_path):
    lib = tmp_path / "lib"
    lib.mkdir()
    add_library(selvane_env, str(lib), user_id(client))
    r = client.post("/api/libraries/persons/pause", {"path": str(lib)})
    assert (r.status, r.json()["error"]) == (409, "当前视频库没有可暂停的人脸分类任务")
    r = client.post("/api/libraries/persons/resume", {"path": str(lib)})
    assert (r.status, r.json()["error"]) == (409, "当前视频库没有可继续恢复的人脸分类任务")


def test_rebuild_without_a_face_runtime_is_refused_and_wipes_nothing(client, selvane_env, tmp_path):
    lib = tmp_path / "lib"
    lib.mkdir()
    add_library(selvane_env, str(lib), user_id(client))
    with db(selvane_env) as conn:
        conn.execute("INSERT INTO persons (library_path, person_key, display_name, created_at, updated_at) "
                     "VALUES (?, 'person_0', 'Kept', 't', 't')", (str(lib),))
    r = client.post("/api/libraries/rebuild-persons", {"path": str(lib)})
    assert r.status == 409, r.body
    assert r.json()["error"]
    with db(selvane_env) as conn:
        assert conn.execute("SELECT display_name FROM persons").fetchall() == [("Kept",)]
        assert conn.execute("SELECT COUNT(*) FROM scan_jobs WHERE task_kind = 'persons'").fetchone() == (0,)


def test_start_up_moves_legacy_face_files_and_paths(selvane_env):
    server = selvane_env.start()
    server.stop()
    thumbs = selvane_env.data_dir / "thumbnails"
    (thumbs / "faces2" / "abc").mkdir(parents=True)
    (thumbs / "faces2" / "abc" / "x.jpg").write_bytes(b"old")
    (thumbs / "faces" / "abc").mkdir(parents=True)
    (thumbs / "faces" / "abc" / "x.jpg").write_bytes(b"current")
    (thumbs / "faces2" / "abc" / "y.jpg").write_bytes(b"moved")
    with db(selvane_env) as conn:
        conn.execute("INSERT INTO persons (library_path, cover_face_path, created_at, updated_at) "
                     "VALUES ('/lib', 'faces2/abc/x.jpg', 't', 't')")
    for _ in range(2):
        server = selvane_env.start()
        server.stop()
        assert not (thumbs / "faces2").exists()
        assert (thumbs / "faces" / "abc" / "x.jpg").read_bytes() == b"current"
        assert (thumbs / "faces" / "abc" / "y.jpg").read_bytes() == b"moved"
        with db(selvane_env) as conn:
            assert conn.execute("SELECT cover_face_path FROM persons").fetchall() == [("faces/abc/x.jpg",)]
