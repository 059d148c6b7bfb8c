"""Tag groups, tags and video tags through the real server, as a signed-in
user whose libraries and videos are written straight into library.db."""

import threading

from conftest import library_db as _db, session_user_id as _user_id


def _add_library(server, root, user_id, created_at="2024-01-01T00:00:00Z"):
    with _db(server) as conn:
        conn.execute("INSERT INTO libraries (root_path, user_id, created_at, updated_at) VALUES (?, ?, ?, ?)",
                     (root, user_id, created_at, created_at))


def _add_video(server, root, code):
    with _db(server) as conn:
        conn.execute(
            "INSERT INTO videos (stable_id, unique_code, file_name, current_path, library_path, file_size, "
            "file_created_at, mod_time, duration_seconds, thumbnail_dir, created_at, updated_at, last_seen_at) "
            "VALUES (?, ?, 'v.mp4', ?, ?, 100, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 10, 'd', "
            "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
            (code.lower().ljust(64, "0"), code, f"{root}/{code}.mp4", root))


def _state(client, root):
    r = client.get(f"/api/tags/state?libraryPath={root}")
    assert r.status == 200, r.body
    return r.json()


def test_state_without_libraries_is_empty(client):
    r = client.get("/api/tags/state")
    assert r.status == 200
    assert r.ordered_json() == [("libraries", []), ("tagGroups", [])]


def test_groups_tags_and_video_tags(client, server):
    me = _user_id(client)
    _add_library(server, "/lib/a", me, "2024-02-01T00:00:00Z")
    _add_library(server, "/lib/b", me, "2024-01-01T00:00:00Z")
    _add_library(server, "/lib/theirs", me + 1000)
    _add_video(server, "/lib/a", "VID-00000000000A")
    _add_video(server, "/lib/b", "VID-00000000000B")

    r = client.post("/api/tag-groups", {"path": "/lib/a", "name": " colour "})
    assert (r.status, r.json()) == (201, {"message": "已在当前视频库创建标签分组 colour"})
    group = _state(client, "/lib/a")["tagGroups"][0]
    assert (group["name"], group["sortIndex"], group["tags"]) == ("colour", 1, [])

    r = client.post("/api/tags", {"groupId": group["id"], "name": "red"})
    assert r.status == 201, r.body
    red = r.json()["tag"]
    assert red == {"groupId": group["id"], "id": red["id"], "name": "red", "sortIndex": 1}
    blue = client.post("/api/tags", {"groupId": group["id"], "name": "blue"}).json()["tag"]
    assert blue["sortIndex"] == 2

    # Refusals: another user's group, a blank name, the wrong method, a broken body.
    with _db(server) as conn:
        cur = conn.execute("INSERT INTO tag_groups (library_path, name, sort_index, created_at, updated_at) "
                           "VALUES ('/lib/theirs', 'x', 1, 't', 't')")
        theirs = cur.lastrowid
    r = client.post("/api/tags", {"groupId": theirs, "name": "sneaky"})
    assert (r.status, r.json()) == (400, {"error": "没有找到对应的标签分组"})
    r = client.post("/api/tags", {"groupId": group["id"], "name": "  "})
    assert (r.status, r.json()) == (400, {"error": "请先输入标签名称"})
    r = client.get("/api/tag-groups")
    assert r.status == 405 and r.header("Allow") == "POST"
    r = client.request("POST", "/api/tag-groups", body=b"{", headers={"Content-Type": "application/json"})
    assert r.status == 400 and r.json()["error"].startswith("invalid JSON: ")

    # One tag per group on a video; a tag of another library is refused.
    assert client.post("/api/video-tags", {"videoCode": "VID-00000000000A", "tagId": red["id"]}).status == 200
    assert client.post("/api/video-tags", {"videoCode": "VID-00000000000A", "tagId": blue["id"]}).status == 200
    with _db(server) as conn:
        assert conn.execute("SELECT tag_id FROM video_tags").fetchall() == [(blue["id"],)]
    r = client.post("/api/video-tags", {"videoCode": "VID-00000000000B", "tagId": red["id"]})
    assert (r.status, r.json()) == (400, {"error": f"tag {red['id']} does not belong to video library /lib/b"})

    # Reorder, copy, delete.
    r = client.post("/api/tags/reorder", {"groupId": group["id"], "tagIds": [blue["id"], red["id"]]})
    assert r.status == 200, r.body
    assert [t["name"] for t in _state(client, "/lib/a")["tagGroups"][0]["tags"]] == ["blue", "red"]
    r = client.post("/api/tag-groups/copy", {"groupId": group["id"], "targetPath": "/lib/a"})
    assert (r.status, r.json()) == (400, {"error": f"tag group {group['id']} already belongs to library /lib/a"})
    r = client.post("/api/tag-groups/copy", {"groupId": group["id"], "targetPath": "/lib/b"})
    assert (r.status, r.json()) == (200, {"message": "已将标签分组 colour 复制到目标视频库"})
    copied = _state(client, "/lib/b")["tagGroups"]
    assert [(g["name"], [(t["name"], t["sortIndex"]) for t in g["tags"]]) for g in copied] == \
        [("colour", [("blue", 1), ("red", 2)])]
    # The library page and the video detail carry the library's groups.
    page = client.get("/api/library?libraryPath=/lib/b").json()
    assert page["tagGroups"] == copied
    detail = client.get("/api/videos/detail?code=VID-00000000000B").json()
    assert detail["visibleTagGroups"] == copied
    r = client.post("/api/tag-groups/delete", {"groupId": group["id"]})
    assert (r.status, r.json()) == (200, {"message": "已删除标签分组 colour"})
    assert _state(client, "/lib/a")["tagGroups"] == []
    with _db(server) as conn:
        assert conn.execute("SELECT COUNT(*) FROM video_tags").fetchone() == (0,)


def test_concurrent_creates_and_reorders_keep_indexes_dense(client, server):
    _add_library(server, "/lib/busy", _user_id(client))
    errors = []

    def create(i):
        r = client.post("/api/tag-groups", {"path": "/lib/busy", "name": f"group-{i}"})
        if r.status != 201:
            errors.append(r.body)

    def reorder():
        ids = [g["id"] for g in _state(client, "/lib/busy")["tagGroups"]]
        if not ids:
            return
        r = client.post("/api/tag-groups/reorder", {"path": "/lib/busy", "groupIds": ids[::-1]})
        # A create landing between the read and the reorder makes the list stale.
        if r.status != 200 and r.json()["error"] != "tag group reorder mismatch for /lib/busy":
            errors.append(r.body)

    threads = [threading.Thread(target=create if i % 4 else reorder, args=(i,) if i % 4 else ()) for i in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    groups = _state(client, "/lib/busy")["tagGroups"]
    assert sorted(g["sortIndex"] for g in groups) == list(range(1, len(groups) + 1))
    assert len(groups) == 37
