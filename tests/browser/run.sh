#!/usr/bin/env bash
# Runs the browser tests against the binaries of a build folder, with one
# chromium for the whole run (suite.mjs). Installs the pinned
# packages (playwright-core, ESLint) first when node_modules does not match the lock file.
# Usage: run.sh [build folder] [file.test.mjs ...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
shift || true
cd "$here"
# npm ci only when an installed package differs from the lock file.
if ! node -e 'const l=require("./package-lock.json");let ok=true;for(const [p,v] of Object.entries(l.packages)){if(!p)continue;try{ok=ok&&require("./"+p+"/package.json").version===v.version}catch{ok=false}}process.exit(ok?0:1)' 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
fi
export SELVANE_BIN_DIR="$build"
export SELVANE_SCREENSHOT_DIR="$build/browser-screenshots"
exec node suite.mjs "$@"
