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


# Bodies before sign-in: small, read without a thread, under one ceiling.

def read_reply_head(s):
    """Reads until the end of one reply's header lines."""
    out = b""
    while b"\r\n\r\n" not in out:
        chunk = s.recv(65536)
        assert chunk, f"connection closed after {out[:200]!r}"
        out += chunk
    return out


def threads_of(pid):
    for line in open(f"/proc/{pid}/status").read().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise AssertionError("no thread count")


def login_head(length, extra=()):
    return request_head("POST", "/api/login", [("Content-Type", "application/json"),
                                               ("Content-Length", str(length)), *extra], close=False)


@pytest.mark.parametrize("expect", [False, True], ids=["plain", "expect-100"])
def test_public_route_body_over_64_kib_answers_413_unread(stalling_server, expect):
    extra = [("Expect", "100-continue")] if expect else []
    with connect(stalling_server.port) as s:
        s.sendall(login_head(1 << 20, extra))  # and never the body
        reply = read_to_close(s)
    assert status_of(reply) == 413  # no 100 Continue before it: the body is not wanted
    assert stalling_server.request("GET", "/healthz").status == 200


def test_a_peer_dribbling_after_a_closing_answer_is_cut_off(stalling_server):
    # After an answer that ends the connection the server drops unread bytes
    # for a moment in all, not a moment per byte: a byte every 0.3 s must not
    # hold the connection.
    with connect(stalling_server.port) as s:
        s.sendall(b"GET /healthz HTTP/9\r\n\r\n")  # not HTTP/1.x: 400
        assert status_of(read_reply_head(s)) == 400
        # The answer ends with the server's FIN; the connection is gone once
        # a byte sent to it is refused.
        deadline = time.monotonic() + 30  # a hang guard: the server lets go after about 1 s
        closed = False
        while not closed and time.monotonic() < deadline:
            try:
                s.sendall(b"x")
                time.sleep(0.3)
            except (BrokenPipeError, ConnectionResetError):
                closed = True
        assert closed


def test_chunked_public_body_over_64_kib_answers_413(stalling_server):
    head = request_head("POST", "/api/login", [("Content-Type", "application/json"),
                                               ("Transfer-Encoding", "chunked")])
    chunk = b"x" * 70_000
    body = f"{len(chunk):x}\r\n".encode() + chunk + b"\r\n0\r\n\r\n"
    assert status_of(exchange(stalling_server.port, head + body)) == 413


def test_login_within_the_bound_works_with_and_without_100_continue(stalling_server):
    client = Client(stalling_server).login()  # registers a user
    body = ('{"username":"%s","password":"%s"}' % (client.username, client.password)).encode()
    for extra in ([], [("Expect", "100-continue")]):
        with connect(stalling_server.port) as s:
            s.sendall(login_head(len(body), extra))
            if extra:
                assert read_reply_head(s).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(body)
            assert status_of(read_reply_head(s)) == 200


def test_expect_100_is_not_answered_for_a_request_that_may_not_send_its_body(stalling_server):
    head = request_head("POST", "/api/settings/state", [("Content-Type", "application/json"),
                                                         ("Content-Length", "100"), ("Expect", "100-continue")])
    with connect(stalling_server.port) as s:
        s.sendall(head)
        reply = read_to_close(s)
    assert status_of(reply) == 401
    assert b"100 Continue" not in reply


def test_stalled_logins_hold_no_thread_each(stalling_server):
    pid = stalling_server.proc.pid
    before = threads_of(pid)
    clients = []
    try:
        for i in range(300):
            s = connect(stalling_server.port)
            extra = [("Expect", "100-continue")] if i % 2 else []
            s.sendall(login_head(100, extra) + (b"" if extra else b'{"user'))
            clients.append(s)
        for s in clients[1::2]:
            assert read_reply_head(s).startswith(b"HTTP/1.1 100 Continue")
        assert stalling_server.request("GET", "/healthz", timeout=HANG_GUARD).status == 200
        assert threads_of(pid) < before + 50, (before, threads_of(pid))
    finally:
        for s in clients:
            s.close()


def fill_body_ceiling(port, head_of, first_bytes, stalled):
    """Under a ceiling of 200,000 bytes: three 60 KB bodies that stall after
    first_bytes fit (added to stalled), a fourth is refused."""
    for _ in range(3):
        s = connect(port)
        stalled.append(s)
        s.sendall(head_of(60_000, [("Expect", "100-continue")]))
        assert read_reply_head(s).startswith(b"HTTP/1.1 100 Continue")
        s.sendall(first_bytes)  # and stalls
    with connect(port) as s:
        s.sendall(head_of(60_000))
        assert status_of(read_to_close(s)) == 503
    # One that asks first is refused instead of being told to send.
    with connect(port) as s:
        s.sendall(head_of(60_000, [("Expect", "100-continue")]))
        assert status_of(read_to_close(s)) == 503


