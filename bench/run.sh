#!/usr/bin/env bash
# Runs every benchmark program built from bench/, then the benchmark scripts.
set -euo pipefail
BUILD_DIR=${1:-build}
for b in "$BUILD_DIR"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
for s in "$(dirname "$0")"/*_bench.sh; do
  [ -f "$s" ] || continue
  echo "== $(basename "$s")"
  bash "$s" "$BUILD_DIR"
done
