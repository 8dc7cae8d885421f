#!/bin/sh
# Runs a hot-plug test; when it exits 3, its sign that umockdev's emulation (not the host) failed
# a reader it set up, runs it once more. Any other failure, or the same sign twice, fails.
"$@"
status=$?
if [ "$status" -eq 3 ]; then
  echo "(the emulation failed the test's reader: made once more)"
  "$@"
  status=$?
fi
[ "$status" -eq 0 ]
