#!/usr/bin/env bash
# The fault list's runner: puts each known fault (tests/mutations/faults/*.patch) into a scratch
# copy of the tree in turn, builds what its tests need with g++, runs those tests and says whether
# they caught it. A fault is "killed" when one of its tests fails in every run, "survived" when
# each of them passes in some run. Before a fault goes in, its tests run once on the unbroken
# copy: a test that already fails there proves nothing, and the fault is reported "invalid".
#
#   tests/mutations/run.sh [--runs N] [--jobs J] [--lanes L] [--keep] [FAULT...]
#
# FAULT is a patch's file name or a part of it (default: every patch). --runs N runs each fault's
# tests N times (default 5); --jobs J is ctest's and the build's -j in each lane (default: the
# CPUs divided among the lanes); --lanes L works on L faults at once, each lane in a scratch copy
# of its own (default 1). The copies and their builds live in $BX_MUTATION_DIR (default
# build-mutations/ in the checkout), kept between runs so that only what a fault touches is built
# again; --keep leaves the last fault applied to look at (one lane only).
#
# A patch is a unified diff against the tree's root, after a header of "# key: value" lines:
#   # fault: what the change breaks, as a user would feel it
#   # tests: the ctest regular expression (-R) of the tests that must catch it
#   # targets: the build targets those tests need (default: all)
# Exit status: 0 when every fault was killed, 1 when any survived or was invalid, 2 on a usage or
# set-up error.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
faults_dir=$top/tests/mutations/faults
runs=5
jobs=
lanes=1
lane=
keep=0
wanted=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=${2:?--runs N}; shift 2 ;;
    --jobs) jobs=${2:?--jobs J}; shift 2 ;;
    --lanes) lanes=${2:?--lanes L}; shift 2 ;;
    --lane) lane=${2:?}; shift 2 ;;  # internal: this process is lane K of L ("K/L")
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) wanted+=("$1"); shift ;;
  esac
done
[ -n "$jobs" ] || jobs=$(( $(nproc) / lanes > 1 ? $(nproc) / lanes : 1 ))
scratch=${BX_MUTATION_DIR:-$top/build-mutations}

header() {  # header <patch> <key>: the value of one "# key: value" line
  sed -n "s/^# $2: //p" "$1" | head -1
}

