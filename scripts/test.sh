#!/usr/bin/env bash
# The test command: installs what it needs, then builds and runs the whole suite with g++, again
# with clang (thread-safety analysis on) under AddressSanitizer + UndefinedBehaviorSanitizer,
# the concurrency tests with clang under ThreadSanitizer, a short fuzz run and a valgrind
# memcheck run of the reliability campaigns. Any failure or report fails it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"

# Hot-plug tests mostly wait for monitor passes, so run many at once even on few cores.
jobs=$(( $(nproc) * 3 ))
[ "$jobs" -lt 16 ] && jobs=16
root=${BX_BUILD_ROOT:-$top/build-test}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

suite() {  # suite <name> <ctest args...> -- <cmake args...>
  local name=$1; shift
  local ctest_args=()
  while [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  shift
  echo "=== $name ==="
  cmake -S "$top" -B "$root/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$root/$name"
  (cd "$root/$name" && ctest -j "$jobs" --output-on-failure --timeout 300 "${ctest_args[@]}") \
    | tee "$root/$name.ctest.log"
  local ran
  ran=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$root/$name.ctest.log")
  passed=$((passed + ${ran:-0}))
}
passed=0

suite gcc -- -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
suite clang-asan -- -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBX_SANITIZE=address
suite clang-tsan -L concurrency -- -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBX_SANITIZE=thread
echo "=== fuzz (60 s) ==="
"$top/scripts/reliability.sh" fuzz 60 "$root/fuzz"
echo "=== valgrind memcheck ==="
"$top/scripts/reliability.sh" valgrind "$root/gcc"
echo "=== all suites passed ==="
echo "$passed passed, 0 failed"
