#!/usr/bin/env python3
"""scripts/check_stylesheets.py on small stylesheets: each case is a file as
it would stand under web/ and the lines the check must print for it (none
for a good one). Braces in comments, strings and nested blocks must not
confuse it, nor braces in an unquoted url()."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_stylesheets.py"

GOOD = """/* Tool pages { the heading } */
.a { content: "}"; }
.b::before { content: '{ \\' }'; }
@media (max-width: 720px) {
  .a { flex-direction: column; }
  @supports (display: grid) { .b { display: grid; } }
}
.c { & .d { color: red; } }
.e { background: url("/x{1}.png"); }
.f { background: url(/x{1}.png); }
"""


class CheckStylesheets(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            for rel, text in files.items():
                path = root / "web" / rel
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text, encoding="utf-8")
            r = subprocess.run([sys.executable, str(SCRIPT), str(root / "web")], capture_output=True, text=True)
            return r.returncode, r.stdout.replace(str(root) + "/", "").splitlines()

    def test_cases(self):
        cases = [
            ("good file", {"a.css": GOOD}, 0, []),
            ("media block left open swallows the rules after it",
             {"tools.css": ".a { color: red; }\n@media (max-width: 720px) {\n  .a { flex-direction: column; }\n\n.b { padding: 12px; }\n"},
             1, ["web/tools.css:2: @media (max-width: 720px) { is not closed"]),
            ("rule left open", {"a.css": ".a { color: red; }\n.b { color: blue;\n.c { color: green; }\n"},
             1, ["web/a.css:2: .b { is not closed"]),
            ("stray closing brace", {"a.css": ".a { color: red; }\n}\n.b { color: blue; }\n"},
             1, ['web/a.css:2: "}" closes no block']),
            ("brace in a comment does not close the block",
             {"a.css": "@media print {\n  .a { color: red; }\n/* } */\n"}, 1, ["web/a.css:1: @media print { is not closed"]),
            ("brace in a string does not close the block",
             {"a.css": '@media print {\n  .a::after { content: "}"; }\n'}, 1, ["web/a.css:1: @media print { is not closed"]),
            ("comment left open", {"a.css": ".a { color: red; }\n/* open\n.b { }\n"}, 1, ["web/a.css:2: comment is not closed"]),
            ("string that runs past its line", {"a.css": '.a {\n  content: "open;\n}\n'}, 1, ["web/a.css:2: string is not closed"]),
            ("faults of each file, files under sub-folders too",
             {"a.css": GOOD, "m/b.css": "\n\n@media (min-width: 1px) {\n", "m/c.css": "}\n"},
             1, ["web/m/b.css:3: @media (min-width: 1px) { is not closed", 'web/m/c.css:1: "}" closes no block']),
        ]
        for name, files, code, lines in cases:
            with self.subTest(name):
                self.assertEqual(self.run_check(files), (code, lines))


if __name__ == "__main__":
    unittest.main()