patches=()
for patch in "$faults_dir"/*.patch; do
  [ -e "$patch" ] || continue
  if [ ${#wanted[@]} -eq 0 ]; then
    patches+=("$patch")
    continue
  fi
  for w in "${wanted[@]}"; do
    case "$(basename "$patch")" in *"$w"*) patches+=("$patch"); break ;; esac
  done
done
if [ ${#patches[@]} -eq 0 ]; then
  echo "run.sh: no fault matches ${wanted[*]:-(none in $faults_dir)}" >&2
  exit 2
fi

# Several lanes: one process each over every L-th fault, in copies of their own; their verdicts
# are printed in the faults' order once all have ended.
if [ "$lanes" -gt 1 ] && [ -z "$lane" ]; then
  mkdir -p "$scratch" || exit 2
  names=()
  for patch in "${patches[@]}"; do names+=("$(basename "$patch" .patch)"); done
  pids=()
  for ((k = 0; k < lanes; k++)); do
    BX_MUTATION_DIR=$scratch/lane$k "$0" --lane "$k/$lanes" --runs "$runs" --jobs "$jobs" \
      "${names[@]}" >"$scratch/lane$k.out" 2>&1 &
    pids+=($!)
  done
  trap 'kill "${pids[@]}" 2>/dev/null' EXIT INT TERM
  status=0
  for pid in "${pids[@]}"; do wait "$pid" || status=$?; done
  outputs=()
  for ((k = 0; k < lanes; k++)); do outputs+=("$scratch/lane$k.out"); done
  printf '%-9s %-5s %s\n' verdict runs fault
  cat "${outputs[@]}" | grep -vE '^(verdict|[0-9]+ killed)' | sort -k3
  cat "${outputs[@]}" | grep -E '^[0-9]+ killed' |
    awk '{k += $1; s += $3; i += $5} END {printf "%d killed, %d survived, %d invalid\n", k, s, i}'
  exit "$status"
fi
if [ -n "$lane" ]; then
  k=${lane%/*} l=${lane#*/} mine=()
  for i in "${!patches[@]}"; do [ $((i % l)) -eq "$k" ] && mine+=("${patches[$i]}"); done
  patches=("${mine[@]}")
  [ ${#patches[@]} -gt 0 ] || { echo "0 killed, 0 survived, 0 invalid"; exit 0; }
fi

src=$scratch/src
build=$scratch/build
logs=$scratch/logs
mkdir -p "$src" "$logs" || exit 2

# The scratch copy follows the checkout as it is now, uncommitted changes included. Only a file
# whose content differs is copied, and it gets a new time, so the build there stays incremental
# and never keeps an object made from a fault.
sync_copy() {
  local list=$scratch/files.list f
  (cd "$top" && git ls-files --cached --others --exclude-standard) | sort >"$list" || return 1
  while IFS= read -r f; do
    [ -f "$top/$f" ] || continue
    if ! cmp -s "$top/$f" "$src/$f"; then
      mkdir -p "$(dirname "$src/$f")" && cp "$top/$f" "$src/$f" || return 1
    fi
  done <"$list"
  (cd "$src" && find . -type f | sed 's|^\./||' | sort) | comm -23 - "$list" |
    while IFS= read -r f; do rm -f "$src/$f"; done
}
sync_copy || { echo "run.sh: cannot copy the checkout to $src" >&2; exit 2; }
if ! (cd "$src" && cmake --preset gcc -B "$build" >"$logs/configure.log" 2>&1); then
  echo "run.sh: configuring the scratch copy failed (see $logs/configure.log)" >&2
  exit 2
fi

build_targets() {  # build_targets <log> <targets...>
  local log=$1; shift
  if [ $# -eq 0 ]; then
    cmake --build "$build" -j "$jobs" >"$log" 2>&1
  else
    cmake --build "$build" -j "$jobs" --target "$@" >"$log" 2>&1
  fi
}

# run_tests <regex> <log> [repeats]: 0 when every selected test passed (with repeats, in some one
# of that many runs: ctest gives a test up to that many tries, until it passes).
run_tests() {
  local repeat=()
  [ "${3:-1}" -gt 1 ] && repeat=(--repeat "until-pass:$3")
  ctest --test-dir "$build" -R "$1" -j "$jobs" --resource-spec-file "$build/cpus.json" \
    --no-tests=error --output-on-failure "${repeat[@]}" >"$2" 2>&1
}

# patch(1), not git apply: in a scratch copy inside a checkout, git would apply to the checkout's
# paths or silently skip the ones outside the current folder.
apply_patch() {  # apply_patch <patch> [-R]
  patch -p1 --batch --silent --no-backup-if-mismatch -d "$src" "${@:2}" <"$1"
}

killed=0 survived=0 invalid=0
declare -A clean_verdict  # tests regex -> 0 when they passed on the unbroken copy
printf '%-9s %-5s %s\n' verdict runs fault
for patch in "${patches[@]}"; do
  name=$(basename "$patch" .patch)
  regex=$(header "$patch" tests)
  read -r -a targets <<<"$(header "$patch" targets)"
  if [ -z "$regex" ]; then
    printf '%-9s %-5s %s (no "# tests:" line)\n' invalid - "$name"
    invalid=$((invalid + 1))
    continue
  fi
  # The tests must pass on the unbroken copy, or their failure below says nothing.
  if [ -z "${clean_verdict[$regex]:-}" ]; then
    if build_targets "$logs/$name.clean-build.log" "${targets[@]}" &&
       run_tests "$regex" "$logs/$name.clean.log"; then
      clean_verdict[$regex]=0
    else
      clean_verdict[$regex]=1
    fi
  fi
  if [ "${clean_verdict[$regex]}" -ne 0 ]; then
    printf '%-9s %-5s %s (its tests fail without the fault: %s)\n' invalid - "$name" \
      "$logs/$name.clean.log"
    invalid=$((invalid + 1))
    continue
  fi
  if ! apply_patch "$patch" >"$logs/$name.apply.log" 2>&1; then
    printf '%-9s %-5s %s (does not apply: %s)\n' invalid - "$name" "$logs/$name.apply.log"
    invalid=$((invalid + 1))
    apply_patch "$patch" -R >/dev/null 2>&1  # whatever part of it went in
    continue
  fi
  if ! build_targets "$logs/$name.build.log" "${targets[@]}"; then
    printf '%-9s %-5s %s (does not build with the fault: %s)\n' invalid - "$name" \
      "$logs/$name.build.log"
    invalid=$((invalid + 1))
  elif run_tests "$regex" "$logs/$name.runs.log" "$runs"; then
    printf '%-9s %-5s %s (passed in a run: %s)\n' survived "<$runs" "$name" "$logs/$name.runs.log"
    survived=$((survived + 1))
  else
    printf '%-9s %-5s %s\n' killed "$runs/$runs" "$name"
    killed=$((killed + 1))
  fi
  if [ "$keep" -eq 0 ] || [ "$patch" != "${patches[-1]}" ]; then
    apply_patch "$patch" -R >/dev/null || { echo "run.sh: cannot undo $name" >&2; exit 2; }
  fi
done
echo "$killed killed, $survived survived, $invalid invalid"
[ "$survived" -eq 0 ] && [ "$invalid" -eq 0 ]
