#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages as Debian builds them, `dpkg-buildpackage -us -uc -b`, from a copy of
# the sources as they stand (qx_copy_sources) in a directory of its own, so that the checkout and
# its build trees stay as they are. The packages, the .changes and .buildinfo files and the
# build's log go to OUT_DIR; OUT_DIR/build-path names the directory the build ran in, which
# nothing packaged may name.
#   debianBuild.sh SOURCE_DIR OUT_DIR [COPY_NAME]
# COPY_NAME names the copy's directory (default "src"), so that two builds can differ in it.
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"
# shellcheck source=../../scripts/lib/copy-sources.sh
source "$here/../../scripts/lib/copy-sources.sh"

source_dir=$1 out=$2 name=${3:-src}
need git dpkg-buildpackage dpkg-checkbuilddeps dh
rm -rf "$out"
mkdir -p "$out"
scratch=$(mktemp -d "$out/../.debianBuild.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/$name
qx_copy_sources "$source_dir" "$copy" ||
  fail "could not copy the sources of $source_dir: the packages are built from its git checkout"
dpkg-checkbuilddeps "$copy/debian/control" >"$out/build.log" 2>&1 ||
  { cat "$out/build.log" >&2; fail "build dependencies missing: sudo apt-get build-dep ./"; }
(cd "$copy" && dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$out/build.log" 2>&1 ||
  { tail -n 60 "$out/build.log" >&2; fail "dpkg-buildpackage -us -uc -b (log: $out/build.log)"; }
mv "$scratch"/*.deb "$scratch"/*.changes "$scratch"/*.buildinfo "$out/"
shopt -s nullglob
ddebs=("$scratch"/*.ddeb)
[ ${#ddebs[@]} -eq 0 ] || mv "${ddebs[@]}" "$out/"
echo "$copy" >"$out/build-path"
echo "built: $(cd "$out" && echo *.deb)"
