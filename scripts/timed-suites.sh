#!/usr/bin/env bash
# Runs the test suites one after another, each as "make <suite>", and prints
# how long each took and the total. Every suite runs even when one before it
# failed; the exit status is non-zero when any failed.
#   timed-suites.sh suite...   (e.g. unit e2e browser)
set -uo pipefail
make_cmd="${MAKE:-make}"
declare -a lines=()
failed=0
passed_count=0
failed_count=0
start_all=$(date +%s)
for suite in "$@"; do
  start=$(date +%s)
  $make_cmd --no-print-directory "$suite"
  rc=$?
  took=$(( $(date +%s) - start ))
  status="passed"
  if [ $rc -ne 0 ]; then status="FAILED"; failed=1; failed_count=$((failed_count + 1)); else passed_count=$((passed_count + 1)); fi
  lines+=("$(printf '%-8s %4d:%02d  %s' "$suite" $((took / 60)) $((took % 60)) "$status")")
  printf '== %s took %d:%02d (%s)\n' "$suite" $((took / 60)) $((took % 60)) "$status"
done
total=$(( $(date +%s) - start_all ))
echo "== suite times"
printf '%s\n' "${lines[@]}"
printf '%-8s %4d:%02d\n' "total" $((total / 60)) $((total % 60))
echo "suites: $passed_count passed, $failed_count failed"
exit $failed
