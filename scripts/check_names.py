#!/usr/bin/env python3
"""Holds the server's type and function names to the naming rules in .clang-tidy.

Usage: check_names.py BUILD_DIR [--root DIR] [--jobs N] [FILE ...]

Runs clang-tidy's naming check over every server source in BUILD_DIR's
compile_commands.json (or over the FILEs given). A source's result is kept
under BUILD_DIR/names-check, keyed by the source, its command and the
project headers the last build saw it include, so only what changed is
parsed again. Exits 1 and lists each offending name with file and line.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

DIAGNOSTIC = re.compile(
    r"^(?P<path>/[^:\n]+):(?P<line>\d+):(?P<col>\d+): (?P<severity>warning|error): "
    r"(?P<message>.*) \[(?P<check>[^\]]+)\]$",
    re.M,
)
# clang 16 reports concepts at 201907, so libstdc++ 12 would hide std::expected,
# which every server header uses.
EXTRA_ARGS = ["--extra-arg=-U__cpp_concepts", "--extra-arg=-D__cpp_concepts=202002L"]


def find_tidy() -> str:
    for name in (os.environ.get("CLANG_TIDY"), "clang-tidy-16", "clang-tidy"):
        if name and shutil.which(name):
            return name
    sys.exit("check_names: clang-tidy-16 is not installed (scripts/install-deps.sh installs it)")


def clang_command(command: str) -> str:
    # GCC's precompiled header means nothing to clang; the sources include what they use.
    command = command.replace("-std=c++23", "-std=c++2b").replace("-Winvalid-pch", "")
    return re.sub(r"-include \S+cmake_pch\.hxx", "", command)


def ninja_deps(build: pathlib.Path) -> dict:
    if not (build / "build.ninja").exists() or not shutil.which("ninja"):
        return {}
    out = subprocess.run(["ninja", "-C", str(build), "-t", "deps"], capture_output=True, text=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if line and not line.startswith(" "):
            current = line.split(":", 1)[0]
            deps[current] = []
        elif current is not None and line.strip():
            deps[current].append(line.strip())
    return deps


def object_path(command: str) -> str:
    m = re.search(r"\s-o\s+(\S+)", command)
    return m.group(1) if m else ""


class Hasher:
    def __init__(self):
        self.known = {}

    def file(self, path: pathlib.Path) -> str:
        key = str(path)
        if key not in self.known:
            try:
                self.known[key] = hashlib.sha256(path.read_bytes()).hexdigest()
            except OSError:
                self.known[key] = "missing"
        return self.known[key]


def run_tidy(tidy, db_dir, root, source):
    proc = subprocess.run(
        [tidy, "--quiet", "-p", str(db_dir), f"--header-filter=^{re.escape(str(root))}/server/", *EXTRA_ARGS, source],
        capture_output=True, text=True,
    )
    found = []
    for m in DIAGNOSTIC.finditer(proc.stdout):
        if not m["path"].startswith(str(root) + "/"):
            continue  # an error inside a system header does not hide our names
        if m["severity"] == "warning" and m["check"] != "readability-identifier-naming":
            continue
        found.append({"path": os.path.relpath(m["path"], root), "line": int(m["line"]), "message": m["message"], "check": m["check"]})
    return found


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--root", default=str(pathlib.Path(__file__).resolve().parent.parent))
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    root = pathlib.Path(args.root).resolve()
    build = pathlib.Path(args.build).resolve()
    tidy = find_tidy()

    entries = json.loads((build / "compile_commands.json").read_text())
    wanted = {str(pathlib.Path(f).resolve()) for f in args.files}
    server = str(root / "server") + "/"
    if wanted:
        entries = [e for e in entries if str(pathlib.Path(e["file"]).resolve()) in wanted]
    else:
        entries = [e for e in entries if e["file"].startswith(server)]
    for e in entries:
        e["command"] = clang_command(e["command"])
    out_dir = build / "names-check"
    (out_dir / "results").mkdir(parents=True, exist_ok=True)
    (out_dir / "compile_commands.json").write_text(json.dumps(entries))

    config = (root / ".clang-tidy").read_bytes()
    version = subprocess.run([tidy, "--version"], capture_output=True, text=True).stdout
    deps = ninja_deps(build)
    hasher = Hasher()
    every_header = sorted(p for p in (root / "server").rglob("*.hpp"))
    jobs = []
    for e in entries:
        # Keys name files relative to the tree, so a result found in one work tree serves another.
        h = hashlib.sha256(config + version.encode() + e["command"].replace(str(root), "<root>").encode())
        h.update(hasher.file(pathlib.Path(e["file"])).encode())
        seen = deps.get(e.get("output") or object_path(e["command"]))
        headers = every_header if seen is None else [
            p for p in (pathlib.Path(e["directory"], d).resolve() for d in seen) if str(p).startswith(str(root) + "/")]
        for p in headers:
            h.update(os.path.relpath(p, root).encode() + hasher.file(p).encode())
        jobs.append((e["file"], out_dir / "results" / (h.hexdigest() + ".json")))

    todo = [(f, r) for f, r in jobs if not r.exists()]
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for (f, r), found in zip(todo, pool.map(lambda j: run_tidy(tidy, out_dir, root, j[0]), todo)):
            r.write_text(json.dumps(found))

    problems = set()
    for _, r in jobs:
        for d in json.loads(r.read_text()):
            problems.add((d["path"], d["line"], f"{d['message']} [{d['check']}]"))
    for rel, line, message in sorted(problems):
        print(f"{rel}:{line}: {message}")
    print(f"names: {len(jobs)} sources checked, {len(todo)} parsed anew, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
