"""Harness for black-box tests: starts the real selvane binary from
$SELVANE_BIN_DIR on a free loopback port, with its own data directory, HOME
and XDG_CONFIG_HOME, and a stub `xdg-open` first on PATH that records the
address it was asked to open.

Fixtures:
  selvane_env   -> SelvaneEnv: paths and environment for one test
  server        -> Server: a running instance (no browser), stopped with SIGTERM
  client        -> Client: HTTP calls against `server` as a freshly registered,
                   logged-in user (client.username, client.password)
  anon_client   -> Client: the same without a session
  center        -> Center: the local account service (selvane-center), one per
                   test session; every server started here points at it
Helpers on SelvaneEnv: run() for one-shot starts, start() for more servers.
"""

import contextlib
import http.client
import json
import os
import signal
import socket
import sqlite3
import subprocess
import time
import uuid
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
STARTUP_LIMIT = 60  # seconds; a hang guard, not a measurement


def bin_dir():
    return Path(os.environ.get("SELVANE_BIN_DIR") or REPO / "build")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) as received
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)

    def ordered_json(self):
        return json.loads(self.body, object_pairs_hook=lambda pairs: pairs)


def http_request(port, method, path, body=None, headers=None, timeout=30):
    """One request straight to 127.0.0.1 (never through a proxy)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = body
        hdrs = dict(headers or {})
        if isinstance(body, (dict, list)):
            data = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        conn.request(method, path, body=data, headers=hdrs)
        r = conn.getresponse()
        return Response(r.status, r.getheaders(), r.read())
    finally:
        conn.close()


class Server:
    def __init__(self, env, proc, port, stderr_path):
        self.env = env
        self.proc = proc
        self.port = port
        self.stderr_path = stderr_path

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def output(self):
        return self.stderr_path.read_text(errors="replace")

    def request(self, method, path, **kw):
        return http_request(self.port, method, path, **kw)

    def wait_healthz(self):
        """Waits for /healthz, which answers as soon as the port is served."""
        deadline = time.monotonic() + STARTUP_LIMIT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"selvane exited with {self.proc.returncode}:\n{self.output()}")
            try:
                if self.request("GET", "/healthz", timeout=2).status == 200:
                    return self
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError("selvane did not answer /healthz:\n" + self.output())

    def wait_ready(self):
        """Waits until start-up is over: other requests wait for it."""
        self.wait_healthz()
        try:
            self.request("GET", "/api/info", timeout=STARTUP_LIMIT)
        except OSError as e:
            raise AssertionError(f"selvane did not finish starting ({e}):\n{self.output()}")
        return self

    def stop(self, sig=signal.SIGTERM, timeout=STARTUP_LIMIT):
        """Sends the signal and returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("selvane did not stop:\n" + self.output())
        return self.proc.returncode


