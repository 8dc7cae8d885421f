#!/usr/bin/env bash
# The benchmark command: configures build-bench (the bench preset: clang, Release, benchmarks
# on), builds, runs the suite, prints the table of goals and figures, and writes
# bench/results/latest.json, its raw samples, the table and the two plots.
#   scripts/bench.sh                 configure, build and run
#   scripts/bench.sh [--fprint <bx_bench_fprint>] --run <bx_bench>
#                                    run already built programs (the `bench` CMake target)
# Extra arguments after those go to bx_bench (e.g. --benchmark_filter=Throughput).
# bx_bench_fprint (the libfprint reader library on its virtual reader) is built and run when
# libfprint is found; its results land in latest-fprint*.json and join the same table.
# BX_BENCH_IDLE_S / BX_BENCH_IDLE_CAPTURING_S shorten the idle measurements (30 s / 10 s).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BX_BENCH_BUILD:-$top/build-bench}
results=$top/bench/results
"$top/scripts/install-deps.sh" bench

fprint_binary=
if [ "${1:-}" = "--fprint" ]; then
  fprint_binary=$2
  shift 2
fi
if [ "${1:-}" = "--run" ]; then
  binary=$2
  shift 2
else
  compilers=()  # CC / CXX replace the preset's clang
  [ -n "${CC:-}" ] && compilers+=(-DCMAKE_C_COMPILER="$CC")
  [ -n "${CXX:-}" ] && compilers+=(-DCMAKE_CXX_COMPILER="$CXX")
  (cd "$top" && cmake --preset bench -B "$build" "${compilers[@]}" >/dev/null)
  cmake --build "$build"
  binary=$build/bin/bx_bench
  # Present only when libfprint was found at configure time.
  if [ -x "$build/bin/bx_bench_fprint" ]; then
    fprint_binary=$build/bin/bx_bench_fprint
  fi
fi

mkdir -p "$results" "$top/docs/plots"
# No scenario from the environment: the bench scripts every reader itself.
export BXSIM_SCENARIO=none
unset BXSIM_SCENARIO_TEXT
"$binary" --benchmark_out="$results/latest.json" --benchmark_out_format=json \
  --bx_samples_out="$results/latest-samples.json" "$@"
fprint_args=()
rm -f "$results/latest-fprint.json" "$results/latest-fprint-samples.json"
if [ -n "$fprint_binary" ]; then
  "$fprint_binary" --benchmark_out="$results/latest-fprint.json" --benchmark_out_format=json \
    --bx_samples_out="$results/latest-fprint-samples.json"
  fprint_args=(--also "$results/latest-fprint.json" "$results/latest-fprint-samples.json")
else
  echo "bx_bench_fprint not built (libfprint-2 not found): no libfprint figures" >&2
fi

# Debian's matplotlib lives with the system python; without it the script prints the table and
# skips the plot.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
# The not-worse goals (idle cost, memory per reader, the monitor pass) compare with baseline.json,
# the run before the simulator's per-grab wake.
"$python" "$top/scripts/plot_bench.py" "$results/latest.json" "$results/latest-samples.json" \
  "${fprint_args[@]}" --baseline "$results/baseline.json" --table "$results/latest-table.md" \
  --plot "$top/docs/plots/latency.png" --scale-plot "$top/docs/plots/scale.png"
