"""Remote access and desktop update, black-box: the real selvane links itself
to a real selvane-center through the tunnel, the center relays requests into
it, and a release the center offers is downloaded, checked and applied."""

import hashlib
import io
import json
import os
import shutil
import tarfile
import time

import pytest

from conftest import STARTUP_LIMIT, Center, SelvaneEnv, bin_dir

TOKEN = "5f" * 32


def wait_for(fn, what):
    """Polls fn until it returns a true value; the limit only guards a hang."""
    deadline = time.monotonic() + STARTUP_LIMIT
    while time.monotonic() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def center_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("SELVANE_")}
    env["SELVANE_TUNNEL_BEARER_TOKEN"] = TOKEN
    return env


def test_requests_relayed_through_the_tunnel_pass_authentication(tmp_path):
    center = Center(tmp_path / "center-data", env=center_env())
    env = SelvaneEnv(tmp_path / "node", center.base)
    env.env["SELVANE_TUNNEL_BEARER_TOKEN"] = TOKEN
    try:
        srv = env.start()
        node = (env.data_dir / "center-node-id.txt").read_text().strip()

        def heartbeat():
            nodes = center.request("GET", "/api/edges/nodes",
                                   headers={"Authorization": f"Bearer {TOKEN}"}).json()["nodes"]
            return nodes.get(node) or None
        hb = wait_for(heartbeat, "the node's first heartbeat")
        assert hb["nodeId"] == node
        assert hb["localUrl"] == f"http://127.0.0.1:{srv.port}"
        assert "lanIp" not in hb or hb["entryUrl"] == f"http://{hb['lanIp']}:{srv.port}"

        assert center.request("GET", "/api/edges/nodes").status == 403  # the list needs the credential

        relay = f"/api/edges/relay/{node}"
        assert center.request("GET", relay + "/healthz").status == 200
        assert center.request("GET", relay + "/api/settings/state").status == 401

        user = "tunnel" + os.urandom(4).hex()
        r = center.request("POST", "/api/center/register",
                           {"username": user, "password": "secret-pass", "passwordConfirm": "secret-pass"})
        assert r.status == 200, r.body
        r = center.request("POST", "/api/server/login", {"username": user, "password": "secret-pass"})
        assert r.status == 200, r.body
        session = {"X-Selvane-Server-Session": r.json()["sessionToken"]}
        assert center.request("GET", relay + "/api/settings/state", headers=session).status == 200

        # Pages relayed through the center post with the center's origin; another site's is refused.
        creds = {"username": user, "password": "secret-pass"}
        assert center.request("POST", relay + "/api/login", creds, headers={"Origin": center.base}).status == 200
        assert center.request("POST", relay + "/api/login", creds,
                              headers={"Origin": "http://evil.example"}).status == 403

        # A large reply streams through the tunnel unchanged.
        big = os.urandom(1 << 20) * 100
        (env.data_dir / "thumbnails" / "big.bin").write_bytes(big)
        r = center.request("GET", relay + "/thumbnails/big.bin", headers=session, timeout=120)
        assert r.status == 200
        assert hashlib.sha256(r.body).hexdigest() == hashlib.sha256(big).hexdigest()

        assert srv.stop() == 0
        wait_for(lambda: heartbeat() is None, "the node to leave the center")
    finally:
        env.cleanup()
        center.stop()


def tar_gz(files):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def test_update_is_downloaded_applied_and_the_new_executable_runs_with_the_old_arguments(tmp_path):
    marker = tmp_path / "new-version-args.txt"
    new_exe = f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{marker}'\n".encode()
    archive = tar_gz({"selvane-1.11.0/selvane": new_exe})
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    (downloads / "selvane-linux-x64.tar.gz").write_bytes(archive)
    release = {"latest": {"version": "1.11.0", "releasedAt": "2026-12-01", "desktopDownloads": [{
        "platform": "linux-x64", "filename": "selvane-linux-x64.tar.gz",
        "url": "/downloads/selvane-linux-x64.tar.gz", "sha256": hashlib.sha256(archive).hexdigest()}]}}
    release_file = tmp_path / "latest.json"
    release_file.write_text(json.dumps(release))

    center = Center(tmp_path / "center-data",
                    extra_args=["-latest-release", str(release_file), "-downloads", str(downloads)])
    app_dir = tmp_path / "app"
    app_dir.mkdir()
    exe = app_dir / "selvane"
    shutil.copy2(bin_dir() / "selvane", exe)
    original = exe.read_bytes()
    env = SelvaneEnv(tmp_path / "node", center.base)
    try:
        srv = env.start(binary=exe)
        from conftest import Client
        client = Client(srv).login()

        state = client.get("/api/desktop-update/state").json()
        assert state["status"] == "available" and state["latestVersion"] == "1.11.0", state
        first = client.post("/api/desktop-update/download")
        assert first.status == 200 and first.json()["status"] == "downloading", first.body
        assert client.post("/api/desktop-update/download").status == 200

        def settled():
            s = client.get("/api/desktop-update/state").json()
            return s if s["status"] != "downloading" else None
        state = wait_for(settled, "the download to end")
        assert state["status"] == "downloaded", state
        assert state["readyVersion"] == "1.11.0"

        applied = client.post("/api/desktop-update/apply")
        assert applied.status == 200 and applied.json()["status"] == "applying", applied.body
        srv.proc.wait(timeout=STARTUP_LIMIT)
        assert srv.proc.returncode == 0

        args = wait_for(lambda: marker.exists() and marker.read_text(), "the new executable to start")
        assert args.split("\n")[:-1] == env.listen_args(srv.port)
        assert exe.read_bytes() == new_exe
        assert (app_dir / "selvane.bak").read_bytes() == original
    finally:
        env.cleanup()
        center.stop()
