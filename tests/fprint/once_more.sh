#!/bin/sh
# Runs a hot-plug test; when it exits 3, its sign that umockdev's emulation (not the host) failed
# a reader it set up, runs it again, up to four runs in all. On a loaded machine the emulation
# fails that way in about one run of eight (a replay's client killed mid-transfer leaves umockdev
# 0.17's handler broken), so a single second run still failed now and then. Any other failure,
# or the sign four times, fails.
runs=1
"$@"
status=$?
while [ "$status" -eq 3 ] && [ "$runs" -lt 4 ]; do
  echo "(the emulation failed the test's reader: made once more)"
  runs=$((runs + 1))
  "$@"
  status=$?
done
[ "$status" -eq 0 ]
