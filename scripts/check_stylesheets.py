#!/usr/bin/env python3
"""Checks that every stylesheet of the browser client closes what it opens.

Usage: check_stylesheets.py DIR...

Every *.css file under each DIR is read as the browser reads it: comments,
quoted strings and unquoted url(...) are skipped, so braces inside them do
not count. Each
"{" must be matched by a "}" in the same file, a "}" must close an open
block, and comments and strings must end. A block left open does not show
as an error in the browser: it swallows every rule after it (an unclosed
@media block makes the rest of the file apply at that width only), which
is why it is caught here. Each fault is printed as file:line: text, the
line of the block's opening for a block left open, and the check exits 1.
"""
import pathlib
import sys


def block_name(prelude: str) -> str:
    """The opening of a block as the message names it: its at-rule, else its selector."""
    text = " ".join(prelude.split())
    if len(text) > 60:
        text = text[:57] + "..."
    return text or "block"


def check_text(text: str):
    """The faults of one stylesheet as (line, message), in the order found."""
    faults = []
    open_blocks = []  # (line of its "{", its prelude)
    prelude = []
    line = 1
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            if end < 0:
                faults.append((line, "comment is not closed"))
                return faults
            line += text.count("\n", i, end)
            i = end + 2
            continue
        if c in "\"'":
            start_line = line
            j = i + 1
            while j < n and text[j] != c:
                if text[j] == "\\" and j + 1 < n:
                    if text[j + 1] == "\n":
                        line += 1
                    j += 2
                    continue
                if text[j] == "\n":
                    break
                j += 1
            if j >= n or text[j] != c:
                faults.append((start_line, "string is not closed"))
                return faults
            prelude.append(text[i:j + 1])
            i = j + 1
            continue
        if c in "uU" and text[i:i + 4].lower() == "url(" and not (i and (text[i - 1].isalnum() or text[i - 1] in "-_")):
            j = i + 4
            while j < n and text[j] in " \t\n":
                j += 1
            if j < n and text[j] not in "\"'":
                end = text.find(")", j)
                if end < 0:
                    faults.append((line, "url( is not closed"))
                    return faults
                line += text.count("\n", i, end)
                prelude.append(text[i:end + 1])
                i = end + 1
                continue
        if c == "\n":
            line += 1
        if c == "{":
            open_blocks.append((line, block_name("".join(prelude))))
            prelude = []
        elif c == "}":
            if open_blocks:
                open_blocks.pop()
            else:
                faults.append((line, '"}" closes no block'))
            prelude = []
        elif c == ";":
            prelude = []
        else:
            prelude.append(c)
        i += 1
    for opened, name in open_blocks:
        faults.append((opened, f"{name} {{ is not closed"))
    return faults


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    failed = False
    for folder in argv[1:]:
        for path in sorted(pathlib.Path(folder).rglob("*.css")):
            for line, message in check_text(path.read_text(encoding="utf-8")):
                print(f"{path}:{line}: {message}")
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
