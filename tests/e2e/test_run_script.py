"""scripts/run.sh: the local account service and the server together."""

import os
import signal
import socket
import subprocess
import time
import uuid

import pytest

from conftest import REPO, STARTUP_LIMIT, SelvaneEnv, bin_dir, free_port, http_request


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


@pytest.fixture
def run_env(tmp_path):
    for name in ("selvane", "selvane-center"):
        if not (bin_dir() / name).exists():
            pytest.skip(f"no {name} binary in {bin_dir()} (set SELVANE_BIN_DIR)")
    env = SelvaneEnv(tmp_path).env  # temp data dir, HOME, stub xdg-open first on PATH
    env["SELVANE_PORT"] = str(free_port())
    env["SELVANE_CENTER_PORT"] = str(free_port())
    return env


def start_script(env, tmp_path):
    err = open(tmp_path / "run-stderr.txt", "wb")
    # Its own process group, so every process it started can be found again.
    proc = subprocess.Popen(["bash", str(REPO / "scripts" / "run.sh"), str(bin_dir()), "-host", "127.0.0.1"],
                            env=env, stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
    err.close()
    return proc


def test_run_script_serves_accounts_and_stops_both(run_env, tmp_path):
    proc = start_script(run_env, tmp_path)
    port = int(run_env["SELVANE_PORT"])
    try:
        deadline = time.monotonic() + STARTUP_LIMIT
        while True:
            assert proc.poll() is None, (tmp_path / "run-stderr.txt").read_text(errors="replace")
            try:
                if http_request(port, "GET", "/healthz", timeout=2).status == 200:
                    break
            except OSError:
                pass
            assert time.monotonic() < deadline, "server did not answer"
            time.sleep(0.05)

        name = "run" + uuid.uuid4().hex[:10]
        creds = {"username": name, "password": "secret-pass"}
        reg = http_request(port, "POST", "/api/register", dict(creds, passwordConfirm="secret-pass"))
        assert reg.status == 200, reg.body
        login = http_request(port, "POST", "/api/login", creds)
        assert login.status == 200, login.body
        cookie = f"selvane_session_{port}={login.json()['sessionToken']}"
        assert http_request(port, "GET", "/api/info", headers={"Cookie": cookie}).status == 200

        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=STARTUP_LIMIT)
        deadline = time.monotonic() + STARTUP_LIMIT
        while group_alive(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not group_alive(proc.pid), "a process started by run.sh is still running"
    finally:
        if group_alive(proc.pid):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def test_run_script_refuses_a_busy_center_port(run_env, tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as other:
        other.bind(("127.0.0.1", 0))
        other.listen()
        run_env["SELVANE_CENTER_PORT"] = str(other.getsockname()[1])
        proc = start_script(run_env, tmp_path)
        try:
            code = proc.wait(timeout=STARTUP_LIMIT)
        finally:
            if group_alive(proc.pid):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert code != 0
    assert "already in use" in (tmp_path / "run-stderr.txt").read_text(errors="replace")
    with pytest.raises(OSError):
        http_request(int(run_env["SELVANE_PORT"]), "GET", "/healthz", timeout=2)
