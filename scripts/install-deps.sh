#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the tools need and this
# machine lacks (plus any package names given as arguments). Safe to run again: it installs
# nothing that is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev zlib1g-dev
  libfprint-2-dev libgusb-dev libglib2.0-dev umockdev
  gdb valgrind binutils python3
  libcpp-httplib-dev chromium python3-websocket  # bxhost view, its HTTP and browser tests
)
packages+=("$@")  # extra packages a caller needs (the benchmarks' plot, for one)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
