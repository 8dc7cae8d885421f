#!/usr/bin/env bash
# A host finds the plug-in installed into a scratch prefix, once through find_package and once
# through pkg-config, builds against its contract header and loads it from the paths named.
#   consumer.sh <source> <build tree> <work dir> <c++ compiler>
set -euo pipefail
source_dir=$1 tree=$2 work=$3 cxx=$4
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
for component in plugin simulator dev; do
  cmake --install "$tree" --prefix "$prefix" --component "$component" >/dev/null
done

echo "--- find_package"
cmake -S "$source_dir/tests/packaging/consumer" -B "$work/cmake" -G Ninja \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"

echo "--- pkg-config"
pc_dir=$(dirname "$(find "$prefix" -name VirEredadUzez.pc)")
export PKG_CONFIG_PATH=$pc_dir
plugin=$(pkg-config --variable=plugin VirEredadUzez)
simulator=$(pkg-config --variable=simulator VirEredadUzez)
case "$plugin" in
  "$prefix"/*) ;;
  *) echo "pkg-config names $plugin, outside the prefix $prefix" >&2; exit 1 ;;
esac
# shellcheck disable=SC2046  # the flags are words
"$cxx" -std=c++17 $(pkg-config --cflags VirEredadUzez) \
  -DBX_CONSUMER_PLUGIN="\"$plugin\"" -DBX_CONSUMER_READER_LIBRARY="\"$simulator\"" \
  "$source_dir/tests/packaging/consumer/consumer.cpp" -o "$work/pc-consumer" -ldl
"$work/pc-consumer"
