#!/usr/bin/env bash
# The benchmark command: configures build-bench (Release, benchmarks on), builds, runs the suite,
# prints the table, and writes bench/results/latest.json, its raw samples and the plot.
#   scripts/bench.sh                 configure, build and run
#   scripts/bench.sh --run <binary>  run an already built bx_bench (the `bench` CMake target)
# Extra arguments after those go to the benchmark program (e.g. --benchmark_filter=Throughput).
# BX_BENCH_IDLE_S / BX_BENCH_IDLE_CAPTURING_S shorten the idle measurements (30 s / 10 s).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BX_BENCH_BUILD:-$top/build-bench}
results=$top/bench/results
"$top/scripts/install-deps.sh" python3-matplotlib

if [ "${1:-}" = "--run" ]; then
  binary=$2
  shift 2
else
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBX_BUILD_BENCH=ON \
    -DBX_BUILD_TESTS=OFF -DBX_BUILD_HOST=OFF -DBX_BUILD_FPRINT=OFF \
    -DCMAKE_C_COMPILER="${CC:-clang}" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" >/dev/null
  ninja -C "$build" bx_bench
  binary=$build/bin/bx_bench
fi

mkdir -p "$results" "$top/docs/plots"
# No scenario from the environment: the bench scripts every reader itself.
export BXSIM_SCENARIO=none
unset BXSIM_SCENARIO_TEXT
"$binary" --benchmark_out="$results/latest.json" --benchmark_out_format=json \
  --bx_samples_out="$results/latest-samples.json" "$@"

# Debian's matplotlib lives with the system python; the plot script falls back to its own PNG
# writer without it.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" "$top/scripts/plot_bench.py" "$results/latest.json" "$results/latest-samples.json" \
  --table "$results/latest-table.md" --plot "$top/docs/plots/latency.png"
