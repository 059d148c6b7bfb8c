"""The process from outside: command line, launch, identity, shutdown."""

import errno
import hashlib
import http.server
import os
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

from conftest import STARTUP_LIMIT, Client, Server, free_port

INFO_KEYS = ["hostname", "bindHost", "port", "lanIp", "startedAt", "dataDir", "centerNodeId"]


def test_autostart_status_answers_and_touches_nothing(selvane_env):
    r = selvane_env.run(["-autostart-status"])
    assert r.returncode == 0, r.stderr
    assert "autostart supported=false enabled=false" in r.stderr
    assert "Login autostart is currently implemented for Linux desktop builds only." in r.stderr
    assert not selvane_env.data_dir.exists()
    assert not (selvane_env.xdg / "selvane").exists()


def test_two_autostart_flags_are_fatal(selvane_env):
    r = selvane_env.run(["--autostart-enable", "-autostart-disable=true"])
    assert r.returncode == 1
    assert "autostart action failed: autostart flags are mutually exclusive" in r.stderr
    assert not selvane_env.data_dir.exists()


def test_unknown_flag_and_help(selvane_env):
    bad = selvane_env.run(["-bogus"])
    assert bad.returncode == 2
    assert "flag provided but not defined: -bogus" in bad.stderr
    assert "-port int" in bad.stderr
    helped = selvane_env.run(["-h"])
    assert helped.returncode == 0
    assert "host to bind" in helped.stderr + helped.stdout
    assert not selvane_env.data_dir.exists()


def test_healthz_any_method(server):
    for method in ("GET", "POST"):
        r = server.request(method, "/healthz")
        assert r.status == 200
        assert r.body == b'{"status":"ok"}\n'
        assert r.header("Content-Type") == "application/json; charset=utf-8"


def test_info_identity(client, server):
    r = client.require_session().get("/api/info")
    assert r.status == 200, r.body
    pairs = r.ordered_json()
    assert [k for k, _ in pairs] == INFO_KEYS
    info = dict(pairs)
    assert info["port"] == server.port
    assert info["bindHost"] == "127.0.0.1"
    assert info["startedAt"].endswith("Z")
    assert info["dataDir"] == str(server.env.data_dir)
    node_file = server.env.data_dir / "center-node-id.txt"
    assert info["centerNodeId"] == node_file.read_text().strip()
    assert (server.env.data_dir / "thumbnails").is_dir()


def test_wrong_method_answers_405(client):
    r = client.require_session().request("POST", "/api/ffmpeg-runtime/state")
    assert r.status == 405
    assert r.header("Allow") == "GET"
    assert r.json() == {"error": "method not allowed"}


def test_start_logs_and_opens_browser(selvane_env):
    srv = selvane_env.start(open_browser=True)
    opened = selvane_env.opened()
    assert len(opened) == 1
    assert opened[0].startswith("http://") and opened[0].endswith(f":{srv.port}")
    assert srv.stop() == 0
    out = srv.output()
    assert f"selvane desktop app listening on http://127.0.0.1:{srv.port}" in out
    assert "desktop log file: " in out
    assert "system tray is not enabled in this build (" in out


def test_hidden_start_opens_nothing(selvane_env):
    srv = selvane_env.start(args=["-from-autostart", "-disable-tray"], open_browser=True)
    assert srv.stop() == 0
    assert "startup requested in hidden mode" in srv.output()
    assert "system tray is not enabled" not in srv.output()
    assert not selvane_env.opened_file.exists()


def test_second_start_opens_running_instance(selvane_env, server, tmp_path):
    second_data = tmp_path / "second-data"
    env = dict(selvane_env.env, SELVANE_DATA_DIR=str(second_data))
    r = selvane_env.run(selvane_env.listen_args(server.port, open_browser=True), env=env)
    assert r.returncode == 0, r.stderr
    opened = selvane_env.opened()
    assert opened and opened[0].endswith(f":{server.port}")
    # The second process built nothing of its own.
    for name in ("library.db", "center-node-id.txt", "thumbnails", "ffmpeg-tools", "python-runtimes"):
        assert not (second_data / name).exists(), name
    assert server.request("GET", "/healthz").status == 200


