#!/usr/bin/env python3
"""scripts/check_table_owners.py on small trees: a document with owners and
a few server files. Each case names the files it adds to the base tree and
what the check must answer."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_table_owners.py"

DOC = """# Architecture

## Table owners
Text.

| table | owner |
|---|---|
| `videos` | `server/store/` |
| `persons` | `server/persons/` |
{moves}
## Folders
| `faces` | `server/persons/` |
"""

MOVES = """
### Moves still to do
| file | tables | why |
|---|---|---|
{pending}
"""

BASE = {
    "server/store/schema_tables.cpp": 'const char* a = "CREATE TABLE IF NOT EXISTS videos (id INTEGER)";\n'
    'const char* b = "CREATE TABLE IF NOT EXISTS persons (id INTEGER)";\n',
    "server/store/video_store.cpp": 'auto sql = "SELECT id FROM videos WHERE missing = 0";\n',
    "server/persons/person_rows.cpp": 'auto sql = R"(SELECT id\n  FROM persons p)";\n'
    '// update videos of a person: prose, not SQL\n'
    'auto text = "update videos failed";\n',
}


class CheckTableOwners(unittest.TestCase):
    def run_check(self, files, pending=""):
        """pending None leaves the moves section out."""
        moves = "" if pending is None else MOVES.format(pending=pending)
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            (root / "docs").mkdir()
            (root / "docs" / "architecture.md").write_text(DOC.format(moves=moves), encoding="utf-8")
            for rel, text in {**BASE, **files}.items():
                path = root / rel
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text, encoding="utf-8")
            r = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
            return r.returncode, r.stdout

    def test_cases(self):
        stray = {"server/persons/stray.cpp": '// Reads videos.\n\nauto sql = "SELECT file_name FROM "\n'
                 '    "videos WHERE unique_code = ?";\n'}
        cases = [
            # name, files, pending rows, exit code, texts the output holds
            ("owners only", {}, "", 0, []),
            ("no moves section", {}, None, 0, []),
            ("a stray without a moves section", stray, None, 1,
             ["server/persons/stray.cpp:3: names table videos, owned by server/store/"]),
            ("a stray split over two literals", stray, "", 1,
             ["server/persons/stray.cpp:3: names table videos, owned by server/store/"]),
            ("a stray in a raw literal and a join", {"server/store/owner_lookups.cpp":
                'int x;\nauto sql = R"sql(SELECT v.id FROM videos v\n JOIN persons p ON p.id = v.id)sql";\n'}, "", 1,
             ["server/store/owner_lookups.cpp:2: names table persons, owned by server/persons/"]),
            ("a listed stray", stray, "| `server/persons/stray.cpp` | `videos` | moving |", 0, []),
            ("a listed pair that is gone", {}, "| `server/persons/stray.cpp` | `videos` | moving |", 1,
             ["server/persons/stray.cpp: listed as still naming table videos"]),
            ("a schema table without owner", {"server/store/schema_more.cpp":
                'auto t = "CREATE TABLE IF NOT EXISTS clips (id INTEGER)";\n'}, "", 1,
             ["server/store/schema_more.cpp: table clips has no owner"]),
            ("a table listed outside the section has no owner", {"server/store/faces_read.cpp":
                'auto sql = "SELECT id FROM faces";\n'}, "", 0, []),
        ]
        for name, files, pending, want_rc, texts in cases:
            with self.subTest(name):
                rc, out = self.run_check(files, pending)
                self.assertEqual(rc, want_rc, out)
                for t in texts:
                    self.assertIn(t, out)

    def test_a_document_without_owners_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            (root / "docs").mkdir()
            (root / "docs" / "architecture.md").write_text("# Architecture\n", encoding="utf-8")
            (root / "server").mkdir()
            r = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)


if __name__ == "__main__":
    unittest.main()
