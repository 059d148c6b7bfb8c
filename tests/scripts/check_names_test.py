#!/usr/bin/env python3
"""The names check on a tiny tree: what it rejects, what the listed
exceptions let through, and that a kept result follows a changed source."""
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_names.py"


class NamesCheckTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.tmp)
        shutil.copy(ROOT / ".clang-tidy", self.tmp / ".clang-tidy")
        (self.tmp / "server").mkdir()
        (self.tmp / "build").mkdir()
        self.source = self.tmp / "server" / "names.cpp"
        header = self.tmp / "server" / "names.hpp"
        header.write_text("#pragma once\nstruct lowerHeaderType {};\n")
        entry = {"directory": str(self.tmp / "build"), "file": str(self.source),
                 "command": f"/usr/bin/c++ -std=c++23 -I{self.tmp}/server -c {self.source}"}
        (self.tmp / "build" / "compile_commands.json").write_text(json.dumps([entry]))

    def check(self):
        return subprocess.run([sys.executable, str(SCRIPT), str(self.tmp / "build"), "--root", str(self.tmp), "--jobs", "1"],
                              capture_output=True, text=True)

    def test_rejects_wrong_case_and_lets_listed_names_through(self):
        self.source.write_text(
            '#include "names.hpp"\n'
            "struct lowerType {};\n"          # line 2: rejected
            "int PascalFunction() { return 0; }\n"  # line 3: rejected
            "struct videoRecord {};\n"        # listed exception
            "struct GoodType { int goodMethod(); };\n"
            "int goodFunction() { return 0; }\n")
        run = self.check()
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("server/names.cpp:2: invalid case style for struct 'lowerType'", run.stdout)
        self.assertIn("server/names.cpp:3: invalid case style for function 'PascalFunction'", run.stdout)
        self.assertIn("server/names.hpp:2: invalid case style for struct 'lowerHeaderType'", run.stdout)
        self.assertNotIn("videoRecord", run.stdout)
        self.assertNotIn("good", run.stdout)

    def test_kept_result_is_used_until_the_source_changes(self):
        self.source.write_text("int PascalFunction() { return 0; }\n")
        self.assertEqual(self.check().returncode, 1)
        again = self.check()
        self.assertEqual(again.returncode, 1)
        self.assertIn("0 parsed anew", again.stdout)
        self.source.write_text("int camelFunction() { return 0; }\n")
        fixed = self.check()
        self.assertEqual(fixed.returncode, 0, fixed.stdout)
        self.assertIn("1 parsed anew", fixed.stdout)

    def test_a_source_that_does_not_parse_fails_the_check(self):
        self.source.write_text("int camelFunction() { return undeclared; }\n")
        run = self.check()
        self.assertEqual(run.returncode, 1)
        self.assertIn("server/names.cpp:1: use of undeclared identifier 'undeclared'", run.stdout)


if __name__ == "__main__":
    unittest.main()
