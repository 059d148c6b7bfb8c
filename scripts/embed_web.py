#!/usr/bin/env python3
"""Writes a C++ source holding every file under the web folder."""
import os
import sys

root, out = sys.argv[1], sys.argv[2]
files = []
for base, dirs, names in os.walk(root):
    dirs.sort()
    for name in sorted(names):
        full = os.path.join(base, name)
        rel = os.path.relpath(full, root).replace(os.sep, "/")
        with open(full, "rb") as f:
            files.append((rel, f.read(), int(os.path.getmtime(full))))

os.makedirs(os.path.dirname(out), exist_ok=True)
tmp = out + ".tmp"
with open(tmp, "w") as f:
    f.write('#include "http/web_assets.hpp"\n\nnamespace selvane::http {\nnamespace {\n')
    for i, (rel, data, _) in enumerate(files):
        f.write(f"const unsigned char kData{i}[] = {{")
        f.write(",".join(str(b) for b in data) or "0")
        f.write("};\n")
    f.write("}  // namespace\n\nconst std::vector<EmbeddedFile>& embeddedWebFiles() {\n")
    f.write("    static const std::vector<EmbeddedFile> files = {\n")
    for i, (rel, data, mtime) in enumerate(files):
        f.write(f'        {{"{rel}", std::string_view(reinterpret_cast<const char*>(kData{i}), {len(data)})}},\n')
    f.write("    };\n    return files;\n}\n\n}  // namespace selvane::http\n")
os.replace(tmp, out)
