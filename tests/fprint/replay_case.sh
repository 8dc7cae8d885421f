#!/usr/bin/env bash
# Runs one case of a replay test program RUNS times, each in a fresh umockdev (a recording plays
# back once per process): replay_case.sh RUNS RECORDING_FOLDER PROGRAM CASE. Fails when a run
# fails, and when the case's name selects no test at all (a renamed test must not pass unseen).
set -euo pipefail
runs=$1 recording=$2 program=$3 case=$4
here=$(dirname "$0")
for run in $(seq 1 "$runs"); do
  log=$("$here/replay.sh" "$recording" "$program" --gtest_filter="$case" 2>&1) || {
    printf '%s\n' "$log"
    echo "run $run of $runs failed"
    exit 1
  }
  if ! grep -q '^\[  PASSED  \] 1 test\.' <<<"$log"; then
    printf '%s\n' "$log"
    echo "run $run of $runs: the filter $case selected no test (or more than one)"
    exit 1
  fi
done
echo "$runs runs of $case passed"
