#!/usr/bin/env bash
# Starts the server on its defaults.
set -euo pipefail
BUILD_DIR=${1:-build}
exec "$BUILD_DIR/selvane"
