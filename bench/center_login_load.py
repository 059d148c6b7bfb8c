"""Load driver for center_login_bench.sh: starts selvane-center on a free
loopback port with its own data folder, registers one account, then keeps
N clients sending wrong-password sign-ins (each on a new connection) for a
fixed time while one client signs in correctly twice a second."""

import argparse
import http.client
import json
import os
import statistics
import subprocess
import tempfile
import threading
import time

from load_common import free_port


def post(port, path, body, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        return r.status
    finally:
        conn.close()


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--clients", type=int, default=300)
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as work:
        port = free_port()
        log = open(os.path.join(work, "center.log"), "wb")
        proc = subprocess.Popen([args.binary, "-host", "127.0.0.1", "-port", str(port),
                                 "-data", os.path.join(work, "data")], stdout=subprocess.DEVNULL, stderr=log)
        try:
            for _ in range(100):
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                    conn.request("GET", "/api/version/latest")
                    conn.getresponse().read()
                    break
                except OSError:
                    time.sleep(0.1)
            account = {"username": "bench", "password": "bench-pass", "passwordConfirm": "bench-pass"}
            assert post(port, "/api/center/register", account) == 200
            fds_before = len(os.listdir(f"/proc/{proc.pid}/fd"))

            stop = time.monotonic() + args.seconds
            counts = {}
            lock = threading.Lock()

            def attacker():
                while time.monotonic() < stop:
                    try:
                        st = post(port, "/api/server/login", {"username": "bench", "password": "wrong-pass"})
                    except OSError:
                        st = "error"
                    with lock:
                        counts[st] = counts.get(st, 0) + 1

            waits, real = [], []

            def real_user():
                time.sleep(0.5)  # let the burst build up first
                while time.monotonic() < stop:
                    t0 = time.monotonic()
                    try:
                        st = post(port, "/api/server/login", {"username": "bench", "password": "bench-pass"})
                    except OSError:
                        st = "error"
                    waits.append(time.monotonic() - t0)
                    real.append(st)
                    time.sleep(0.5)

            threads = [threading.Thread(target=attacker) for _ in range(args.clients)]
            threads.append(threading.Thread(target=real_user))
            t0 = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            elapsed = time.monotonic() - t0
            time.sleep(1)  # connections closing

            answered = sum(v for k, v in counts.items() if k != "error")
            print(f"clients: {args.clients}, {args.seconds:.0f} s of wrong-password sign-ins, {os.cpu_count()} cores")
            print(f"sign-ins answered: {answered / elapsed:.1f}/s "
                  f"({', '.join(f'{k}: {v}' for k, v in sorted(counts.items(), key=str))})")
            print(f"peak RSS: {proc_status(proc.pid, 'VmHWM') / 1024:.0f} MB, "
                  f"RSS after: {proc_status(proc.pid, 'VmRSS') / 1024:.0f} MB")
            print(f"descriptors: {fds_before} before, {len(os.listdir(f'/proc/{proc.pid}/fd'))} after")
            ok = sum(1 for s in real if s == 200)
            if waits:
                print(f"correct sign-in during the burst: {ok}/{len(real)} succeeded ({sorted(set(map(str, real)))}); "
                      f"wait median {statistics.median(waits) * 1000:.0f} ms, max {max(waits) * 1000:.0f} ms")
        finally:
            proc.terminate()
            proc.wait(timeout=30)


if __name__ == "__main__":
    main()
