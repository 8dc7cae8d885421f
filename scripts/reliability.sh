#!/usr/bin/env bash
# Reliability campaigns that do not fit a ctest run:
#   reliability.sh fuzz [seconds] [build-dir]   libFuzzer runs of fuzz/driver_fuzz.cpp (default
#                                               60 s), fuzz/fprint_protocol_fuzz.cpp (a quarter)
#                                               and fuzz/session_fuzz.cpp (half as long)
#   reliability.sh valgrind [build-dir]         memcheck over the stress, fault and unplug tests
#   reliability.sh stress <seed> [seconds] [build-dir]   replays one stress seed
# Any crash, broken rule, leak or memory error fails the command.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-}
shift || true

configure() {  # configure <preset> <dir>
  (cd "$top" && cmake --preset "$1" -B "$2" >/dev/null)
}

case "$what" in
  fuzz)
    seconds=${1:-60}
    dir=${2:-$top/build-test/fuzz}
    configure fuzz "$dir"
    if ! cmake --build "$dir" --target bx_driver_fuzz bx_fprint_protocol_fuzz bx_session_fuzz \
      >"$dir/fuzz-build.log" 2>&1; then
      tail -40 "$dir/fuzz-build.log"
      exit 1
    fi
    # New inputs go to a scratch corpus; the repository's corpus only seeds it. Each fuzzer's
    # output goes to a log of its own beside the build; what is printed is its verdict (and, for
    # a failure, the end of its log with the crash and the input that caused it).
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    fuzz_one() {  # fuzz_one <program> <seconds> <max-len> <artifact prefix> <seed corpus>
      local program=$1 log=$dir/$1.log status
      mkdir -p "$work/$program"
      (cd "$dir" && "./bin/$program" -max_total_time="$2" -max_len="$3" -timeout=10 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$4" "$work/$program" "$5") \
        >"$log" 2>&1
      status=$?
      local runs
      runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
      if [ "$status" -eq 0 ]; then
        echo "fuzz: $program passed: ${runs:-?} inputs in $2 s (log: $log)"
      else
        echo "fuzz: $program FAILED (exit $status); the end of $log:"
        tail -60 "$log" | sed 's/^/    /'
      fi
      return "$status"
    }
    verdict=0
    fuzz_one bx_driver_fuzz "$seconds" 512 "$dir/" "$top/fuzz/corpus" || verdict=1
    # The libfprint library's protocol decoder: small, so a quarter of the time covers it.
    fuzz_one bx_fprint_protocol_fuzz "$(( seconds / 4 > 5 ? seconds / 4 : 5 ))" 65536 \
      "$dir/fprint-" "$top/fuzz/fprint_corpus" || verdict=1
    fuzz_one bx_session_fuzz "$(( (seconds + 1) / 2 ))" 4096 "$dir/" "$top/fuzz/corpus-session" ||
      verdict=1
    exit "$verdict"
    ;;
  valgrind)
    dir=${1:-$top/build-test/gcc}
    configure gcc "$dir"
    cmake --build "$dir" --target reliability_stress_test reliability_fault_test \
      reliability_unplug_test
    memcheck=(valgrind --tool=memcheck --fair-sched=yes --leak-check=full
      --show-leak-kinds=definite,indirect,possible
      --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99
      --suppressions="$top/tests/reliability/valgrind.supp")
    # Memcheck runs one thread at a time, many times slower: every bound of the tests with it.
    export BX_TEST_SLOWDOWN=${BX_TEST_SLOWDOWN:-20}
    for program in reliability_unplug_test reliability_fault_test; do
      echo "=== valgrind $program ==="
      "${memcheck[@]}" "$dir/bin/$program"
    done
    echo "=== valgrind reliability_stress_test (seed 1) ==="
    # Under memcheck every thread runs in turn: smaller bursts, a generous watchdog.
    BX_STRESS_SECONDS=${BX_STRESS_SECONDS:-20} BX_STRESS_BURST=${BX_STRESS_BURST:-12} \
      BX_WATCHDOG_SECONDS=900 "${memcheck[@]}" \
      "$dir/bin/reliability_stress_test" --gtest_filter='Seeds/Stress.*/0'
    ;;
  stress)
    seed=${1:?seed}
    seconds=${2:-20}
    dir=${3:-$top/build-test/gcc}
    configure gcc "$dir"
    cmake --build "$dir" --target reliability_stress_test
    BX_STRESS_SEED=$seed BX_STRESS_SECONDS=$seconds \
      "$dir/bin/reliability_stress_test" --gtest_filter='Seeds/Stress.*/0'
    ;;
  *)
    sed -n '2,6p' "$0"
    exit 2
    ;;
esac
