#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds are reproducible. The Debian packages: a second dpkg-buildpackage, from a copy in a
# directory of another name, later than the first and with the nocheck build profile, gives
# byte-identical .deb files to those in DEBS_DIR. A plain CMake build: two copies of the sources in directories of different names
# and lengths, one built in a tree inside its copy and one beside it, give identical stripped
# shared libraries with the same build ID (a hash over the unstripped file, debug information
# and all). The tools of a plain build are left out: their RUNPATH names the build tree.
#   reproducibleTest.sh SOURCE_DIR DEBS_DIR WORK_DIR CXX
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"
# shellcheck source=../../scripts/lib/copy-sources.sh
source "$here/../../scripts/lib/copy-sources.sh"

source_dir=$1 debs=$2 work=$3 cxx=$4
need git cmake cmp strip readelf "$cxx"
[ -f "$debs/build-path" ] || fail "no packages in $debs (packaging.debianBuild makes them)"
rm -rf "$work"
mkdir -p "$work"

# ---- the Debian packages, built again elsewhere, with the nocheck profile: the tests that the
# first build ran change nothing packaged, and a build without them works

DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }nocheck" DEB_BUILD_PROFILES=nocheck \
  bash "$here/debianBuild.sh" "$source_dir" "$work/again" qxplemvardecrypt10-elsewhere >/dev/null
if grep -q 'ctest ' "$work/again/build.log"; then fail "the nocheck build ran tests"; fi
grep -q -- '-DBUILD_TESTING=OFF' "$work/again/build.log" || fail "the nocheck build built the tests"
packages_in() { (cd "$1" && shopt -s nullglob && printf '%s\n' *.deb *.ddeb | LC_ALL=C sort); }
first=$(packages_in "$debs")
second=$(packages_in "$work/again")
same_list "the packages of the second build" "$first" "$second"
differ=()
while read -r deb; do
  cmp -s "$debs/$deb" "$work/again/$deb" || differ+=("$deb")
done <<<"$first"
[ ${#differ[@]} -eq 0 ] ||
  fail "built in $(cat "$work/again/build-path") rather than $(cat "$debs/build-path") and with nocheck, these differ: ${differ[*]}"
echo "packages reproducible: $(wc -l <<<"$first") identical .deb files from two directories, with and without the tests"

# ---- a plain CMake build, twice

one=$work/one/src
other=$work/another-directory/QxPlemvarDecrypt10
qx_copy_sources "$source_dir" "$one" || fail "could not copy the sources of $source_dir"
qx_copy_sources "$source_dir" "$other" || fail "could not copy the sources of $source_dir"
targets=(QxPlemvarDecrypt10)
build() { # SOURCE BUILD
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_COMPILER="$cxx" >"$2.log" 2>&1 &&
    cmake --build "$2" --parallel "$(nproc)" --target "${targets[@]}" >>"$2.log" 2>&1 ||
    { tail -n 40 "$2.log" >&2; fail "building $1 in $2"; }
}
build "$one" "$one/build"
build "$other" "$work/another-directory/build"
binaries=(libQxPlemvarDecrypt10.so.1.0.0)
for binary in "${binaries[@]}"; do
  a=$one/build/$binary b=$work/another-directory/build/$binary
  id_a=$(readelf -n "$a" | sed -n 's/^ *Build ID: *//p')
  id_b=$(readelf -n "$b" | sed -n 's/^ *Build ID: *//p')
  [ -n "$id_a" ] && [ "$id_a" = "$id_b" ] ||
    fail "$binary: build IDs differ between the two directories ($id_a, $id_b)"
  strip -o "$a.stripped" "$a"
  strip -o "$b.stripped" "$b"
  cmp "$a.stripped" "$b.stripped" || fail "$binary: the stripped files differ"
done
echo "plain builds reproducible: ${binaries[*]} identical from two directories"
rm -rf "$work/one" "$work/another-directory" "$work/again"
