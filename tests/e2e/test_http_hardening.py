"""The HTTP layer of both executables under hostile clients: oversized header
fields, bad framing, peers that stall, many idle connections, bodies sent
before authentication. Raw sockets, so that the bytes on the wire are
exactly the ones a hostile client would send."""

import os
import resource
import socket
import time

import pytest

from conftest import STARTUP_LIMIT, Center, Client, SelvaneEnv, free_port, http_request

STALL_SECONDS = "1"  # the no-progress limit, made short for these tests
HANG_GUARD = 30      # seconds; well below the built-in 60 s limit, so a missing limit fails


class Target:
    def __init__(self, name, port, pid, ok_path, public_post):
        self.name = name
        self.port = port
        self.pid = pid
        self.ok_path = ok_path          # a GET answered 200 without a session
        self.public_post = public_post  # a POST route that reads a JSON body without a session

    def still_serving(self):
        return http_request(self.port, "GET", self.ok_path, timeout=HANG_GUARD).status == 200


def center_env(extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("SELVANE_") and "proxy" not in k.lower()}
    env.update(extra)
    return env


@pytest.fixture(params=["selvane", "selvane-center"])
def start_target(request, selvane_env, tmp_path):
    """Starts the executable under test with extra environment and a pre-exec hook."""
    centers = []

    def start(extra_env=None, preexec_fn=None):
        extra = dict(extra_env or {})
        if request.param == "selvane":
            env = dict(selvane_env.env)
            env.update(extra)
            srv = selvane_env.start(env=env, preexec_fn=preexec_fn)
            return Target("selvane", srv.port, srv.proc.pid, "/healthz", "/api/login")
        root = tmp_path / f"center{len(centers)}"
        root.mkdir()
        c = Center(root / "data", env=center_env(extra), preexec_fn=preexec_fn)
        centers.append(c)
        return Target("selvane-center", c.port, c.proc.pid, "/api/version/latest", "/api/server/login")

    yield start
    for c in centers:
        c.stop()


