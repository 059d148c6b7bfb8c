"""Naming, covers and merges of persons, and the persons shown with a video,
from outside: the real server on a loopback port with rows written into its
library.db the way the persons pipeline writes them."""
import json

import pytest

from conftest import library_db, session_user_id

T = "2024-01-01T00:00:00Z"


def add_library(server, root, uid):
    with library_db(server) as conn:
        conn.execute("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                     (root, uid, T, T))


def add_video(server, root, code):
    with library_db(server) as conn:
        conn.execute(
            "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size, "
            "file_created_at, mod_time, duration_seconds, thumbnail_dir, created_at, updated_at, last_seen_at) "
            "VALUES (?, ?, 'v.mp4', ?, ?, 100, ?, ?, 10, 'd', ?, ?, ?)",
            (code.lower().ljust(64, "0"), code, f"{root}/{code}.mp4", root, T, T, T, T, T))


def add_person(server, root, key, **cols):
    values = {"library_path": root, "person_key": key, "created_at": T, "updated_at": T, **cols}
    with library_db(server) as conn:
        cur = conn.execute(f"INSERT INTO persons ({', '.join(values)}) VALUES ({', '.join('?' * len(values))})",
                           tuple(values.values()))
        return cur.lastrowid


def add_face(server, root, person_id, code, crop, quality, index):
    (server.env.data_dir / "thumbnails" / crop).parent.mkdir(parents=True, exist_ok=True)
    (server.env.data_dir / "thumbnails" / crop).write_bytes(b"jpg")
    with library_db(server) as conn:
        cur = conn.execute(
            "INSERT INTO faces (person_id, library_path, video_unique_code, face_index, crop_path, quality_score, "
            "detection_score, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 0.9, ?, ?)",
            (person_id, root, code, index, crop, quality, T, T))
        return cur.lastrowid


def add_running_persons_job(conn, root):
    return conn.execute("INSERT INTO scan_jobs (task_kind, task_mode, trigger_source, library_path, status, message, "
                        "created_at, started_at, updated_at) VALUES ('persons', 'video', 'manual', ?, 'running', "
                        "'running', ?, ?, ?)", (root, T, T, T)).lastrowid


def row(server, sql, *args):
    with library_db(server) as conn:
        return conn.execute(sql, args).fetchone()


def temporary_id(key):
    h = 2166136261
    for b in key.strip().encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return -h - 1


@pytest.fixture
def libs(client, server, tmp_path):
    """Two libraries of the signed-in user and one of another user."""
    uid = session_user_id(client)
    roots = {}
    for name, owner in (("mine", uid), ("second", uid), ("theirs", uid + 1000)):
        roots[name] = str(tmp_path / name)
        add_library(server, roots[name], owner)
        add_video(server, roots[name], f"VID-{name.upper()[:4]:0<12}")
    return roots


def code_of(name):
    return f"VID-{name.upper()[:4]:0<12}"


ROUTES = ["/api/persons/name", "/api/persons/cover", "/api/persons/merge"]


@pytest.mark.parametrize("route", ROUTES)
def test_edit_routes_take_only_json_posts(client, route):
    r = client.get(route)
    assert (r.status, r.header("Allow"), r.json()["error"]) == (405, "POST", "method not allowed")
    r = client.post(route, "{")
    assert r.status == 400 and r.json()["error"].startswith("invalid JSON: "), r.body
    # A body past 1 MiB is cut there and no longer decodes.
    r = client.post(route, '{"name": "' + "x" * (2 << 20) + '"}')
    assert r.status == 400 and r.json()["error"].startswith("invalid JSON: "), r.body[:200]


def test_naming_checks_the_person_and_a_blank_name_clears_it(client, server, libs):
    mine = add_person(server, libs["mine"], "person_0", display_name="Old", auto_label="人物 1")
    theirs = add_person(server, libs["theirs"], "person_0", display_name="Theirs")
    cases = [
        ({"personId": 0, "name": "x"}, "请选择要命名的人物"),
        ({"personId": theirs, "name": "x"}, "没有找到对应的人物"),
        ({"personId": 99999, "name": "x"}, "没有找到对应的人物"),
    ]
    for body, error in cases:
        r = client.post("/api/persons/name", body)
        assert (r.status, r.json()["error"]) == (400, error), body
    assert row(server, "SELECT display_name FROM persons WHERE id = ?", theirs) == ("Theirs",)

    r = client.post("/api/persons/name", {"personId": mine, "name": "  Ann  "})
    assert (r.status, r.json()) == (200, {"message": "已更新人物名称"})
    assert row(server, "SELECT display_name FROM persons WHERE id = ?", mine) == ("Ann",)
    r = client.post("/api/persons/name", {"personId": mine, "name": "   "})
    assert r.status == 200, r.body
    assert row(server, "SELECT display_name FROM persons WHERE id = ?", mine) == ("",)


def test_rename_reaches_the_running_job_checkpoint(client, server, libs):
    root = libs["mine"]
    pid = add_person(server, root, "person_0", embedding_center_json="[1,0]")
    with library_db(server) as conn:
        job = add_running_persons_job(conn, root)
        state = {"nextPersonIndex": 1, "persons": {"person_0": {"embeddingCenter": [1, 0], "centerWeight": 1,
                                                                "faceCount": 1, "videoCodes": [code_of("mine")],
                                                                "qualitySum": 0.5}}}
        conn.execute("INSERT INTO persons_job_checkpoints (job_id, library_path, processed_videos_json, "
                     "persons_state_json, updated_at) VALUES (?, ?, ?, ?, ?)",
                     (job, root, json.dumps([code_of("mine")]), json.dumps(state), T))
    r = client.post("/api/persons/name", {"personId": pid, "name": "Ann"})
    assert r.status == 200, r.body
    stored = json.loads(row(server, "SELECT persons_state_json FROM persons_job_checkpoints WHERE job_id = ?", job)[0])
    assert stored["persons"]["person_0"]["displayName"] == "Ann"


def test_pinning_a_face_of_another_person_fails_and_changes_nothing(client, server, libs):
    root, code = libs["mine"], code_of("mine")
    a = add_person(server, root, "person_0")
    b = add_person(server, root, "person_1")
    best = add_face(server, root, a, code, "faces/a-best.jpg", 0.9, 1)
    low = add_face(server, root, a, code, "faces/a-low.jpg", 0.2, 2)
    foreign = add_face(server, root, b, code, "faces/b.jpg", 0.9, 3)
    with library_db(server) as conn:
        conn.execute("UPDATE persons SET cover_face_path = 'faces/a-best.jpg' WHERE id = ?", (a,))

    r = client.post("/api/persons/cover", {"personId": a, "faceId": foreign})
    assert (r.status, r.json()["error"]) == (400, f"set manual person cover for {a}/{foreign}: face not found")
    assert row(server, "SELECT cover_face_path, manual_cover_face_path FROM persons WHERE id = ?", a) == \
        ("faces/a-best.jpg", "")
    cases = [
        ({"personId": 0, "faceId": low}, "请选择要设置封面的人物"),
        ({"personId": a, "faceId": 0}, "请选择要设为封面的头像"),
    ]
    for body, error in cases:
        r = client.post("/api/persons/cover", body)
        assert (r.status, r.json()["error"]) == (400, error), body

    r = client.post("/api/persons/cover", {"personId": a, "faceId": low})
    assert r.status == 200, r.body
    body = r.json()
    assert body["message"] == "已锁定当前头像为人物封面"
    assert (body["person"]["id"], body["person"]["coverFaceUrl"], body["person"]["manualCoverLocked"]) == \
        (a, "/thumbnails/faces/a-low.jpg", True)

    # Going back to the automatic cover ignores the face id.
    r = client.post("/api/persons/cover", {"personId": a, "faceId": foreign, "useAuto": True})
    assert r.status == 200, r.body
    assert r.json()["message"] == "已恢复自动封面"
    assert (r.json()["person"]["coverFaceUrl"], r.json()["person"]["manualCoverLocked"]) == \
        ("/thumbnails/faces/a-best.jpg", False)
    assert best


def test_merge_folds_published_sources_and_keeps_the_target_pin(client, server, libs):
    root, code = libs["mine"], code_of("mine")
    target = add_person(server, root, "person_0", display_name="Ann")
    source = add_person(server, root, "person_1", display_name="Gone")
    elsewhere = add_person(server, libs["second"], "person_0")
    theirs = add_person(server, libs["theirs"], "person_0")
    pin = add_face(server, root, target, code, "faces/t-pin.jpg", 0.1, 1)
    add_face(server, root, source, code, "faces/s-1.jpg", 0.9, 2)
    add_face(server, root, source, code, "faces/s-2.jpg", 0.8, 3)
    r = client.post("/api/persons/cover", {"personId": target, "faceId": pin})
    assert r.status == 200, r.body

    cases = [
        ({"targetPersonId": 0, "sourcePersonIds": [source]}, "请选择要合并的人物"),
        ({"targetPersonId": target, "sourcePersonIds": []}, "请选择要合并的人物"),
        ({"targetPersonId": target, "sourcePersonIds": [0]}, "合并列表包含无权限人物"),
        ({"targetPersonId": target, "sourcePersonIds": [theirs]}, "合并列表包含无权限人物"),
        ({"targetPersonId": theirs, "sourcePersonIds": [source]}, "没有找到对应的人物"),
        ({"targetPersonId": target, "sourcePersonIds": [source, elsewhere]}, "只能合并同一视频库中的人物"),
        ({"targetPersonId": target, "sourcePersonIds": [target]}, "没有可合并的人物"),
        ({"targetPersonId": 7, "sourcePersonIds": [-3], "libraryPath": root}, "请选择运行中的目标人物"),
        ({"targetPersonId": -5, "sourcePersonIds": [-3], "libraryPath": libs["theirs"]}, "没有找到对应的人物"),
        ({"targetPersonId": -5, "sourcePersonIds": [-3], "libraryPath": root}, "没有可合并的运行中人物"),
    ]
    for body, error in cases:
        r = client.post("/api/persons/merge", body)
        assert (r.status, r.json()["error"]) == (400, error), body
    assert row(server, "SELECT COUNT(*) FROM persons WHERE id = ?", source) == (1,)

    r = client.post("/api/persons/merge", {"targetPersonId": target, "sourcePersonIds": [source]})
    assert (r.status, r.json()) == (200, {"message": "已合并人物"})
    assert row(server, "SELECT COUNT(*) FROM persons WHERE id = ?", source) == (0,)
    assert row(server, "SELECT display_name, face_count, video_count, cover_face_path, manual_cover_face_path "
                       "FROM persons WHERE id = ?", target) == ("Ann", 3, 1, "faces/t-pin.jpg", "faces/t-pin.jpg")


def test_running_merge_folds_checkpoint_persons(client, server, libs):
    root, code = libs["mine"], code_of("mine")
    with library_db(server) as conn:
        job = add_running_persons_job(conn, root)

        def running(center, faces, name=""):
            return {"embeddingCenter": center, "centerWeight": faces, "faceCount": faces, "videoCodes": [code],
                    "qualitySum": faces * 0.5, "displayName": name}

        state = {"nextPersonIndex": 2, "persons": {"person_0": running([1, 0], 2),
                                                   "person_1": running([0, 1], 3, "Bea")}}
        conn.execute("INSERT INTO persons_job_checkpoints (job_id, library_path, processed_videos_json, "
                     "persons_state_json, updated_at) VALUES (?, ?, ?, ?, ?)",
                     (job, root, json.dumps([code]), json.dumps(state), T))
    r = client.post("/api/persons/merge", {"targetPersonId": temporary_id("person_0"),
                                           "sourcePersonIds": [temporary_id("person_1")], "libraryPath": root})
    assert (r.status, r.json()) == (200, {"message": "已合并人物"})
    stored = json.loads(row(server, "SELECT persons_state_json FROM persons_job_checkpoints WHERE job_id = ?", job)[0])
    assert list(stored["persons"]) == ["person_0"]
    assert (stored["persons"]["person_0"]["faceCount"], stored["persons"]["person_0"]["displayName"]) == (5, "Bea")


def test_persons_of_a_video_leave_mixed_persons_out(client, server, libs):
    root, code = libs["mine"], code_of("mine")
    kept = add_person(server, root, "person_0", display_name="Eve", face_count=40, video_count=16, avg_quality=0.30)
    mixed = add_person(server, root, "person_1", face_count=40, video_count=20, avg_quality=0.30)
    add_face(server, root, kept, code, "faces/k.jpg", 0.5, 1)
    add_face(server, root, mixed, code, "faces/m-1.jpg", 0.5, 2)
    add_face(server, root, mixed, code, "faces/m-2.jpg", 0.5, 3)

    r = client.get(f"/api/videos/persons?code={code}")
    assert r.status == 200, r.body
    assert r.json() == {"videoCode": code, "videoPersons": [
        {"personId": kept, "label": "Eve", "videoCount": 16, "faceUrl": "/thumbnails/faces/k.jpg",
         "faceCountInVideo": 1}]}
    r = client.get(f"/api/videos/persons?code={code_of('theirs')}")
    assert (r.status, r.json()["error"]) == (404, "没有找到对应的视频")
    r = client.get(f"/api/videos/persons?code={code_of('second')}")
    assert (r.status, r.json()["videoPersons"]) == (200, [])
