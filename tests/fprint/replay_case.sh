#!/usr/bin/env bash
# Runs one case of a replay test program RUNS times, each in a fresh umockdev (a recording plays
# back once per process): replay_case.sh RUNS RECORDING_FOLDER PROGRAM CASE. Fails when a run
# fails, and when the case's name selects no test at all (a renamed test must not pass unseen).
set -euo pipefail
runs=$1 recording=$2 program=$3 case=$4
here=$(dirname "$0")
# A run that fails before the program printed anything never reached the code under test
# (GoogleTest flushes its output as a test starts, and anything the library or libfprint says
# goes to stderr at once): umockdev's emulation died while setting up. Such a run is tried once
# more, and said so; any other failure fails the case, with its exit status.
restarts=0
for run in $(seq 1 "$runs"); do
  status=0
  log=$("$here/replay.sh" "$recording" "$program" --gtest_filter="$case" 2>&1) || status=$?
  if [ "$status" -ne 0 ] && [ -z "$log" ] && [ "$restarts" -eq 0 ]; then
    restarts=1
    echo "run $run of $runs ended with status $status before the program printed anything; again"
    status=0
    log=$("$here/replay.sh" "$recording" "$program" --gtest_filter="$case" 2>&1) || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    printf '%s\n' "$log"
    echo "run $run of $runs failed with status $status"
    exit 1
  fi
  if ! grep -q '^\[  PASSED  \] 1 test\.' <<<"$log"; then
    printf '%s\n' "$log"
    echo "run $run of $runs: the filter $case selected no test (or more than one)"
    exit 1
  fi
done
echo "$runs runs of $case passed"