def snapshot(data_dir):
    """The database's size, time and digest, and the runtime and FFmpeg trees."""
    state = {}
    db = data_dir / "library.db"
    if db.exists():
        st = db.stat()
        state["library.db"] = (st.st_size, st.st_mtime_ns, hashlib.sha256(db.read_bytes()).hexdigest())
    for name in ("python-runtimes", "ffmpeg-tools"):
        root = data_dir / name
        for p in sorted(root.rglob("*")) if root.exists() else []:
            st = p.lstat()
            state[str(p.relative_to(data_dir))] = (st.st_size, st.st_mtime_ns)
    return state


def test_second_start_sharing_the_data_directory(selvane_env, server):
    before = snapshot(selvane_env.data_dir)
    assert "library.db" in before
    r = selvane_env.run(selvane_env.listen_args(server.port, open_browser=True))
    assert r.returncode == 0, r.stderr
    opened = selvane_env.opened()
    assert opened and opened[0].endswith(f":{server.port}")
    assert snapshot(selvane_env.data_dir) == before
    assert "ffmpeg" not in r.stderr
    assert server.request("GET", "/healthz").status == 200


class SlowStart:
    """An installation whose bundled runtime copy waits on a named pipe (the
    copy reads it to its end) until release() is called."""

    def __init__(self, root, binary):
        runtime = root / "python-runtimes" / "shared-runtime"
        (runtime / "venv" / "bin").mkdir(parents=True)
        (runtime / "venv" / "bin" / "python").write_text("#!/bin/sh\n")
        (runtime / "manifest.txt").write_text("e2e runtime\n")
        self.pipe = runtime / "zz-hold"
        os.mkfifo(self.pipe)
        self.binary = root / "selvane"
        try:
            os.link(binary, self.binary)
        except OSError:
            shutil.copy2(binary, self.binary)

    def release(self):
        deadline = time.monotonic() + STARTUP_LIMIT
        while True:
            try:
                os.close(os.open(self.pipe, os.O_WRONLY | os.O_NONBLOCK))
                return
            except OSError as e:
                if e.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)  # the copy has not opened it yet


@pytest.fixture
def slow_start(selvane_env, tmp_path):
    return SlowStart(tmp_path / "install", selvane_env.binary)


def test_second_start_during_first_start(selvane_env, slow_start, tmp_path):
    first = selvane_env.start(binary=slow_start.binary, wait=False).wait_healthz()
    env = dict(selvane_env.env, SELVANE_DATA_DIR=str(tmp_path / "second-data"))
    r = selvane_env.run(selvane_env.listen_args(first.port, open_browser=True), env=env)
    assert r.returncode == 0, r.stderr
    opened = selvane_env.opened()
    assert opened and opened[0].endswith(f":{first.port}")
    assert not (tmp_path / "second-data" / "library.db").exists()
    assert not (selvane_env.data_dir / "library.db").exists()  # the first one is still copying
    slow_start.release()
    first.wait_ready()
    assert (selvane_env.data_dir / "python-runtimes" / "shared-runtime.active").exists()
    assert first.stop() == 0


def test_signal_during_runtime_copy_ends_the_process(selvane_env, slow_start):
    srv = selvane_env.start(binary=slow_start.binary, wait=False).wait_healthz()
    srv.proc.send_signal(signal.SIGTERM)
    assert srv.proc.wait(timeout=STARTUP_LIMIT) == -signal.SIGTERM
    # Nothing was activated or built.
    assert not (selvane_env.data_dir / "python-runtimes" / "shared-runtime.active").exists()
    assert not (selvane_env.data_dir / "library.db").exists()


def test_port_held_by_another_program(selvane_env):
    class NotFound(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_error(404)

        def log_message(self, *args):
            pass

    other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotFound)
    port = other.server_address[1]
    t = threading.Thread(target=other.serve_forever, daemon=True)
    t.start()
    try:
        r = selvane_env.run(selvane_env.listen_args(port, open_browser=True))
    finally:
        other.shutdown()
        other.server_close()
    assert r.returncode == 1
    assert (f"failed to start selvane desktop app: 端口 {port} 已被其他程序占用，Selvane 无法启动。"
            "请先退出占用该端口的程序后再重试。") in r.stderr
    assert not selvane_env.opened_file.exists()
    assert not (selvane_env.data_dir / "library.db").exists()


def test_environment_port_out_of_range_fails_at_listen(selvane_env):
    env = dict(selvane_env.env, SELVANE_PORT="70000")
    r = selvane_env.run(["-host", "127.0.0.1", "-no-auto-open-browser"], env=env)
    assert r.returncode == 1
    assert "failed to start selvane desktop app: " in r.stderr
    assert "127.0.0.1:70000" in r.stderr


