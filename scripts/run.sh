#!/usr/bin/env bash
# The main job on the simulated readers: installs what it needs, builds the release preset (the
# plug-in, the simulated reader library, bxhost, and the libfprint reader library where
# libfprint is installed), then captures a handful of fingerprints from every simulated reader
# into a folder (default: captures in the repository; a relative DIR is the caller's;
# BX_CAPTURE_COUNT images per reader).
set -euo pipefail
caller=$PWD
top=$(cd "$(dirname "$0")/.." && pwd)
# A relative folder is taken from where the script was called, as any command takes it.
from_caller() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$caller/$1" ;;
  esac
}
build=$(from_caller "${BX_BUILD_DIR:-$top/build-run}")
out=$(from_caller "${1:-$top/captures}")
count=${BX_CAPTURE_COUNT:-5}
cd "$top"
"$top/scripts/install-deps.sh" run

# Everything the tree configures is built, so that `cmake --install build-run` finds every file
# its rules name.
cmake --preset release -B "$build" >/dev/null
cmake --build "$build"

mkdir -p "$out"
out=$(cd "$out" && pwd)
# The capture time in the names: bxhost never replaces a file, so a second run adds its own.
"$build/bin/bxhost" capture --count "$count" --out "$out" --name '{reader}-{time}-{seq}.{ext}'
echo "Fingerprints from the simulated readers are in $out"
echo "To watch them live in a browser: $build/bin/bxhost view --start (then open the URL it prints)"
