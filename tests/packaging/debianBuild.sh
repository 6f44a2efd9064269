#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages as Debian builds them, `dpkg-buildpackage -us -uc -b`, from a copy of
# the tracked sources in a directory of its own, so that the checkout and its build trees stay as
# they are. The packages, the .changes and .buildinfo files and the build's log go to OUT_DIR;
# OUT_DIR/build-path names the directory the build ran in, which nothing packaged may name.
#   debianBuild.sh SOURCE_DIR OUT_DIR [COPY_NAME]
# COPY_NAME names the copy's directory (default "src"), so that two builds can differ in it.
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

source_dir=$1 out=$2 name=${3:-src}
need git dpkg-buildpackage dpkg-checkbuilddeps dh
git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 ||
  fail "$source_dir is not a git checkout: the packages are built from its tracked files"

rm -rf "$out"
mkdir -p "$out"
scratch=$(mktemp -d "$out/../.debianBuild.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/$name
mkdir "$copy"
# The working tree's tracked files, as they stand (uncommitted edits included).
git -C "$source_dir" ls-files -z | (cd "$source_dir" && xargs -0 cp -P --parents -t "$copy")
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
