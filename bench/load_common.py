"""What the load drivers of the benchmarks share: loopback ports, waiting
for a server to answer, its resident memory, and stopping what they started."""

import http.client
import os
import resource
import socket
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor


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


def status_value(pid, key):
    """A number of pid's /proc status (kB for memory); -1 when it has none."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def status_mb(pid, key):
    """A memory figure of pid's /proc status in MB; -1 when it has none."""
    kb = status_value(pid, key)
    return kb / 1024 if kb >= 0 else -1.0


def threads_of(pid):
    """Threads of pid; -1 when /proc has no figure."""
    return status_value(pid, "Threads")


def raise_descriptor_limit(need, who):
    """Raises this process's descriptor limit to its hard limit, which the
    servers it starts inherit; False (and says so) when that is below need."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < need:
        print(f"{who}: descriptor limit {hard} below {need}, skipped")
        return False
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return True


class HealthProbe:
    """Times /healthz ten times a second on a new connection each time."""

    def __init__(self, port):
        self.port = port
        self.worst = 0.0
        self.failed = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            t = time.monotonic()
            try:
                ok = get_status(self.port, "/healthz", timeout=30) == 200
            except OSError:
                ok = False
            took = time.monotonic() - t
            self.worst = max(self.worst, took)
            self.failed += 0 if ok else 1
            self.stop.wait(0.1)

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.worst, self.failed


def stalled_clients(port, count, data, rcvbuf=None, senders=1):
    """count connections that each send data and then go quiet, opened by
    `senders` threads at once."""
    def one(_):
        s = socket.socket()
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        try:
            s.sendall(data)
        except OSError:
            pass  # answered and closed already
        return s
    if senders == 1:
        return [one(i) for i in range(count)]
    with ThreadPoolExecutor(senders) as pool:
        return list(pool.map(one, range(count)))


def refused_and_closed(socks):
    """How many of socks got a 4xx or 5xx answer; closes them all."""
    refused = 0
    for s in socks:
        s.setblocking(False)
        try:
            refused += 1 if s.recv(64)[9:10] in (b"4", b"5") else 0
        except OSError:
            pass
        s.close()
    return refused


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


def start_center(build_dir, work, procs, who):
    """Starts selvane-center (data under work) on a free loopback port,
    appending it to procs, and waits until it answers; returns its port."""
    center_port = free_port()
    procs.append(subprocess.Popen(
        [os.path.join(build_dir, "selvane-center"), "-host", "127.0.0.1", "-port", str(center_port),
         "-data", os.path.join(work, "center")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    wait_up(center_port, "/api/version/latest", who)
    return center_port


def start_selvane(build_dir, work, center_port, procs, who, extra_env=None, data="data", preexec_fn=None):
    """Starts selvane (data under work/data) against the center on a free
    loopback port, appending it to procs, and waits until it answers;
    returns the process and its port."""
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("SELVANE_")}
    env.update(SELVANE_DATA_DIR=os.path.join(work, data),
               SELVANE_CENTER_BASE_URL=f"http://127.0.0.1:{center_port}", **(extra_env or {}))
    server = subprocess.Popen([os.path.join(build_dir, "selvane"), "-host", "127.0.0.1", "-port", str(port),
                               "-no-auto-open-browser"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=preexec_fn)
    procs.append(server)
    wait_up(port, "/healthz", who)
    return server, port


def start_servers(build_dir, work, procs, who, extra_env=None):
    """Starts selvane-center and selvane (data under work) on free loopback
    ports, appending both to procs, and waits until they answer; returns
    the selvane process and its port."""
    center_port = start_center(build_dir, work, procs, who)
    return start_selvane(build_dir, work, center_port, procs, who, extra_env)
