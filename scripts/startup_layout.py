#!/usr/bin/env python3
"""Lists the functions of the selvane program that run while it starts on an
empty data folder and then sits idle, for the link to place side by side
(cmake/startup_functions.txt, read by CMakeLists.txt).

The kernel maps a program's code in 64 KiB runs around each first touch, so
a few functions run at start from every corner of the program keep most of
it resident. Starts selvane-center and selvane (the latter under callgrind)
on free loopback ports with their own data folders, as the memory bench
does, lets the server idle, and keeps the names callgrind saw run in the
selvane executable. Rerun it when start-up or idle work changes much: a
stale list costs resident memory, never correctness (a name that no longer
exists places nothing).

Usage: startup_layout.py [BUILD_DIR] [--idle SECONDS]
"""
import argparse
import http.client
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
from load_common import free_port, stop_all, wait_up  # noqa: E402

OUT = ROOT / "cmake" / "startup_functions.txt"


def healthy(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("GET", "/healthz")
        r = c.getresponse()
        r.read()
        return r.status == 200
    except OSError:
        return False


def programFunctions(program):
    """Names of the functions defined in program."""
    out = subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True, check=True).stdout
    return {p[2] for p in (line.split() for line in out.splitlines()) if len(p) == 3 and p[1] in "tTwW"}


def executed(profile, program):
    """Names of the functions callgrind counted in program (mangled)."""
    objects, names = {}, {}
    current_object = None
    found = set()
    object_line = re.compile(r"^(c?)ob=\((\d+)\)(?: (.*))?$")
    function_line = re.compile(r"^(c?)fn=\((\d+)\)(?: (.*))?$")
    with open(profile) as f:
        for line in f:
            line = line.rstrip("\n")
            m = object_line.match(line)
            if m:
                if m.group(3):
                    objects[m.group(2)] = m.group(3)
                if not m.group(1):
                    current_object = objects[m.group(2)]
                continue
            m = function_line.match(line)
            if m:
                if m.group(3):
                    names[m.group(2)] = m.group(3)
                if not m.group(1) and current_object in (program, "???"):
                    found.add(names[m.group(2)])
    # callgrind marks recursion depth with a quote ("f'2"), and files what
    # lies outside the section called .text (the placed functions, once the
    # layout is in use) under no object: those count when the program has
    # a function of that name.
    clean = {re.sub(r"'\d+$", "", n) for n in found}
    names = programFunctions(program) & clean
    # A complete-object constructor or destructor (C1, D1) is an alias of
    # the base-object one (C2, D2), whose name the code's section carries.
    names |= {re.sub(r"([CD])1(?=[EI])", r"\g<1>2", n, count=1) for n in names if re.search(r"[CD]1[EI]", n)}
    return sorted(names)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--idle", type=float, default=10)
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    program = os.path.join(build, "selvane")
    with tempfile.TemporaryDirectory() as work:
        procs = []
        profile = os.path.join(work, "callgrind.out")
        try:
            center_port, port = free_port(), free_port()
            procs.append(subprocess.Popen(
                [os.path.join(build, "selvane-center"), "-host", "127.0.0.1", "-port", str(center_port),
                 "-data", os.path.join(work, "center")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_up(center_port, "/api/version/latest", "startup layout")
            env = {k: v for k, v in os.environ.items() if not k.startswith("SELVANE_")}
            env.update(SELVANE_DATA_DIR=os.path.join(work, "data"), HOME=work,
                       SELVANE_CENTER_BASE_URL=f"http://127.0.0.1:{center_port}")
            server = subprocess.Popen(
                ["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={profile}",
                 program, "-host", "127.0.0.1", "-port", str(port), "-no-auto-open-browser"],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(server)
            deadline = time.monotonic() + 300
            while not healthy(port):
                if time.monotonic() > deadline or server.poll() is not None:
                    raise SystemExit("startup layout: the server under callgrind never answered")
                time.sleep(0.2)
            time.sleep(args.idle)
            # The counts so far: start-up and idle, not the stop.
            subprocess.run(["callgrind_control", "--dump", str(server.pid)], check=True,
                           stdout=subprocess.DEVNULL)
        finally:
            stop_all(procs)
        names = executed(profile + ".1", program)
    if not names:
        raise SystemExit("startup layout: no function of the server was seen")
    OUT.write_text("".join(n + "\n" for n in names))
    print(f"{len(names)} functions written to {OUT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