def connect(port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(HANG_GUARD)
    s.connect(("127.0.0.1", port))
    return s


def read_to_close(s):
    """Everything the server sends until it closes the connection."""
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
    except ConnectionResetError:
        return out


def status_of(reply):
    assert reply.startswith(b"HTTP/1.1 "), reply[:200]
    return int(reply[9:12])


def exchange(port, data):
    """Sends one raw request and reads until the server closes."""
    with connect(port) as s:
        s.sendall(data)
        return read_to_close(s)


def request_head(method, path, headers=(), close=True):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1"] + [f"{k}: {v}" for k, v in headers]
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


BIG = 70_000


@pytest.mark.parametrize("headers", [
    [("X-Filler", "v" * BIG)],
    [("X" * BIG, "v")],
    [("Cookie", "a=" + "c" * BIG)],
    [("Range", "bytes=" + "0-1," * (BIG // 4))],
], ids=["value", "name", "cookie", "range"])
def test_oversized_header_field_answers_431_and_serving_goes_on(start_target, headers):
    target = start_target()
    reply = exchange(target.port, request_head("GET", target.ok_path, headers))
    assert status_of(reply) == 431
    assert target.still_serving()


def test_oversized_chunked_trailer_answers_431_and_serving_goes_on(start_target):
    target = start_target()
    head = request_head("POST", target.public_post, [("Content-Type", "application/json"),
                                                      ("Transfer-Encoding", "chunked")])
    body = b"2\r\n{}\r\n0\r\nX-Trailer: " + b"t" * BIG + b"\r\n\r\n"
    assert status_of(exchange(target.port, head + body)) == 431
    assert target.still_serving()


def test_nul_in_the_path_is_refused(start_target):
    target = start_target()
    for path in (target.ok_path + "%00", "/%00/etc/passwd"):
        assert status_of(exchange(target.port, request_head("GET", path))) == 400, path
    assert target.still_serving()


def test_final_transfer_coding_other_than_chunked_answers_400_and_closes(start_target):
    target = start_target()
    head = request_head("POST", target.public_post, [("Transfer-Encoding", "gzip")], close=False)
    with connect(target.port) as s:
        s.sendall(head)
        reply = read_to_close(s)  # the connection ends after the answer
    assert status_of(reply) == 400
    assert reply.count(b"HTTP/1.1 ") == 1
    assert target.still_serving()


def test_peer_that_promises_a_body_and_stalls_is_released(start_target):
    target = start_target({"SELVANE_HTTP_STALL_SECONDS": STALL_SECONDS})
    head = request_head("POST", target.public_post, [("Content-Type", "application/json"),
                                                      ("Content-Length", "100"), ("Expect", "100-continue")],
                        close=False)
    with connect(target.port) as s:
        s.sendall(head)
        reply = read_to_close(s)  # never sends the body: the server must end the connection
    assert reply.startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
    assert target.still_serving()


def test_idle_kept_alive_clients_use_one_descriptor_each_under_a_1024_limit(start_target):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < 2048:
        pytest.skip(f"hard descriptor limit {hard} leaves no room")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # this test process holds 700 sockets too

    def low_soft_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))

    target = start_target(preexec_fn=low_soft_limit)
    limits = open(f"/proc/{target.pid}/limits").read()
    line = next(l for l in limits.splitlines() if l.startswith("Max open files"))
    soft = line.split()[3]
    assert soft == (str(hard) if hard != resource.RLIM_INFINITY else "unlimited"), line

    fd_dir = f"/proc/{target.pid}/fd"
    before = len(os.listdir(fd_dir))
    clients = []
    try:
        for _ in range(700):
            s = connect(target.port)
            s.sendall(request_head("GET", target.ok_path, close=False))
            reply = b""
            while b"\r\n\r\n" not in reply:
                chunk = s.recv(65536)
                assert chunk, "connection closed"
                reply += chunk
            assert status_of(reply) == 200
            clients.append(s)
        held = len(os.listdir(fd_dir)) - before
        assert held <= 700 + 20, f"{held} descriptors for 700 idle connections"
        assert target.still_serving()
    finally:
        for s in clients:
            s.close()


# Only selvane: these need its session check or its files.

@pytest.fixture
def stalling_server(selvane_env):
    env = dict(selvane_env.env)
    env["SELVANE_HTTP_STALL_SECONDS"] = STALL_SECONDS
    return selvane_env.start(env=env)


def test_body_of_a_request_without_session_is_not_read_ahead(stalling_server):
    head = request_head("POST", "/api/settings/state", [("Content-Type", "application/json"),
                                                         ("Content-Length", str(1 << 20))])
    with connect(stalling_server.port) as s:
        s.sendall(head)  # and never the body: the server answers without waiting for it
        reply = read_to_close(s)
    assert status_of(reply) == 401
    assert b"\r\nConnection: close\r\n" in reply


def test_long_target_needing_the_clean_up_redirect_answers_414(stalling_server):
    client = Client(stalling_server).login()
    long_tail = "a" * 66_000
    cases = [
        ("/api//" + long_tail, client.headers),  # the router's clean-path redirect
        ("/x//" + long_tail, {}),                # the login redirect that carries the path
    ]
    for path, headers in cases:
        reply = exchange(stalling_server.port, request_head("GET", path, headers.items()))
        assert status_of(reply) == 414, path[:10]
    assert stalling_server.request("GET", "/healthz").status == 200


def thumbnail(server, name, size):
    folder = server.env.data_dir / "thumbnails"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(os.urandom(1024) * (size // 1024))


def body_bytes(reply):
    return len(reply) - reply.index(b"\r\n\r\n") - 4


def test_reader_that_stops_reading_is_released_and_a_slow_one_is_not(stalling_server):
    client = Client(stalling_server).login()
    size = 8 << 20
    thumbnail(stalling_server, "big.bin", size)
    head = request_head("GET", "/thumbnails/big.bin", client.headers.items(), close=False)

    with connect(stalling_server.port, rcvbuf=4096) as s:
        s.sendall(head + head)  # pipelined, and no reply read for a while
        time.sleep(float(STALL_SECONDS) * 3)
        reply = read_to_close(s)
    assert status_of(reply) == 200
    assert body_bytes(reply) < size

    with connect(stalling_server.port, rcvbuf=65536) as s:
        s.sendall(request_head("GET", "/thumbnails/big.bin", client.headers.items()))
        reply = b""
        while True:  # slower than the server could send, but never still for the limit
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
            time.sleep(0.05)
    assert status_of(reply) == 200
    assert body_bytes(reply) == size