def test_bytes_held_for_bodies_before_sign_in_have_one_ceiling(selvane_env):
    env = dict(selvane_env.env)
    env["SELVANE_HTTP_UNAUTH_BODY_BYTES"] = "200000"  # three 60 KB bodies fit, a fourth does not
    srv = selvane_env.start(env=env)
    user = Client(srv).login()
    stalled = []
    try:
        fill_body_ceiling(srv.port, login_head, b'{"username":', stalled)
        for s in stalled:  # the bytes they sent count once: none of them was refused
            s.setblocking(False)
            with pytest.raises(BlockingIOError):
                s.recv(1)
            s.settimeout(HANG_GUARD)
        # A small login still fits beside them.
        Client(srv).login(user.username, user.password)
    finally:
        for s in stalled:
            s.close()
    # The stalled ones gave their bytes back once they left.
    def fourth_fits():
        with connect(srv.port) as s:
            s.sendall(login_head(60_000, [("Expect", "100-continue")]))
            return read_reply_head(s).startswith(b"HTTP/1.1 100 Continue")
    deadline = time.monotonic() + HANG_GUARD
    while not fourth_fits():
        assert time.monotonic() < deadline, "bytes of closed connections were not given back"
        time.sleep(0.05)


# After sign-in: what a stalled client can hold is bounded as well.

def signed_in_post_head(client, length, extra=()):
    return request_head("POST", "/api/libraries/name", [*client.headers.items(), ("Content-Type", "application/json"),
                                                        ("Content-Length", str(length)), *extra], close=False)


def test_signed_in_posts_waiting_on_100_continue_hold_no_thread(stalling_server):
    client = Client(stalling_server).login()
    pid = stalling_server.proc.pid
    before = threads_of(pid)
    clients = []
    try:
        for _ in range(300):
            s = connect(stalling_server.port)
            s.sendall(signed_in_post_head(client, 100, [("Expect", "100-continue")]))  # and never the body
            clients.append(s)
        for s in clients:
            assert read_reply_head(s).startswith(b"HTTP/1.1 100 Continue")
        assert stalling_server.request("GET", "/healthz", timeout=HANG_GUARD).status == 200
        assert threads_of(pid) < before + 50, (before, threads_of(pid))
        for s in clients:  # the stall limit ends each one
            read_to_close(s)
    finally:
        for s in clients:
            s.close()


def test_bytes_held_for_signed_in_bodies_have_one_ceiling(selvane_env):
    env = dict(selvane_env.env)
    env["SELVANE_HTTP_BODY_BYTES"] = "200000"  # three 60 KB bodies fit, a fourth does not
    srv = selvane_env.start(env=env)
    user = Client(srv).login()
    stalled = []
    try:
        fill_body_ceiling(srv.port, lambda length, extra=(): signed_in_post_head(user, length, extra), b'{"name":',
                          stalled)
        # Signing in has a ceiling of its own, and small bodies still fit.
        again = Client(srv).login(user.username, user.password)
        assert again.post("/api/libraries/name", {}).status != 503
    finally:
        for s in stalled:
            s.close()


def test_downloads_whose_clients_never_read_are_bounded(selvane_env):
    stall = 5
    env = dict(selvane_env.env)
    env["SELVANE_HTTP_STALL_SECONDS"] = str(stall)
    env["SELVANE_HTTP_WAITING_THREADS"] = "4"
    srv = selvane_env.start(env=env)
    client = Client(srv).login()
    thumbnail(srv, "big.bin", 8 << 20)
    pid = srv.proc.pid
    before = threads_of(pid)
    fd_dir = f"/proc/{pid}/fd"
    fds_before = len(os.listdir(fd_dir))
    head = request_head("GET", "/thumbnails/big.bin", [*client.headers.items(), ("Range", "bytes=0-")], close=False)
    readers = []
    try:
        started = time.monotonic()
        for _ in range(60):
            s = connect(srv.port, rcvbuf=4096)
            s.sendall(head)  # and never reads
            readers.append(s)
        assert srv.request("GET", "/healthz", timeout=HANG_GUARD).status == 200
        assert threads_of(pid) < before + 30, (before, threads_of(pid))
        # The server lets each one go at the stall limit, with none of them
        # reading: their sockets and files are closed. The bytes their
        # kernels took at the start are no reason to wait a second limit.
        deadline = started + stall + 2.5
        while len(os.listdir(fd_dir)) > fds_before + 5:
            assert time.monotonic() < deadline, (
                f"downloads that are never read were kept past the stall limit: "
                f"{len(os.listdir(fd_dir))} descriptors, {fds_before} before")
            time.sleep(0.1)
        for s in readers:
            reply = read_to_close(s)
            assert status_of(reply) == 206
            assert body_bytes(reply) < 8 << 20
    finally:
        for s in readers:
            s.close()


def test_idle_kept_alive_clients_make_room_when_descriptors_run_out(selvane_env):
    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    srv = selvane_env.start(preexec_fn=low_limit)
    clients = []
    try:
        for _ in range(400):  # more than the server has descriptors for
            s = connect(srv.port)
            s.sendall(request_head("GET", "/healthz", close=False))
            assert status_of(read_reply_head(s)) == 200
            clients.append(s)
        assert srv.request("GET", "/healthz", timeout=HANG_GUARD).status == 200
    finally:
        for s in clients:
            s.close()


def test_idle_kept_alive_connection_is_closed_after_the_idle_limit(selvane_env):
    env = dict(selvane_env.env)
    env["SELVANE_HTTP_IDLE_SECONDS"] = "1"
    srv = selvane_env.start(env=env)
    with connect(srv.port) as s:
        s.sendall(request_head("GET", "/healthz", close=False))
        reply = read_reply_head(s)
        assert status_of(reply) == 200
        rest = read_to_close(s)  # the server ends the connection; the hang guard fails a missing limit
    assert b"HTTP/1.1" not in rest
