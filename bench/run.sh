#!/usr/bin/env bash
# Runs every benchmark program built from bench/.
set -euo pipefail
BUILD_DIR=${1:-build}
for b in "$BUILD_DIR"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
