"""Load driver for stalled_requests_bench.sh: starts selvane-center and
selvane on free loopback ports with their own data folders, signs one
account in, opens each kind of stalled request while /healthz is timed ten
times a second and the server's threads and memory are sampled, then closes
them. A last server, started with a hard descriptor limit of 1,024, takes
idle kept-alive clients until it has no descriptor left."""

import argparse
import http.client
import json
import os
import resource
import socket
import tempfile
import threading
import time

from load_common import (HealthProbe, get_status, raise_descriptor_limit, refused_and_closed, rss_mb,
                         stalled_clients, start_center, start_selvane, stop_all, threads_of)

STALL_SECONDS = 10  # the server's no-progress limit in this bench


class Sampler:
    """Keeps the highest thread count and RSS of pid, sampled every 50 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.threads = threads_of(pid)
        self.rss = rss_mb(pid)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.05):
            self.threads = max(self.threads, threads_of(self.pid))
            self.rss = max(self.rss, rss_mb(self.pid))

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.threads, self.rss


def sign_in(port):
    """Registers and signs in one account; the cookie header that carries it."""
    def post(path, body):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()
    user = {"username": "bench", "password": "secret-pass"}
    status, body = post("/api/register", dict(user, passwordConfirm=user["password"]))
    assert status == 200, body
    status, body = post("/api/login", user)
    assert status == 200, body
    return f"selvane_session_{port}={json.loads(body)['sessionToken']}"


def head(method, path, port, headers):
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}"] + [f"{k}: {v}" for k, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def stalled_case(name, port, pid, count, data, hold, rcvbuf=None):
    before_rss = rss_mb(pid)
    probe, sampler = HealthProbe(port), Sampler(pid)
    t = time.monotonic()
    socks = stalled_clients(port, count, data, rcvbuf, senders=32)
    opened = time.monotonic() - t
    time.sleep(hold)
    worst, failed = probe.finish()
    threads, peak = sampler.finish()
    print(f"{name}: {count} clients opened in {opened:.1f}s; threads peak {threads}; RSS {before_rss:.0f} MB -> "
          f"{peak:.0f} MB (+{peak - before_rss:.0f} MB); worst /healthz {worst * 1000:.0f} ms, {failed} failed")
    return socks, threads, peak - before_rss, worst, failed


def descriptors_of(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def idle_case(build, work, center_port, count):
    """A server with a hard descriptor limit of 1,024 and count idle kept-alive
    clients before sign-in: how long a new /healthz takes."""
    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
    procs, socks, unanswered = [], [], 0
    try:
        _, port = start_selvane(build, work, center_port, procs, "stalled requests bench", data="data-idle",
                                preexec_fn=low_limit)
        request = head("GET", "/healthz", port, [])
        for _ in range(count):
            s = socket.socket()
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            try:
                s.sendall(request)
                got = b""
                while b"\r\n\r\n" not in got:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                unanswered += 0 if got.startswith(b"HTTP/1.1 200") else 1
            except OSError:
                unanswered += 1
            socks.append(s)
        worst = 0.0
        for _ in range(10):
            t = time.monotonic()
            try:
                get_status(port, "/healthz")
            except OSError:
                pass
            worst = max(worst, time.monotonic() - t)
        print(f"idle kept-alive clients, hard descriptor limit 1024: {count} clients, {unanswered} unanswered "
              f"within 5 s (target 0)")
        print(f"  new /healthz worst {worst * 1000:.0f} ms (target under 1000 ms)")
    finally:
        for s in socks:
            s.close()
        stop_all(procs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--expect-clients", type=int, default=4200)
    ap.add_argument("--body-clients", type=int, default=2500)
    ap.add_argument("--download-clients", type=int, default=4000)
    ap.add_argument("--idle-clients", type=int, default=1100)
    ap.add_argument("--hold", type=float, default=5)
    args = ap.parse_args()
    need = max(args.expect_clients, args.body_clients, args.download_clients, args.idle_clients) + 512
    if not raise_descriptor_limit(need, "stalled requests bench"):
        return

    with tempfile.TemporaryDirectory() as work:
        procs = []
        try:
            cport = start_center(args.build, work, procs, "stalled requests bench")
            server, port = start_selvane(args.build, work, cport, procs, "stalled requests bench",
                                         {"SELVANE_HTTP_STALL_SECONDS": str(STALL_SECONDS)})
            cookie = sign_in(port)
            pid = server.pid

            post = lambda length, extra: head("POST", "/api/libraries/name", port, [
                ("Cookie", cookie), ("Content-Type", "application/json"), ("Content-Length", length), *extra])
            socks, threads, _, worst, failed = stalled_case(
                "stalled Expect: 100-continue POSTs", port, pid, args.expect_clients,
                post(100, [("Expect", "100-continue")]), args.hold)
            refused_and_closed(socks)
            print(f"  threads peak {threads} (target under 100); /healthz worst {worst * 1000:.0f} ms "
                  f"(target under 1000 ms), {failed} failed (target 0)")
            time.sleep(1)

            body = post((1 << 20) + 1, []) + b"x" * (1 << 20)
            socks, _, grow, worst, _ = stalled_case("stalled 1 MiB bodies", port, pid, args.body_clients, body,
                                                    args.hold)
            refused = refused_and_closed(socks)
            print(f"  RSS growth {grow:.0f} MB (target under 100 MB); {refused} refused at once; "
                  f"/healthz worst {worst * 1000:.0f} ms")
            time.sleep(1)

            video = os.path.join(work, "data", "thumbnails", "bench-video.bin")
            with open(video, "wb") as f:
                f.truncate(256 << 20)
            get = head("GET", "/thumbnails/bench-video.bin", port, [("Cookie", cookie), ("Range", "bytes=0-")])
            fds_before = descriptors_of(pid)
            socks, threads, _, worst, failed = stalled_case(
                "range downloads never read", port, pid, args.download_clients, get, args.hold, rcvbuf=4096)
            print(f"  /healthz worst {worst * 1000:.0f} ms (target under 1000 ms), {failed} failed (target 0); "
                  f"threads peak {threads}")
            fds_held = descriptors_of(pid)
            time.sleep(max(0.0, STALL_SECONDS + 5 - args.hold))
            fds_after = descriptors_of(pid)
            for s in socks:
                s.close()
            print(f"  server descriptors: {fds_before} before, {fds_held} while held, {fds_after} after the stall "
                  f"limit ({STALL_SECONDS} s) + 5 s (target: back to {fds_before}, every connection closed)")

            idle_case(args.build, work, cport, args.idle_clients)
        finally:
            stop_all(procs)


if __name__ == "__main__":
    main()
