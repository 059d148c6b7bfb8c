"""The server-side folder browser from outside."""


def test_nul_byte_in_the_path_is_refused(client, tmp_path):
    root = tmp_path / "browse"
    (root / "etc").mkdir(parents=True)
    for path in ("%2Ftmp%00%2Fetc", f"{root}%00/etc", f"{root}/etc%00"):
        r = client.require_session().get(f"/api/directories?path={path}")
        assert r.status == 400, (path, r.body)
        assert r.json() == {"error": "path contains a NUL byte"}


def test_lists_sub_folders(client, tmp_path):
    root = tmp_path / "browse"
    (root / "b").mkdir(parents=True)
    (root / "a").mkdir()
    (root / "file.txt").write_text("x")
    r = client.require_session().get(f"/api/directories?path={root}")
    assert r.status == 200, r.body
    assert [d["name"] for d in r.json()["directories"]] == ["a", "b"]
