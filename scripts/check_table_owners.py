#!/usr/bin/env python3
"""Holds the SQL of every table to the folder that owns it.

Usage: check_table_owners.py ROOT

ROOT holds docs/architecture.md and server/. The owners are the rows of the
document's "Table owners" table (| `table` | `server/folder/` |); the schema
files (server/store/schema*) create and migrate every table and may name
them all. A file outside a table's owner folder that names the table in SQL
(FROM, JOIN, INTO, UPDATE, TABLE, EXISTS or ON before the name, in a string
literal; adjacent literals are read as one) is listed as file:line and the
check exits 1, unless an optional "### Moves still to do" table of the
section lists that file with that table (| `server/path` | `table`, `table`
| why |); a listed pair that no longer occurs fails too, so the list only
shrinks. A table in the schema that the document does not list fails as
well.
"""
import pathlib
import re
import sys

DOC = "docs/architecture.md"
SCHEMA_FILES = "store/schema*"
OWNER_ROW = re.compile(r"^\|\s*`([a-z_0-9]+)`\s*\|\s*`server/([a-z_0-9]+)/?`\s*\|")
PENDING_ROW = re.compile(r"^\|\s*`(server/[^`]+)`\s*\|([^|]*)\|")
CREATE = re.compile(r"CREATE TABLE IF NOT EXISTS\s+([a-z_0-9]+)")
# A string literal: raw (R"d(...)d") or plain, with its escapes.
LITERAL = re.compile(r'R"(?P<d>[^(\s]{0,16})\((?P<raw>.*?)\)(?P=d)"|"(?P<s>(?:[^"\\\n]|\\.)*)"', re.S)
BETWEEN_LITERALS = re.compile(r"(?:\s|//[^\n]*\n|/\*.*?\*/)*", re.S)
SQL_NAME = re.compile(r"\b(?:FROM|JOIN|INTO|UPDATE|TABLE|EXISTS|ON)\s+([a-z_][a-z_0-9]*)\b")


def read_owners(root: pathlib.Path):
    """The owner folder of each table, and the (file, table) pairs still to move."""
    owners, pending = {}, set()
    section = None
    for line in (root / DOC).read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            section = "owners" if line.strip() == "## Table owners" else None
            continue
        if line.startswith("### ") and section:
            section = "pending" if line.strip() == "### Moves still to do" else "owners"
            continue
        if section == "owners" and (m := OWNER_ROW.match(line)):
            owners[m.group(1)] = m.group(2)
        elif section == "pending" and (m := PENDING_ROW.match(line)):
            for table in re.findall(r"`([a-z_0-9]+)`", m.group(2)):
                pending.add((m.group(1), table))
    return owners, pending


def sql_texts(text: str):
    """Each run of adjacent string literals as (start offset, joined text)."""
    start, parts, end = None, [], None
    for m in LITERAL.finditer(text):
        if parts and not BETWEEN_LITERALS.fullmatch(text, end, m.start()):
            yield start, "".join(parts)
            parts = []
        if not parts:
            start = m.start()
        parts.append(m.group("raw") if m.group("raw") is not None else m.group("s"))
        end = m.end()
    if parts:
        yield start, "".join(parts)


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    server = root / "server"
    owners, pending = read_owners(root)
    if not owners:
        print(f"no Table owners table in {DOC}")
        return 1
    bad, seen = [], set()
    for path in sorted(server.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        rel = path.relative_to(server)
        text = path.read_text(encoding="utf-8", errors="replace")
        if rel.match(SCHEMA_FILES):
            for m in CREATE.finditer(text):
                if m.group(1) not in owners:
                    bad.append(f"server/{rel}: table {m.group(1)} has no owner in {DOC}")
            continue
        folder = rel.parts[0] if len(rel.parts) > 1 else ""
        for start, sql in sql_texts(text):
            line = text.count("\n", 0, start) + 1
            for name in sorted({m.group(1) for m in SQL_NAME.finditer(sql)}):
                owner = owners.get(name)
                if owner is None or owner == folder:
                    continue
                if (f"server/{rel}", name) in pending:
                    seen.add((f"server/{rel}", name))
                    continue
                bad.append(f"server/{rel}:{line}: names table {name}, owned by server/{owner}/")
    for path, table in sorted(pending - seen):
        bad.append(f"{path}: listed as still naming table {table}, which it no longer does")
    if bad:
        print("SQL outside the owner folder of its table (see Table owners in " + DOC + "):")
        for b in bad:
            print("  " + b)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
