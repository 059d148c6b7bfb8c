#!/usr/bin/env python3
"""Reference for the duplicate scan benchmark: the same bytes per file (ten
64 KiB samples at tenths of the size above 640 KiB, else the whole file)
hashed with SHA-256, one file after another. Prints the number of files."""
import hashlib
import os
import sys

LIMIT = 655360
SAMPLE = 65536

count = 0
for folder, _, names in os.walk(sys.argv[1]):
    for name in sorted(names):
        path = os.path.join(folder, name)
        h = hashlib.sha256()
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            if size > LIMIT:
                step = size // 10
                for i in range(10):
                    f.seek(i * step)
                    h.update(f.read(SAMPLE))
            else:
                h.update(f.read())
        h.hexdigest()
        count += 1
print(count)
