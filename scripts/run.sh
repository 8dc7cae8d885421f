#!/usr/bin/env bash
# The main job on the simulated readers: installs what it needs, builds the plug-in, the
# simulated reader library and bxhost, then captures a handful of fingerprints from every
# simulated reader into a folder (default ./captures; BX_CAPTURE_COUNT images per reader).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

build=${BX_BUILD_DIR:-$top/build-run}
out=${1:-$top/captures}
count=${BX_CAPTURE_COUNT:-5}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target VirEredadUzez bsapi_simulator bxhost

mkdir -p "$out"
"$build/bin/bxhost" capture --count "$count" --out "$out"
echo "Fingerprints from the simulated readers are in $out"
echo "To watch them live in a browser: $build/bin/bxhost view --start (then open the URL it prints)"
