#!/usr/bin/env bash
# The test command: installs what it needs, then builds and runs the whole suite with g++ (the
# packages' test included), again with clang (thread-safety analysis on) under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests with clang under
# ThreadSanitizer, a short fuzz run and a valgrind memcheck run of the reliability campaigns.
# It always ends with one line "N passed, M failed, K skipped" (a fuzz or valgrind run, or a
# suite that does not build, counts as one test) and fails when anything failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1
if ! "$top/scripts/install-deps.sh" test; then
  echo "0 passed, 1 failed, 0 skipped"
  exit 1
fi

# Hot-plug tests mostly wait for monitor passes, so run many at once even on few cores.
jobs=$(( $(nproc) * 3 ))
[ "$jobs" -lt 16 ] && jobs=16
root=${BX_BUILD_ROOT:-$top/build-test}
mkdir -p "$root"

# Reports name functions and lines through the llvm-symbolizer of the clang in use (llvm-14
# puts it in clang's own folder only). Found on PATH, it serves also the children whose
# sanitizer options a test sets itself.
llvm_bin=$(dirname "$(readlink -f "$(command -v clang)")")
export PATH=$PATH:$llvm_bin
export ASAN_SYMBOLIZER_PATH=$llvm_bin/llvm-symbolizer
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

passed=0 failed=0 skipped=0
failures=()

# count <log>: adds one ctest run's totals. ctest counts a skipped test among the passed ones,
# so the skipped ones (listed as "(Skipped)") are taken out of them.
count() {
  local line total bad skip
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  skip=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)$' "$1")
  passed=$((passed + ${total:-0} - ${bad:-0} - skip))
  failed=$((failed + ${bad:-0}))
  skipped=$((skipped + skip))
  [ -n "$line" ]  # no summary: ctest itself did not run
}

fail() {  # fail <what>: one failure that ctest did not count
  failed=$((failed + 1))
  failures+=("$1")
}

suite() {  # suite <preset>: configure, build and test with the preset of that name
  local name=$1 dir=$root/$1 log=$root/$1.ctest.log
  echo "=== $name ==="
  if ! cmake --preset "$name" -B "$dir" >/dev/null || ! cmake --build "$dir"; then
    fail "$name: build"
    return
  fi
  ctest --preset "$name" --test-dir "$dir" -j "$jobs" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  count "$log" || fail "$name: ctest"
  [ "$status" -eq 0 ] || failures+=("$name")
}

# failed_outputs <preset>: the end of each failed test's output, from ctest's own log, so that a
# run whose output is read from its tail still shows what failed and why.
failed_outputs() {
  local log=$root/$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk -v suite="$1" '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; n = 0; bad = 0; next }
    /^Test Failed\./ { bad = 1 }
    / end time: / {
      if (bad && shown++ < 4) {
        printf "--- %s: %s failed; the end of its output:\n", suite, name
        for (i = (n > 40 ? n - 40 : 0); i < n; i++) print "    " buf[i % 40]
      }
      next
    }
    { buf[n % 40] = $0; n++ }
  ' "$log"
}

step() {  # step <name> <command...>: a run that passes or fails as a whole
  local name=$1; shift
  echo "=== $name ==="
  if "$@"; then passed=$((passed + 1)); else fail "$name"; fi
}

suite gcc
suite clang-asan
suite clang-tsan
step "fuzz (60 s + 30 s)" "$top/scripts/reliability.sh" fuzz 60 "$root/fuzz"
step "valgrind memcheck" "$top/scripts/reliability.sh" valgrind "$root/gcc"

if [ ${#failures[@]} -eq 0 ]; then
  echo "=== all suites passed ==="
else
  for preset in gcc clang-asan clang-tsan; do failed_outputs "$preset"; done
  echo "=== failed: ${failures[*]} ==="
fi
echo "$passed passed, $failed failed, $skipped skipped"
[ ${#failures[@]} -eq 0 ] && [ "$failed" -eq 0 ]
