#!/usr/bin/env python3
"""Holds every include under server/ to the layer rule.

Usage: check_layers.py SERVER_DIR folder=dep,dep ...

A file of folder F may include headers of F and of the folders F names.
Handlers take the application object, so any .cpp may include
"app/app.hpp" and any file "app/app_fwd.hpp". main.cpp uses app and core.
Exits 1 and lists the offending lines when the rule is broken.
"""
import pathlib
import re
import sys

HANDLER_EXCEPTIONS = {"app/app_fwd.hpp"}
HANDLER_CPP_EXCEPTIONS = {"app/app.hpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    allowed = {}
    for rule in sys.argv[2:]:
        name, _, deps = rule.partition("=")
        allowed[name] = {name, *filter(None, deps.split(","))}
    allowed[""] = {"app", "core"}  # server/main.cpp
    folders = {p.name for p in root.iterdir() if p.is_dir()}
    bad = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        rel = path.relative_to(root)
        folder = rel.parts[0] if len(rel.parts) > 1 else ""
        if folder not in allowed:
            bad.append(f"{rel}: folder {folder!r} has no layer entry")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in INCLUDE.finditer(text):
            inc = m.group(1)
            target = inc.split("/", 1)[0] if "/" in inc else None
            if target is None or target not in folders:
                continue
            if target in allowed[folder] or inc in HANDLER_EXCEPTIONS:
                continue
            if path.suffix == ".cpp" and inc in HANDLER_CPP_EXCEPTIONS:
                continue
            line = text.count("\n", 0, m.start()) + 1
            bad.append(f"{rel}:{line}: includes {inc}; {folder or 'main'} may use {sorted(allowed[folder])}")
    for b in bad:
        print(b, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
