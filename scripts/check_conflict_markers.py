#!/usr/bin/env python3
"""Checks that no file tracked by git still holds a merge conflict block.

Usage: check_conflict_markers.py [DIR]

Every file that git tracks in the work tree at DIR (default: the current
folder) is read line by line. A line that begins with "<<<<<<< " or
">>>>>>> ", or is exactly "<<<<<<<" or ">>>>>>>", is what a merge leaves
around a conflict, and nothing of this project starts a line that way. A
line of "=======" alone is not counted: Markdown underlines a heading with
it. Each such line is printed as file:line: text and the check exits 1.
"""
import pathlib
import subprocess
import sys

MARKERS = (b"<<<<<<<", b">>>>>>>")


def marker_lines(data: bytes):
    """The numbers and texts of the lines of one file that are conflict markers."""
    for number, line in enumerate(data.split(b"\n"), start=1):
        line = line.rstrip(b"\r")
        if any(line == m or line.startswith(m + b" ") for m in MARKERS):
            yield number, line.decode("utf-8", "replace")


def tracked_files(root: pathlib.Path):
    out = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], capture_output=True, check=True).stdout
    return [name for name in out.decode("utf-8", "surrogateescape").split("\0") if name]


def main(argv):
    if len(argv) > 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1] if len(argv) == 2 else ".")
    try:
        names = tracked_files(root)
    except (OSError, subprocess.CalledProcessError) as e:
        detail = e.stderr.decode("utf-8", "replace").strip() if getattr(e, "stderr", None) else str(e)
        print(f"check_conflict_markers: cannot list the files git tracks in {root}: {detail}", file=sys.stderr)
        return 2
    failed = False
    for name in names:
        path = root / name
        # A link is checked where it leads, if that is tracked too; a file
        # deleted but not yet committed has nothing to read.
        if path.is_symlink() or not path.is_file():
            continue
        for number, text in marker_lines(path.read_bytes()):
            print(f"{name}:{number}: merge conflict marker: {text[:60]}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
