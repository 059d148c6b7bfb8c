#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks
# need. Idempotent: apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libsqlitecpp-dev libsqlite3-dev sqlite3 libre2-dev libarchive-dev libssl-dev
  libvips-dev libjpeg-dev libspdlog-dev libfmt-dev libcurl4-openssl-dev libgtest-dev libgmock-dev
  ffmpeg python3 python3-pytest python3-pytest-xdist xz-utils zip curl
  python3-numpy python3-opencv python3-cryptography
  wrk nginx-light time
  clang-tidy-16
  valgrind
  chromium chromium-headless-shell fonts-noto-cjk
)
# Node and npm run the browser tests. A machine whose node already brings
# npm (a node build that bundles it conflicts with Debian's npm) keeps it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' npm packages (playwright-core, and ESLint for make lint), pinned by their lock file.
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if ! (cd "$browser_tests" && node -e 'const l=require("./package-lock.json");let ok=true;for(const [p,v] of Object.entries(l.packages)){if(!p)continue;try{ok=ok&&require("./"+p+"/package.json").version===v.version}catch{ok=false}}process.exit(ok?0:1)' 2>/dev/null); then
  (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error)
fi