class SelvaneEnv:
    def __init__(self, root: Path, center_base=""):
        self.root = root
        self.home = root / "home"
        self.xdg = root / "xdg"
        self.data_dir = root / "data"
        self.stub_bin = root / "stub-bin"
        self.opened_file = root / "opened.txt"
        for d in (self.home, self.xdg, self.stub_bin):
            d.mkdir(parents=True, exist_ok=True)
        opener = self.stub_bin / "xdg-open"
        opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_file}"\n')
        opener.chmod(0o755)
        env = {k: v for k, v in os.environ.items() if not k.startswith("SELVANE_")}
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(k, None)
        env.update({
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.xdg),
            "SELVANE_DATA_DIR": str(self.data_dir),
            "PATH": f"{self.stub_bin}:{os.environ.get('PATH', '/usr/bin:/bin')}",
        })
        if center_base:
            env["SELVANE_CENTER_BASE_URL"] = center_base
        self.env = env
        self._servers = []

    @property
    def binary(self):
        return str(bin_dir() / "selvane")

    def opened(self):
        """Addresses the stub opener was asked to open, waiting briefly for the first."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.opened_file.exists() and self.opened_file.read_text().strip():
                return self.opened_file.read_text().split()
            time.sleep(0.05)
        return []

    def listen_args(self, port, open_browser=False):
        args = ["-host", "127.0.0.1", "-port", str(port)]
        if not open_browser:
            args.append("-no-auto-open-browser")
        return args

    def run(self, args, env=None, timeout=STARTUP_LIMIT):
        """Runs selvane to its end; returns CompletedProcess with text output."""
        return subprocess.run([self.binary, *args], env=env or self.env, capture_output=True, text=True,
                              timeout=timeout)

    def start(self, args=None, port=None, open_browser=False, env=None, wait=True, binary=None, preexec_fn=None):
        port = port or free_port()
        stderr_path = self.root / f"stderr-{port}-{len(self._servers)}.txt"
        with open(stderr_path, "wb") as err:
            proc = subprocess.Popen([str(binary or self.binary), *self.listen_args(port, open_browser), *(args or [])],
                                    env=env or self.env, stdout=subprocess.DEVNULL, stderr=err,
                                    preexec_fn=preexec_fn)
        srv = Server(self, proc, port, stderr_path)
        self._servers.append(srv)
        return srv.wait_ready() if wait else srv

    def cleanup(self):
        for srv in self._servers:
            if srv.proc.poll() is None:
                srv.proc.kill()
                srv.proc.wait()


class Client:
    """HTTP calls against one server. Requests that need a session get it here."""

    def __init__(self, server: Server):
        self.server = server
        self.headers = {}  # the session cookie, once logged in
        self.username = None
        self.password = None

    def login(self, username=None, password="secret-pass"):
        """Logs in (registering a new unique user when no name is given)."""
        if username is None:
            username = "e2e" + uuid.uuid4().hex[:12]
            r = self.post("/api/register", {"username": username, "password": password,
                                            "passwordConfirm": password})
            assert r.status == 200, r.body
        r = self.post("/api/login", {"username": username, "password": password})
        assert r.status == 200, r.body
        self.headers["Cookie"] = f"selvane_session_{self.server.port}={r.json()['sessionToken']}"
        self.username, self.password = username, password
        return self

    def require_session(self):
        """Logs in unless the client already has a session."""
        if "Cookie" not in self.headers:
            self.login()
        return self

    def request(self, method, path, body=None, headers=None, timeout=30):
        h = dict(self.headers)
        h.update(headers or {})
        return self.server.request(method, path, body=body, headers=h, timeout=timeout)

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body=body, **kw)


class Center:
    """The local account service on a free loopback port."""

    def __init__(self, data_dir: Path, extra_args=(), env=None, preexec_fn=None):
        self.data_dir = data_dir
        self.port = free_port()
        self.log_path = data_dir.parent / "center-stderr.txt"
        with open(self.log_path, "wb") as err:
            self.proc = subprocess.Popen([str(bin_dir() / "selvane-center"), "-host", "127.0.0.1",
                                          "-port", str(self.port), "-data", str(data_dir), *extra_args],
                                         stdout=subprocess.DEVNULL, stderr=err, env=env, preexec_fn=preexec_fn)
        deadline = time.monotonic() + STARTUP_LIMIT
        while True:
            if self.proc.poll() is not None:
                raise AssertionError("selvane-center exited:\n" + self.log_path.read_text(errors="replace"))
            try:
                if self.request("GET", "/api/version/latest", timeout=2).status == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("selvane-center did not answer")
            time.sleep(0.05)

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def request(self, method, path, body=None, headers=None, timeout=30):
        return http_request(self.port, method, path, body=body, headers=headers, timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=STARTUP_LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def session_user_id(client):
    """The user id of a signed-in client."""
    r = client.get("/api/session")
    assert r.status == 200, r.body
    return r.json()["userId"]


@contextlib.contextmanager
def library_db(server):
    """A connection to the server's library.db that commits on leaving."""
    conn = sqlite3.connect(server.env.data_dir / "library.db", timeout=30)
    try:
        conn.execute("PRAGMA foreign_keys = ON")
        with conn:
            yield conn
    finally:
        conn.close()


@pytest.fixture(scope="session")
def center(tmp_path_factory):
    # A missing binary fails the suite: skipping would let `make test` pass untested.
    if not (bin_dir() / "selvane-center").exists():
        pytest.fail(f"no selvane-center binary in {bin_dir()} (set SELVANE_BIN_DIR)", pytrace=False)
    c = Center(tmp_path_factory.mktemp("center") / "data")
    yield c
    c.stop()


@pytest.fixture
def selvane_env(tmp_path, center):
    if not Path(SelvaneEnv(tmp_path).binary).exists():
        pytest.fail(f"no selvane binary in {bin_dir()} (set SELVANE_BIN_DIR)", pytrace=False)
    env = SelvaneEnv(tmp_path, center.base)
    yield env
    env.cleanup()


@pytest.fixture
def server(selvane_env):
    srv = selvane_env.start()
    yield srv
    srv.stop()


@pytest.fixture
def client(server):
    return Client(server).login()


@pytest.fixture
def anon_client(server):
    return Client(server)
