"""What the load drivers of the benchmarks share: loopback ports, waiting
for a server to answer, its resident memory, and stopping what they started."""

import http.client
import os
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_status(port, path, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        r.read()
        return r.status
    finally:
        conn.close()


def wait_up(port, path, who):
    """Waits until GET path answers 200; ends the run when it never does."""
    for _ in range(200):
        try:
            if get_status(port, path, timeout=2) == 200:
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise SystemExit(f"{who}: {path} on port {port} never answered")


def status_mb(pid, key):
    """A memory figure of pid's /proc status in MB; -1 when it has none."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return -1.0


def rss_mb(pid):
    """Resident memory of pid in MB; -1 when /proc has no figure."""
    return status_mb(pid, "VmRSS")


def stop_all(procs):
    """Stops the started processes, the last started first."""
    for p in reversed(list(procs)):
        p.terminate()
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()


def start_servers(build_dir, work, procs, who, extra_env=None):
    """Starts selvane-center and selvane (data under work) on free loopback
    ports, appending both to procs, and waits until they answer; returns
    the selvane process and its port."""
    center_port, port = free_port(), free_port()
    procs.append(subprocess.Popen(
        [os.path.join(build_dir, "selvane-center"), "-host", "127.0.0.1", "-port", str(center_port),
         "-data", os.path.join(work, "center")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    wait_up(center_port, "/api/version/latest", who)
    env = {k: v for k, v in os.environ.items() if not k.startswith("SELVANE_")}
    env.update(SELVANE_DATA_DIR=os.path.join(work, "data"),
               SELVANE_CENTER_BASE_URL=f"http://127.0.0.1:{center_port}", **(extra_env or {}))
    server = subprocess.Popen([os.path.join(build_dir, "selvane"), "-host", "127.0.0.1", "-port", str(port),
                               "-no-auto-open-browser"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(server)
    wait_up(port, "/healthz", who)
    return server, port
