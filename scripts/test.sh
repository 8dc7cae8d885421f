#!/usr/bin/env bash
# The test command: installs what it needs, then builds and runs the whole suite with g++ (the
# packages' test included), again with clang (thread-safety analysis on) under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests with clang under
# ThreadSanitizer, then a short fuzz run beside a valgrind memcheck run of the reliability
# campaigns.
# It always ends with one line "N passed, M failed, K skipped" (a fuzz or valgrind run, or a
# suite that does not build, counts as one test) and fails when anything failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1
if ! "$top/scripts/install-deps.sh" test; then
  echo "0 passed, 1 failed, 0 skipped"
  exit 1
fi
installed_in=$SECONDS

# Most tests wait for monitor passes, so many run at once even on few cores; those that keep a CPU
# busy take one each from the pool of tests/CMakeLists.txt (cpus.json), never more than there are.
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
# Each of the four stress seeds runs this long in each suite (20 s by hand): three suites of them
# are the longest CPU-bound work of the run.
export BX_STRESS_SECONDS=${BX_STRESS_SECONDS:-12}

passed=0 failed=0 skipped=0
failures=()
stage_names=(install) stage_seconds=("$installed_in")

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

timed() {  # timed <stage> <seconds>: one row of the closing table of stage times
  stage_names+=("$1")
  stage_seconds+=("$2")
}

# Configures and builds one preset into its tree; its output goes to <tree>.build.log, and the
# end of it to the terminal when the build fails. The sanitized trees are built in the background
# while the tests before them run: those mostly wait for monitor passes and replays, and leave
# CPU idle that the builds take.
build() {  # build <preset>
  local dir=$root/$1 log=$root/$1.build.log
  { cmake --preset "$1" -B "$dir" && cmake --build "$dir" && build_packaging_tree "$dir"; } \
    >"$log" 2>&1
}
# The packages' Release tree, where the tree has the packaging test: built here, with the suite,
# the test itself only packs and checks.
build_packaging_tree() {  # build_packaging_tree <tree>
  # Asked by name: a pipe into `grep -q` would end ninja by SIGPIPE, and pipefail then says no.
  if ninja -C "$1" -t query packaging_tree >/dev/null 2>&1; then
    cmake --build "$1" --target packaging_tree
  fi
}
report_build() {  # report_build <preset> <status>
  if [ "$2" -ne 0 ]; then
    echo "--- $1: the build failed; the end of $root/$1.build.log:"
    tail -40 "$root/$1.build.log" | sed 's/^/    /'
    fail "$1: build"
    return 1
  fi
}

tests() {  # tests <preset>: ctest over a built tree
  local name=$1 dir=$root/$1 log=$root/$1.ctest.log
  ctest --preset "$name" --test-dir "$dir" -j "$jobs" --resource-spec-file "$dir/cpus.json" 2>&1 |
    tee "$log"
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

# Each background build writes its status and wall time to <tree>.build.status when it ends.
background_builds() {
  local preset t
  for preset in clang-asan clang-tsan fuzz; do
    t=$SECONDS
    if [ "$preset" = fuzz ]; then
      { cmake --preset fuzz -B "$root/fuzz" &&
        cmake --build "$root/fuzz" --target bx_driver_fuzz bx_fprint_protocol_fuzz \
          bx_session_fuzz; } >"$root/fuzz.build.log" 2>&1
    else
      build "$preset"
    fi
    echo "$? $((SECONDS - t))" >"$root/$preset.build.status"
  done
}
await_build() {  # await_build <preset>: waits for a background build; its status
  local status seconds
  while [ ! -s "$root/$1.build.status" ]; do
    if ! kill -0 "$builder" 2>/dev/null; then
      sleep 1  # the status file is written just before the builder ends
      [ -s "$root/$1.build.status" ] || { echo "1 0" >"$root/$1.build.status"; }
      break
    fi
    sleep 1
  done
  read -r status seconds <"$root/$1.build.status"
  timed "$1 build (background)" "$seconds"
  report_build "$1" "$status"
}

echo "=== gcc: build ==="
t=$SECONDS
build gcc
gcc_status=$?
timed "gcc build" $((SECONDS - t))
rm -f "$root"/{clang-asan,clang-tsan,fuzz}.build.status
# In a session of its own, so that an early end takes its compilers down with it. Where the
# kernel groups sessions for scheduling (autogroup), the session is a group beside the tests'
# and `nice` ranks its processes only inside it: the group itself is made nice 5, so that the
# builds take the CPU the tests leave (most of them wait on monitor passes, replays and bounds)
# and a quarter of it when both want it all. (At nice 19 they starved behind other work on a
# busy machine, and the sanitized suites waited for their trees; at nice 0 they took half.)
setsid nice -n 19 bash -c "echo 5 2>/dev/null >/proc/self/autogroup; $(declare -f build build_packaging_tree background_builds); root='$root'; background_builds" \
  </dev/null &
builder=$!
trap 'kill -- -"$builder" 2>/dev/null' EXIT

for preset in gcc clang-asan clang-tsan; do
  if [ "$preset" = gcc ]; then
    report_build gcc "$gcc_status" || continue
  else
    echo "=== $preset: build (in the background since the gcc build) ==="
    await_build "$preset" || continue
  fi
  echo "=== $preset: tests ==="
  t=$SECONDS
  tests "$preset"
  timed "$preset tests" $((SECONDS - t))
done
# The fuzz run is bounded by time and memcheck by work, and memcheck runs one thread at a time:
# side by side, each has a CPU and the pair takes as long as the longer one. Each one's output goes
# to a log, printed once both have ended.
fuzz_log=$root/fuzz.log valgrind_log=$root/valgrind.log
t=$SECONDS
fuzzer=
if await_build fuzz; then
  "$top/scripts/reliability.sh" fuzz 30 "$root/fuzz" >"$fuzz_log" 2>&1 &
  fuzzer=$!
fi
"$top/scripts/reliability.sh" valgrind "$root/gcc" >"$valgrind_log" 2>&1
valgrind_status=$?
valgrind_seconds=$((SECONDS - t))
if [ -n "$fuzzer" ]; then
  wait "$fuzzer"
  fuzz_status=$?
  echo "=== fuzz (30 s, and a quarter and a half of it) ==="
  cat "$fuzz_log"
  if [ "$fuzz_status" -eq 0 ]; then passed=$((passed + 1)); else fail fuzz; fi
  timed "fuzz" $((SECONDS - t))
fi
echo "=== valgrind memcheck ==="
cat "$valgrind_log"
if [ "$valgrind_status" -eq 0 ]; then passed=$((passed + 1)); else fail "valgrind memcheck"; fi
timed "valgrind memcheck (beside the fuzz run)" "$valgrind_seconds"

if [ ${#failures[@]} -eq 0 ]; then
  echo "=== all suites passed ==="
else
  for preset in gcc clang-asan clang-tsan; do failed_outputs "$preset"; done
  echo "=== failed: ${failures[*]} ==="
fi
echo "=== stage times (wall; the background builds overlap the tests before them) ==="
for i in "${!stage_names[@]}"; do
  printf '  %-34s %3d min %02d s\n' "${stage_names[$i]}" $((stage_seconds[i] / 60)) \
    $((stage_seconds[i] % 60))
done
total=$SECONDS
printf '  %-34s %3d min %02d s\n' "whole run" $((total / 60)) $((total % 60))
echo "$passed passed, $failed failed, $skipped skipped"
[ ${#failures[@]} -eq 0 ] && [ "$failed" -eq 0 ]
