"""Load driver for stalled_login_bench.sh: starts selvane-center and selvane
on free loopback ports with their own data folders, opens the stalled
sign-ins, holds them for a few seconds while /healthz is timed ten times a
second, then closes them."""

import argparse
import os
import subprocess
import tempfile
import time

from load_common import (HealthProbe, free_port, raise_descriptor_limit, refused_and_closed, rss_mb,
                         stalled_clients, stop_all, wait_up)


def head(port, length, expect):
    lines = ["POST /api/login HTTP/1.1", f"Host: 127.0.0.1:{port}", "Content-Type: application/json",
             f"Content-Length: {length}"]
    if expect:
        lines.append("Expect: 100-continue")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def case(name, port, pid, count, data, hold):
    before = rss_mb(pid)
    probe = HealthProbe(port)
    t = time.monotonic()
    socks = stalled_clients(port, count, data)
    opened = time.monotonic() - t
    time.sleep(hold)
    peak = rss_mb(pid)
    worst, failed = probe.finish()
    refused = refused_and_closed(socks)
    print(f"{name}: {count} clients opened in {opened:.1f}s; RSS {before:.0f} MB -> {peak:.0f} MB "
          f"(+{peak - before:.0f} MB); worst /healthz {worst * 1000:.0f} ms, {failed} failed; "
          f"{refused} refused at once")
    return peak - before, worst, failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--expect-clients", type=int, default=4200)
    ap.add_argument("--body-clients", type=int, default=1000)
    ap.add_argument("--hold", type=float, default=5)
    args = ap.parse_args()
    if not raise_descriptor_limit(args.expect_clients + args.body_clients + 512, "stalled login bench"):
        return

    with tempfile.TemporaryDirectory() as work:
        cport, port = free_port(), free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("SELVANE_") and "proxy" not in k.lower()}
        center = subprocess.Popen([os.path.join(args.build, "selvane-center"), "-host", "127.0.0.1", "-port",
                                   str(cport), "-data", os.path.join(work, "center")],
                                  stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "center.log"), "wb"),
                                  env=env)
        env = dict(env, SELVANE_DATA_DIR=os.path.join(work, "data"),
                   SELVANE_CENTER_BASE_URL=f"http://127.0.0.1:{cport}")
        server = subprocess.Popen([os.path.join(args.build, "selvane"), "-host", "127.0.0.1", "-port", str(port),
                                   "-no-auto-open-browser"], stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(work, "server.log"), "wb"), env=env)
        try:
            wait_up(cport, "/api/version/latest", "stalled login bench")
            wait_up(port, "/healthz", "stalled login bench")
            grow, worst, failed = case("stalled Expect: 100-continue logins", port, server.pid,
                                       args.expect_clients, head(port, 100, True), args.hold)
            print(f"  /healthz worst {worst * 1000:.0f} ms (target under 1000 ms), {failed} failed (target 0)")
            time.sleep(1)
            body = head(port, 1 << 20, False) + b"x" * (64 * 1024)
            grow, worst, failed = case("stalled 1 MiB login bodies", port, server.pid, args.body_clients, body,
                                       args.hold)
            print(f"  RSS growth {grow:.0f} MB (target under 100 MB); /healthz worst {worst * 1000:.0f} ms")
        finally:
            stop_all((center, server))


if __name__ == "__main__":
    main()
