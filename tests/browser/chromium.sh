#!/usr/bin/env bash
# Starts Debian's chromium (or $SELVANE_CHROMIUM) for the browser tests.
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
exec "${SELVANE_CHROMIUM:-/usr/bin/chromium}" "${args[@]}"
