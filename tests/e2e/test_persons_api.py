"""The reading persons routes through the real server: the persons page state
(published list and the running view of a job's checkpoint), person detail
and person search. Libraries, videos, persons, faces, jobs and checkpoints
are written straight into library.db."""

import json
import urllib.parse

import pytest

from conftest import library_db as _db, session_user_id as _user_id

STAMP = "2024-01-01T00:00:00Z"


def _add_library(server, root, user_id):
    with _db(server) as conn:
        conn.execute("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                     (root, user_id, STAMP, STAMP))


def _add_video(server, root, n):
    code = f"VID-{n:012X}"
    with _db(server) as conn:
        conn.execute(
            "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size, "
            "file_created_at, mod_time, duration_seconds, thumbnail_dir, created_at, updated_at, last_seen_at) "
            "VALUES (?, ?, ?, ?, ?, 100, ?, ?, 10, 'd', ?, ?, ?)",
            (f"{n:064x}", code, f"v{n}.mp4", f"{root}/v{n}.mp4", root, STAMP, STAMP, STAMP, STAMP, STAMP))
    return code


def _add_person(server, root, faces, videos, quality=0.6, key=None, name=""):
    with _db(server) as conn:
        cur = conn.execute(
            "INSERT INTO persons (library_path, person_key, display_name, auto_label, face_count, video_count, "
            "avg_quality, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (root, key or "", name, "人物", faces, videos, quality, STAMP, STAMP))
        return cur.lastrowid


def _add_faces(server, root, person_id, code, count, quality=0.5):
    with _db(server) as conn:
        for i in range(count):
            conn.execute(
                "INSERT INTO faces (person_id, library_path, video_unique_code, sample_time_seconds, face_index, "
                "crop_path, quality_score, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (person_id, root, code, float(i), 0, f"faces/x/{code}/{i}.jpg", quality, STAMP, STAMP))


def _running_job(server, root, kind, persons):
    """A running job of that kind with a checkpoint holding the persons."""
    state = {"nextPersonIndex": len(persons), "persons": persons}
    with _db(server) as conn:
        cur = conn.execute(
            "INSERT INTO scan_jobs (task_kind, task_mode, library_path, status, created_at, started_at, updated_at, "
            "message, progress_current, progress_total) VALUES (?, 'video', ?, 'running', ?, ?, ?, '人脸分类中', 3, 9)",
            (kind, root, STAMP, STAMP, STAMP))
        job = cur.lastrowid
        conn.execute(
            "INSERT INTO persons_job_checkpoints (job_id, library_path, processed_video_count, processed_videos_json, "
            "persons_state_json, updated_at) VALUES (?, ?, 1, '[\"VID-1\"]', ?, ?)",
            (job, root, json.dumps(state), STAMP))
    return job


def _get(client, path, **query):
    return client.get(path + "?" + urllib.parse.urlencode(query))


def _state(client, **query):
    r = _get(client, "/api/persons/state", **query)
    assert r.status == 200, r.body
    return r.json()


@pytest.fixture
def library(client, server, tmp_path):
    root = str(tmp_path / "lib")
    _add_library(server, root, _user_id(client))
    return root


@pytest.mark.parametrize("route", ["/api/persons/state", "/api/persons/search", "/api/persons/detail"])
def test_routes_answer_get_only(client, route):
    r = client.post(route, {})
    assert r.status == 405
    assert r.header("Allow") == "GET"
    assert r.json() == {"error": "method not allowed"}


def test_state_without_libraries(client):
    state = _state(client)
    assert "selectedLibraryPath" not in state
    assert state["status"]["running"] is False
    assert (state["personPage"], state["personPageSize"], state["personTotalCount"], state["personTotalPages"]) == \
        (1, 24, 0, 0)
    assert state["persons"] == [] and state["libraries"] == []
    assert "aiReadiness" in state


def test_state_pages_counts_and_mixed_persons(client, server, library):
    for i in range(30):
        _add_person(server, library, faces=3 + i, videos=2)
    _add_person(server, library, faces=30, videos=15, quality=0.31)  # mixed: never listed or counted
    _add_person(server, library, faces=1, videos=1)  # below the default minimum of 2
    state = _state(client, libraryPath=library, page=99)
    assert state["selectedLibraryPath"] == library
    assert (state["personPage"], state["personTotalPages"], state["personTotalCount"]) == (2, 2, 30)
    assert len(state["persons"]) == 6
    for value in ("0", "abc"):
        assert _state(client, libraryPath=library, minFaceCount=value)["minFaceCount"] == 2
    faces = _state(client, libraryPath=library, sort=" FACES ", direction="ASC")
    assert (faces["personSort"], faces["personSortDirection"]) == ("faces", "asc")
    assert [p["faceCount"] for p in faces["persons"][:3]] == [3, 4, 5]
    recent = _state(client, libraryPath=library, sort=" RECENT-PLAY ")
    assert (recent["personSort"], recent["personSortDirection"]) == ("recent-play", "desc")


def test_running_view_until_a_keyed_person_is_published(client, server, library):
    _add_person(server, library, faces=9, videos=3)  # published earlier, without a key
    _running_job(server, library, "persons", {
        "person_0": {"faceCount": 5, "videoCodes": ["VID-1", "VID-2"], "qualitySum": 3.0, "displayName": ""},
        "person_1": {"faceCount": 1, "videoCodes": ["VID-1"], "qualitySum": 0.5},
    })
    state = _state(client, libraryPath=library)
    assert state["status"]["running"] is True
    assert (state["status"]["taskKind"], state["status"]["progressCurrent"]) == ("persons", 3)
    assert state["personTotalCount"] == 1
    [person] = state["persons"]
    assert person["id"] < 0 and person["label"] == "人物 1" and person["videoCount"] == 2

    _add_person(server, library, faces=4, videos=2, key="person_0")
    state = _state(client, libraryPath=library)
    assert state["personTotalCount"] == 2
    assert all(p["id"] > 0 for p in state["persons"])


def test_running_scan_reports_as_a_persons_task(client, server, library):
    _running_job(server, library, "scan", {"person_3": {"faceCount": 2, "videoCodes": ["VID-1"], "qualitySum": 1}})
    state = _state(client, libraryPath=library)
    assert (state["status"]["taskKind"], state["status"]["taskMode"]) == ("persons", "video")
    assert [p["label"] for p in state["persons"]] == ["人物 4"]


def test_detail_modes_and_bounds(client, server, library):
    a, b = _add_video(server, library, 1), _add_video(server, library, 2)
    person = _add_person(server, library, faces=28, videos=2, key="person_0")
    _add_faces(server, library, person, a, 25)
    _add_faces(server, library, person, b, 3, quality=0.9)

    r = _get(client, "/api/persons/detail", personId=person)
    assert r.status == 200, r.body
    detail = r.json()
    assert len(detail["faces"]) == 13 and detail["videos"] == []
    assert "videoPageSize" not in detail

    detail = _get(client, "/api/persons/detail", personId=person, pageSize=12).json()
    assert [f["videoCode"] for f in detail["faces"]][:10] == [a] * 10
    assert (detail["faceTotalCount"], detail["videoTotalCount"], detail["videoTotalPages"]) == (28, 2, 1)

    detail = _get(client, "/api/persons/detail", personId=person, pageSize=500, includeFaces=0).json()
    assert detail["faces"] is None
    assert detail["videoPageSize"] == 100
    assert [v["uniqueCode"] for v in detail["videos"]] == [a, b]
    assert detail["faceTotalCount"] == 28

    detail = _get(client, "/api/persons/detail", personId=person, includeFaces=0).json()
    assert detail["videos"] == [] and "faceTotalCount" not in detail


def test_detail_refusals(client, server, library, tmp_path):
    other = str(tmp_path / "other")
    _add_library(server, other, _user_id(client) + 1000)
    theirs = _add_person(server, other, faces=5, videos=1)
    mixed = _add_person(server, library, faces=30, videos=15, quality=0.31)
    cases = [
        ({}, 400, "请选择人物"),
        ({"personId": "abc"}, 400, "请选择人物"),
        ({"personId": -5}, 404, "没有找到对应的人物"),
        ({"personId": theirs}, 404, "没有找到对应的人物"),
        ({"personId": theirs + 100}, 404, "没有找到对应的人物"),
    ]
    for query, status, error in cases:
        r = _get(client, "/api/persons/detail", **query)
        assert (r.status, r.json()["error"]) == (status, error), query
    detail = _get(client, "/api/persons/detail", personId=mixed).json()
    assert detail["person"]["isMixed"] is True
    assert detail["person"]["mixedHint"] == "该分组跨视频很分散且平均质量偏低，可能混入了多个人物。"


def test_running_detail_opens_its_published_twin(client, server, library):
    _running_job(server, library, "persons", {"person_0": {"faceCount": 2, "videoCodes": ["VID-1"], "qualitySum": 1}})
    running_id = _state(client, libraryPath=library)["persons"][0]["id"]
    r = _get(client, "/api/persons/detail", personId=running_id)
    assert r.status == 200, r.body
    assert r.json()["person"]["id"] == running_id
    published = _add_person(server, library, faces=2, videos=1, key="person_0")
    r = _get(client, "/api/persons/detail", personId=running_id, libraryPath=library)
    assert r.json()["person"]["id"] == published


def test_search(client, server, library):
    target = _add_person(server, library, faces=5, videos=1, name="100%")
    _add_person(server, library, faces=5, videos=1, name="1000")
    r = _get(client, "/api/persons/search", libraryPath=library, keyword="%")
    assert r.status == 200, r.body
    body = r.json()
    assert (body["keyword"], body["totalCount"], body["limit"]) == ("%", 1, 30)
    assert [p["id"] for p in body["results"]] == [target]
    empty = _get(client, "/api/persons/search", libraryPath=library, keyword="  ", limit=1000).json()
    assert empty == {"keyword": "", "totalCount": 0, "limit": 100, "results": []}
    excluded = _get(client, "/api/persons/search", libraryPath=library, keyword="100", personId=target).json()
    assert target not in [p["id"] for p in excluded["results"]]


def test_search_needs_a_library(client):
    r = _get(client, "/api/persons/search", keyword="x")
    assert (r.status, r.json()["error"]) == (400, "请选择视频库")
