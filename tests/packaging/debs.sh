#!/usr/bin/env bash
# Builds the Debian packages as `cmake --preset deb` and `cpack -G DEB` do, checks their
# dependency lines, lets apt resolve the README's install (`apt install ./build-deb/*.deb`)
# against this machine's package lists in a simulation (nothing is installed: every dependency
# must be satisfiable), unpacks each package into a scratch root (dpkg -x) and runs bxhost and the
# README's host example from there on the simulated readers; then lintian, whose findings must be
# the explained ones only.
#   debs.sh [--build-only] <source> <work dir> <ON|OFF: the libfprint package> <slowdown>
# --build-only configures and builds the packages' tree, with every CPU, and stops there.
set -euo pipefail
build_only=false
if [ "${1:-}" = --build-only ]; then
  build_only=true
  shift
fi
source_dir=$1 work=$2 fprint=$3 slowdown=$4
bound=$((120 * slowdown))  # seconds before a bxhost run counts as hung
version=$(sed -n '1s/^vireredaduzez (\([^)]*\)).*/\1/p' "$source_dir/packaging/changelog")
build=$work/build
root=$work/root
rm -rf "$root" "$work/captures" "$work"/ld.*
mkdir -p "$work"

(cd "$source_dir" && cmake --preset deb -B "$build" -DBX_BUILD_FPRINT="$fprint" >/dev/null)
if $build_only; then
  exec cmake --build "$build" >/dev/null
fi
cmake --build "$build" -j 2 >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)

failures=0
problem() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# package | control field | what the field must hold (a fixed string; "!" first: must not)
checks=(
  "vireredaduzez-plugin|Depends|libc6"
  "vireredaduzez-plugin|Depends|!libbsapi"
  "vireredaduzez-plugin|Recommends|vireredaduzez-simulator | vireredaduzez-reader-library"
  "vireredaduzez-dev|Depends|vireredaduzez-plugin (= $version)"
  "vireredaduzez-simulator|Provides|vireredaduzez-reader-library"
  "vireredaduzez-simulator|Depends|libstdc++6"
  "vireredaduzez-simulator|Depends|libpng16-16"  # image folders and replayed sessions
  "bxhost|Depends|vireredaduzez-plugin (= $version)"
  "bxhost|Depends|vireredaduzez-simulator (= $version) | vireredaduzez-reader-library"
  "bxhost|Depends|libpng16-16"
  "bxhost|Depends|libmicrohttpd"  # the view's HTTP server
)
packages=(vireredaduzez-plugin vireredaduzez-dev vireredaduzez-simulator bxhost)
if [ "$fprint" = ON ]; then
  packages+=(vireredaduzez-fprint)
  checks+=(
    "vireredaduzez-fprint|Provides|vireredaduzez-reader-library"
    "vireredaduzez-fprint|Depends|libfprint-2-2"
    "vireredaduzez-fprint|Depends|libglib2.0-0"
  )
fi
# Exactly the packages expected, no more.
built=$(cd "$build" && ls -- *.deb | sed 's/_.*//' | sort | tr '\n' ' ')
wanted=$(printf '%s\n' "${packages[@]}" | sort | tr '\n' ' ')
[ "$built" = "$wanted" ] || problem "packages built: $built; wanted: $wanted"

deb() { echo "$build/$1_${version}_$(dpkg --print-architecture).deb"; }
for check in "${checks[@]}"; do
  IFS='|' read -r package field want <<<"$check"
  value=$(dpkg-deb -f "$(deb "$package")" "$field")
  if [ "${want:0:1}" = "!" ]; then
    case "$value" in *"${want:1}"*) problem "$package $field holds ${want:1}: $value" ;; esac
  else
    case "$value" in *"$want"*) ;; *) problem "$package $field lacks $want: $value" ;; esac
  fi
done
for package in "${packages[@]}"; do
  dpkg-deb -f "$(deb "$package")" Package Depends Recommends Provides
done

# The README's install, resolved by apt as it would install it, simulated (a read-only run).
if simulated=$(cd "$build" && apt-get install --simulate --no-install-recommends \
    -o Debug::NoLocking=1 ./*.deb 2>&1); then
  for package in "${packages[@]}"; do
    grep -q "^Inst $package " <<<"$simulated" || problem "apt would not install $package"
  done
else
  problem "apt cannot install the packages: $(tail -n 5 <<<"$simulated")"
fi

for package in "${packages[@]}"; do
  dpkg -x "$(deb "$package")" "$root"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
pkglib=$root/usr/lib/$multiarch/VirEredadUzez
for file in "$pkglib/libVirEredadUzez.so" "$pkglib/simulator/libbsapi.so" \
    "$root/usr/include/VirEredadUzez/capture.h" \
    "$root/usr/lib/$multiarch/pkgconfig/VirEredadUzez.pc" \
    "$root/usr/lib/$multiarch/cmake/VirEredadUzez/VirEredadUzezConfig.cmake"; do
  [ -f "$file" ] || problem "not in the packages: ${file#"$root"}"
done

# bxhost finds the plug-in and the simulator next to itself, in the scratch root.
bxhost=$root/usr/bin/bxhost
unset BXSIM_SCENARIO BXSIM_SCENARIO_TEXT
# The loader's own log names the files it opened: those in the scratch root, not elsewhere.
if listed=$(LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld timeout "$bound" "$bxhost" list); then
  echo "bxhost list: $listed"
  case "$listed" in *Upek1*) ;; *) problem "bxhost list shows no Upek1" ;; esac
  for library in "$pkglib/simulator/libbsapi.so" "$pkglib/libVirEredadUzez.so"; do
    grep -qF "file=$library " "$work"/ld.* || problem "bxhost did not load $library"
  done
else
  problem "bxhost list failed"
fi
rm -f "$work"/ld.*
# The libfprint package loads with what its dependencies bring (no reader needs to be attached).
if [ "$fprint" = ON ] &&
    ! timeout "$bound" "$bxhost" --reader-library "$pkglib/fprint/libbsapi.so" list >/dev/null; then
  problem "bxhost list through the libfprint reader library failed"
fi
# The README's host example, compiled against the packages' header and run on their folder.
if ! timeout "$bound" "$source_dir/tests/host/readme_host.sh" "$source_dir/README.md" \
    "${CXX:-c++}" "$root/usr/include/VirEredadUzez" "$pkglib" | grep -q "driver Upek running"; then
  problem "the README's host example does not run against the packages"
fi
if timeout "$bound" "$bxhost" capture --count 1 --out "$work/captures" >/dev/null; then
  ls "$work/captures"/*.png >/dev/null 2>&1 || problem "bxhost capture wrote no PNG"
else
  problem "bxhost capture failed"
fi

# Each finding left is explained in docs/packaging.md; any other error or warning fails.
explained=()
if command -v lintian >/dev/null; then
  findings=$(cd "$build" && lintian --no-tag-display-limit -- *.deb 2>/dev/null || true)
  while IFS= read -r finding; do
    case "$finding" in E:* | W:*) ;; *) continue ;; esac
    known=0
    for tag in "${explained[@]}"; do
      case "$finding" in *": $tag"*) known=1 ;; esac
    done
    echo "lintian: $finding"
    [ "$known" = 1 ] || problem "lintian: $finding"
  done <<<"$findings"
else
  problem "lintian is not installed (scripts/install-deps.sh test)"
fi

[ "$failures" -eq 0 ]
