#!/usr/bin/env python3
"""scripts/check_conflict_markers.py on small git trees: each case is the
files of a tree (tracked unless named under "untracked") and the lines the
check must print for it (none for a good one). The markers are built here,
so no line of this file begins with one."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "check_conflict_markers.py"

OURS, SPLIT, THEIRS = "<" * 7, "=" * 7, ">" * 7


def conflict(head: str, other: str) -> str:
    return f"{OURS} HEAD\n{head}\n{SPLIT}\n{other}\n{THEIRS} w-css\n"


def run_check(root: pathlib.Path):
    r = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
    return r.returncode, r.stdout.splitlines()


class CheckConflictMarkers(unittest.TestCase):
    def run_tree(self, tracked, untracked):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            for rel, text in {**tracked, **untracked}.items():
                path = root / rel
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(text.encode("utf-8"))
            subprocess.run(["git", "init", "-q", str(root)], check=True)
            if tracked:
                subprocess.run(["git", "-C", str(root), "add", "--", *tracked], check=True)
            return run_check(root)

    def test_cases(self):
        readme = "# Selvane\n\n## Set-up\n\n    make run\n" + conflict("    make test  # one", "    make test  # two") + "\nmore\n"
        cases = [
            ("a conflict block in Markdown", {"README.md": readme}, {}, 1, [
                f"README.md:6: merge conflict marker: {OURS} HEAD",
                f"README.md:10: merge conflict marker: {THEIRS} w-css",
            ]),
            ("a conflict block in a source file, bare markers and CRLF lines too",
             {"server/a/b.cpp": f"int a;\r\n{OURS}\r\nint b;\r\n{SPLIT}\r\nint c;\r\n{THEIRS}\r\n"}, {}, 1, [
                 f"server/a/b.cpp:2: merge conflict marker: {OURS}",
                 f"server/a/b.cpp:6: merge conflict marker: {THEIRS}",
             ]),
            ("a Markdown heading underlined with the middle marker",
             {"docs/a.md": f"Title\n{SPLIT}\n\nText\n{SPLIT}\n"}, {}, 0, []),
            ("marker text after other text, or a marker run longer than seven",
             {"a.py": f'x = "{OURS} HEAD"\n# {THEIRS} w-css\n  {OURS} indented\n{OURS}< eight\n'}, {}, 0, []),
            ("a file git does not track is not read",
             {"a.md": "fine\n"}, {"build/notes.md": conflict("a", "b")}, 0, []),
        ]
        for name, tracked, untracked, code, lines in cases:
            with self.subTest(name):
                self.assertEqual(self.run_tree(tracked, untracked), (code, lines))

    def test_the_project_tree_has_no_conflict_block(self):
        self.assertEqual(run_check(REPO), (0, []))


if __name__ == "__main__":
    unittest.main()
