#!/bin/sh
# scripts/run.sh takes a relative DIR (and BX_BUILD_DIR) from the folder it is called from, and
# names the folder it wrote to in full. Stand-ins for cmake, dpkg-query and bxhost keep it from
# installing or building anything: the stand-in bxhost notes the folder it was handed.
#   run_sh_test.sh SOURCE_DIR
set -eu
top=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/bxrun-XXXXXX")
name=bxrun-test-$$  # a relative name that a wrong script would create in the repository
trap 'rm -rf "$work" "$top/$name"' EXIT
mkdir -p "$work/stubs" "$work/build/bin" "$work/caller/deeper"
printf '#!/bin/sh\nexit 0\n' >"$work/stubs/cmake"
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$work/stubs/dpkg-query"
cat >"$work/build/bin/bxhost" <<'STUB'
#!/bin/sh
while [ $# -gt 0 ]; do
  if [ "$1" = --out ]; then printf '%s\n' "$2" >"$BXTEST_OUT_LOG"; fi
  shift
done
STUB
chmod +x "$work/stubs/cmake" "$work/stubs/dpkg-query" "$work/build/bin/bxhost"

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# Each case: the folder to call from, BX_BUILD_DIR as given, DIR as given, the folder meant.
check() {
  from=$1 build_dir=$2 dir=$3 meant=$4
  rm -f "$work/out.log"
  if ! output=$(cd "$from" && PATH="$work/stubs:$PATH" BX_BUILD_DIR="$build_dir" \
      BXTEST_OUT_LOG="$work/out.log" "$top/scripts/run.sh" "$dir" 2>&1); then
    fail "run.sh $dir from $from failed: $output"
    return
  fi
  [ -d "$meant" ] || fail "run.sh $dir from $from did not make $meant"
  handed=$(cat "$work/out.log" 2>/dev/null || echo "(bxhost not run)")
  [ "$handed" = "$meant" ] || fail "run.sh $dir from $from handed bxhost $handed, not $meant"
  case $output in
    *"are in $meant"*) ;;
    *) fail "run.sh $dir from $from does not name $meant in full: $output" ;;
  esac
}

caller=$(cd "$work/caller" && pwd)
check "$caller" "$work/build" "$name" "$caller/$name"
check "$caller/deeper" ../../build "$name/inner" "$caller/deeper/$name/inner"
check "$caller" "$work/build" "$caller/absolute" "$caller/absolute"
[ ! -e "$top/$name" ] ||
  fail "run.sh made its folder in the repository, not where it was called"
exit $failed
