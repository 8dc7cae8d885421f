#!/usr/bin/env bash
# Installs, from Debian's packages, the set a command needs that this machine lacks, never
# upgrading what is already there.
#   install-deps.sh <set> [package...]    set: run, fprint, packaging, test or bench; extra packages
#                                         are added
# Quiet unless BX_VERBOSE=1 (apt's own output is kept in a log and shown when apt fails).
set -euo pipefail

# One package per line, so that additions merge cleanly.
# run: the main job builds the plug-in, the simulated reader library and bxhost.
run_packages=(
  cmake
  ninja-build
  g++
  pkg-config
  libpng-dev  # the simulator's image folders and replays, bxhost's PNG files
  zlib1g-dev
  help2man  # bxhost's manual page, made from its help at build time
  libmicrohttpd-dev  # bxhost view's HTTP server
  nlohmann-json3-dev  # every JSON that bxhost and the simulator write or read (header-only)
)
# fprint: the libfprint reader library (BX_BUILD_FPRINT), on top of run; packaging, test and bench
# build it too.
fprint_packages=(
  libfprint-2-dev
  libgusb-dev  # fprint/CMakeLists.txt asks pkg-config for gusb by name
  libglib2.0-dev
  libseccomp-dev  # the libfprint helper's system-call filter
)
# test: every suite of the test command, on top of run, fprint and packaging.
test_packages=(
  clang
  libclang-rt-14-dev
  llvm-14  # llvm-symbolizer, so that sanitizer and fuzzer reports name functions and lines
  libgtest-dev
  libgmock-dev
  umockdev
  gir1.2-umockdev-1.0  # the hot-plug replays send uevents through umockdev from Python
  gdb
  patch  # tests/mutations/run.sh puts each known fault into a scratch copy with it
  valgrind
  binutils
  python3
  python3-gi        # the quality measurement drives libfprint through GObject introspection
  gir1.2-fprint-2.0
  python3-numpy
  lintian
  chromium           # bxhost view's browser test, headless
  python3-websocket  # its DevTools connection
  fonts-dejavu-core  # a font for the page chromium renders (its recommends are not installed)
)
# packaging: the Debian packages (cmake --preset deb; cpack --preset deb), on top of run and
# fprint (the deb preset builds every reader library); the test command checks them too.
packaging_packages=(
  dpkg-dev  # dpkg-shlibdeps, for the packages' dependencies
  file      # cpack finds the ELF files it hands to dpkg-shlibdeps with it
  man-db  # man bxhost (a minimal system has no man)
)
# bench: the benchmark command, on top of run and fprint.
bench_packages=(
  clang
  libbenchmark-dev
  python3-matplotlib
)

set_name=${1:-}
shift || true
case "$set_name" in
  run) packages=("${run_packages[@]}") ;;
  fprint) packages=("${run_packages[@]}" "${fprint_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${fprint_packages[@]}" "${packaging_packages[@]}"
    "${test_packages[@]}") ;;
  packaging) packages=("${run_packages[@]}" "${fprint_packages[@]}" "${packaging_packages[@]}") ;;
  bench) packages=("${run_packages[@]}" "${fprint_packages[@]}" "${bench_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh run|fprint|packaging|test|bench [package...]" >&2
    exit 2
    ;;
esac
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_get=(apt-get -y --no-install-recommends --no-upgrade)
if [ "${BX_VERBOSE:-0}" = 1 ]; then
  apt-get update
  "${apt_get[@]}" install "${missing[@]}"
else
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  if ! { apt-get -qq update && "${apt_get[@]}" -qq install "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "install-deps: apt-get failed (above)" >&2
    exit 1
  fi
fi
