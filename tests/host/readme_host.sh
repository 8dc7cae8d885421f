#!/bin/sh
# Compiles the README's host example ("How a host loads the plug-in") exactly as written there,
# as a user would, and runs it against a plug-in folder (the build tree's, or the packages').
#   readme_host.sh README.md COMPILER INCLUDE_DIR PLUGIN_FOLDER
set -eu
readme=$1 compiler=$2 include=$3 folder=$4
work=$(mktemp -d /tmp/bxreadme-XXXXXX)
trap 'rm -rf "$work"' EXIT
awk '/^## How a host loads the plug-in/ { section = 1; next }
     section && /^## / { exit }
     section && /^```cpp$/ { block = 1; next }
     block && /^```$/ { exit }
     block { print }' "$readme" >"$work/host.cpp"
if [ ! -s "$work/host.cpp" ]; then
  echo "readme_host: no cpp block in the README's section on how a host loads the plug-in" >&2
  exit 1
fi
"$compiler" -std=c++20 -Wall -Wextra -Werror -I"$include" "$work/host.cpp" -o "$work/host" -ldl
"$work/host" "$folder"
