#!/usr/bin/env bash
# Starts Debian's chromium for the browser tests (or $SELVANE_CHROMIUM).
# Its headless shell, where installed, is the browser's engine without the
# desktop browser around it: a page costs it a third of the CPU time, and
# the suite runs on 2 cores.
# Chromium keeps only the last --disable-features it is given, and
# playwright-core passes a list of its own: this joins every list into one,
# so chromium.mjs can add to playwright's instead of replacing it.
set -euo pipefail
args=()
disabled=""
for a in "$@"; do
  case "$a" in
    --disable-features=*) disabled="${disabled:+$disabled,}${a#--disable-features=}" ;;
    *) args+=("$a") ;;
  esac
done
[ -z "$disabled" ] || args+=("--disable-features=$disabled")
browser="${SELVANE_CHROMIUM:-}"
if [ -z "$browser" ]; then
  browser=/usr/bin/chromium
  [ -x /usr/bin/chromium-headless-shell ] && browser=/usr/bin/chromium-headless-shell
fi
exec "$browser" "${args[@]}"