def test_sigterm_with_request_in_flight(selvane_env):
    srv = selvane_env.start()
    client = Client(srv).require_session()
    big = srv.env.data_dir / "thumbnails" / "big.bin"
    with open(big, "wb") as f:
        f.truncate(256 * 1024 * 1024)
    # A client that asks for a large file and never reads: the reply stays in flight.
    sock = socket.create_connection(("127.0.0.1", srv.port))
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        head = "".join(f"{k}: {v}\r\n" for k, v in client.headers.items())
        sock.sendall(f"GET /thumbnails/big.bin HTTP/1.1\r\nHost: x\r\n{head}\r\n".encode())
        assert sock.recv(1024).startswith(b"HTTP/1.1 200")  # the reply has started
        assert srv.stop() == 0
    finally:
        sock.close()
    assert "shutdown requested by signal" in srv.output()


def test_sigterm_while_idle_ends_cleanly(server):
    assert server.stop() == 0
    out = server.output()
    assert "shutdown requested by signal" in out
    assert "graceful shutdown failed" not in out


def test_log_file_keeps_earlier_runs(selvane_env):
    port = free_port()
    for _ in range(2):
        srv = selvane_env.start(port=port)
        assert srv.stop() == 0
    log = (selvane_env.data_dir / "logs" / "desktop.log").read_text()
    assert log.count(f"selvane desktop app listening on http://127.0.0.1:{port}") == 2
    assert log.count("shutdown requested by signal") == 2


def test_browser_that_cannot_start(selvane_env, tmp_path):
    # No xdg-open anywhere on PATH.
    empty_bin = tmp_path / "empty-bin"
    empty_bin.mkdir()
    env = dict(selvane_env.env, PATH=str(empty_bin))
    srv = selvane_env.start(open_browser=True, env=env)
    assert srv.request("GET", "/healthz").status == 200  # still serving
    r = selvane_env.run(selvane_env.listen_args(srv.port, open_browser=True),
                        env=dict(env, SELVANE_DATA_DIR=str(tmp_path / "second")))
    assert srv.stop() == 0
    assert 'open browser: exec: "xdg-open": executable file not found in $PATH' in srv.output()
    assert r.returncode == 1
    assert ("failed to start selvane desktop app: Selvane 已在运行，已为你打开现有窗口。；并且打开已运行窗口失败: "
            'exec: "xdg-open": executable file not found in $PATH') in r.stderr


@pytest.mark.parametrize("closed", [(2,), (0, 1, 2)])
def test_closed_standard_descriptors_log_each_line_once(selvane_env, tmp_path, closed):
    # With descriptor 2 closed the log file would take its number and get
    # every line a second time as standard error.
    port = free_port()
    proc = subprocess.Popen([selvane_env.binary, *selvane_env.listen_args(port)], env=selvane_env.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=lambda: [os.close(fd) for fd in closed])
    no_output = tmp_path / "no-output.txt"
    no_output.write_text("(standard error closed)")
    srv = Server(selvane_env, proc, port, no_output)
    selvane_env._servers.append(srv)
    srv.wait_ready()
    assert srv.stop() == 0
    lines = (selvane_env.data_dir / "logs" / "desktop.log").read_text().splitlines()
    assert sum(f"selvane desktop app listening on http://127.0.0.1:{port}" in l for l in lines) == 1, lines
    assert sum("shutdown requested by signal" in l for l in lines) == 1, lines
    assert len(lines) == len(set(lines)), lines


def owner_only(path):
    return stat.S_IMODE(path.stat().st_mode) & 0o077 == 0


def test_data_directory_is_the_owners_alone(selvane_env, center):
    old = os.umask(0o022)  # a mask that lets others read: the server must not rely on it
    try:
        srv = selvane_env.start()
    finally:
        os.umask(old)
    Client(srv).login()
    assert srv.stop() == 0
    data = selvane_env.data_dir
    for name, mode in (("", 0o700), ("thumbnails", 0o700), ("logs", 0o700), ("library.db", 0o600),
                       ("logs/desktop.log", 0o600), ("center-node-id.txt", 0o600)):
        assert stat.S_IMODE((data / name).stat().st_mode) == mode, name
    loose = [str(p) for p in [data, *data.rglob("*")] if not p.is_symlink() and not owner_only(p)]
    assert loose == []
    center_loose = [str(p) for p in [center.data_dir, *center.data_dir.rglob("*")] if not owner_only(p)]
    assert center_loose == []
