#!/usr/bin/env bash
# The main job on the simulated readers: installs what it needs, builds the release preset (the
# plug-in, the simulated reader library, bxhost, and the libfprint reader library where
# libfprint is installed), then captures a handful of fingerprints from every simulated reader
# into a folder (default ./captures; BX_CAPTURE_COUNT images per reader).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh" run

build=${BX_BUILD_DIR:-$top/build-run}
out=${1:-$top/captures}
count=${BX_CAPTURE_COUNT:-5}

# Everything the tree configures is built, so that `cmake --install build-run` finds every file
# its rules name.
cmake --preset release -B "$build" >/dev/null
cmake --build "$build"

mkdir -p "$out"
# The capture time in the names: bxhost never replaces a file, so a second run adds its own.
"$build/bin/bxhost" capture --count "$count" --out "$out" --name '{reader}-{time}-{seq}.{ext}'
echo "Fingerprints from the simulated readers are in $out"
echo "To watch them live in a browser: $build/bin/bxhost view --start (then open the URL it prints)"
