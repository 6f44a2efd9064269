#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the Debian packages that dpkg-buildpackage made (debianBuild.sh): each one's files with
# their modes and owners, the empty key directory, no conffiles, the control files, no trace of
# the build's directory, stripped binaries with their debug information in -dbgsym, the
# dependencies as this release's tools give them, lintian --pedantic, the hardening of every
# shipped binary and the manual pages, the documents. Then installs them into a throwaway root of
# this Debian release (rootInstallTest.sh), never into this system.
#   debianPackageTest.sh SOURCE_DIR DEBS_DIR WORK_DIR VERSION DOCS [--tool=NAME]...
# DEBS_DIR holds the packages; WORK_DIR keeps the cached Debian root between runs; DOCS is the
# list of shipped documents, relative to the sources. Without root the part in the throwaway root
# is skipped (exit 77), except under CI, where it fails.
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

source_dir=$1 debs=$2 work=$3 version=$4 docs=$5
shift 5
IFS=';' read -r -a shipped <<<"$docs"
tools=()
for arg in "$@"; do
  case "$arg" in
    --tool=) ;;
    --tool=*) tools+=("${arg#--tool=}") ;;
    *) fail "unknown argument $arg" ;;
  esac
done
need dpkg-deb file readelf lintian git
[ -f "$debs/build-path" ] || fail "no packages in $debs (packaging.debianBuild makes them)"
build=$(cat "$debs/build-path")
mkdir -p "$work"

arch=$(dpkg --print-architecture)
runtime=libqxplemvardecrypt10-${version%%.*}
dev=libqxplemvardecrypt10-dev
toolpkg=qxplemvardecrypt10-tools
with_tools=false
[ ${#tools[@]} -gt 0 ] && with_tools=true
deb() { echo "$debs/${1}_${version}_${arch}.deb"; }
# debhelper names the debug packages .deb; some builders name them .ddeb.
ddeb() {
  local file
  for file in "$debs/${1}-dbgsym_${version}_${arch}.deb" "$debs/${1}-dbgsym_${version}_${arch}.ddeb"; do
    [ -f "$file" ] && { echo "$file"; return; }
  done
  echo "$debs/${1}-dbgsym_${version}_${arch}.deb"
}

shopt -s nullglob
packages=("$runtime" "$dev")
files=("$(deb "$runtime")" "$(deb "$dev")" "$(ddeb "$runtime")")
if $with_tools; then
  packages+=("$toolpkg")
  files+=("$(deb "$toolpkg")" "$(ddeb "$toolpkg")")
fi
made=("$debs"/*.deb "$debs"/*.ddeb)
same_list "the package files" "$(printf '%s\n' "${files[@]}" | LC_ALL=C sort)" \
  "$(printf '%s\n' "${made[@]}" | LC_ALL=C sort)"
libdir=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
so=libQxPlemvarDecrypt10.so
cmakedir=$libdir/cmake/QxPlemvarDecrypt10

# ---- the build ran the library's suites (debian/rules), unless asked not to

if [[ " ${DEB_BUILD_OPTIONS:-} ${DEB_BUILD_PROFILES:-} " == *" nocheck "* ]]; then
  echo "the build's tests: left out (nocheck)"
else
  ran=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$debs/build.log")
  [ -n "$ran" ] && [ "$ran" -gt 0 ] || fail "the build ran no tests, or some failed ($debs/build.log)"
  for suite in core call lock life host faults explain; do
    grep -Eq "^ *[0-9]+/[0-9]+ Test +#[0-9]+: ${suite}[.]" "$debs/build.log" ||
      fail "the build ran no test of the suite $suite"
  done
  echo "the build's tests: $ran passed"
fi

# ---- each package: fields, owners, files

# Files and links of a package (directories left out), as "MODE ./PATH[ -> TARGET]".
listing() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {$2 = $3 = $4 = $5 = ""; print}' | tr -s ' ' | LC_ALL=C sort
}
check_files() { # package file; the expected entries are in the array `expected`
  same_list "the files of $(basename "$1")" "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)" \
    "$(listing "$1")"
}
own_docs() { # every package: its copyright and the Debian changelog
  expected+=("-rw-r--r-- ./usr/share/doc/$1/changelog.gz" "-rw-r--r-- ./usr/share/doc/$1/copyright")
}
all_docs() { # the one package with the documents and examples, uncompressed so that links hold
  own_docs "$1"
  local doc
  for doc in "${shipped[@]}"; do expected+=("-rw-r--r-- ./usr/share/doc/$1/$doc"); done
  expected+=("-rw-r--r-- ./usr/share/doc/$1/NOTICE")
}

expected=("lrwxrwxrwx ./$libdir/$so.1 -> $so.$version" "-rw-r--r-- ./$libdir/$so.$version"
  "-rw-r--r-- ./usr/share/lintian/overrides/$runtime"
  "-rw-r--r-- ./usr/share/doc/$runtime/README.Debian")
own_docs "$runtime"
check_files "$(deb "$runtime")"
expected=("-rw-r--r-- ./usr/include/Qx/PlemvarDecrypt.h"
  "-rw-r--r-- ./$cmakedir/QxPlemvarDecrypt10Config.cmake"
  "-rw-r--r-- ./$cmakedir/QxPlemvarDecrypt10ConfigVersion.cmake"
  "-rw-r--r-- ./$cmakedir/QxPlemvarDecrypt10Targets-none.cmake"
  "-rw-r--r-- ./$cmakedir/QxPlemvarDecrypt10Targets.cmake"
  "lrwxrwxrwx ./$libdir/$so -> $so.1"
  "-rw-r--r-- ./$libdir/pkgconfig/QxPlemvarDecrypt10.pc"
  "-rw-r--r-- ./usr/share/man/man3/QxPlemvarDecrypt10.3.gz")
all_docs "$dev"
check_files "$(deb "$dev")"
if $with_tools; then
  expected=()
  for tool in "${tools[@]}"; do
    expected+=("-rwxr-xr-x ./usr/bin/$tool" "-rw-r--r-- ./usr/share/man/man1/$tool.1.gz")
  done
  own_docs "$toolpkg"
  check_files "$(deb "$toolpkg")"
fi

for package in "${packages[@]}"; do
  file=$(deb "$package")
  [ "$(dpkg-deb -f "$file" Package)" = "$package" ] || fail "$file: wrong Package field"
  [ "$(dpkg-deb -f "$file" Version)" = "$version" ] || fail "$file: wrong Version field"
  owners=$(dpkg-deb -c "$file" | awk '{print $2}' | sort -u)
  [ "$owners" = root/root ] || fail "$file: entries not owned by root/root: $owners"
  # No conffiles: no package owns a file the administrator edits, and never a key.
  control_files=$(dpkg-deb --ctrl-tarfile "$file" | tar -t)
  if grep -qx './conffiles' <<<"$control_files"; then fail "$package declares conffiles"; fi
  copyright=$(dpkg-deb --fsys-tarfile "$file" | tar -xO "./usr/share/doc/$package/copyright")
  grep -qx 'License: Apache-2.0' <<<"$copyright" || fail "$package: copyright lacks Apache-2.0"
  grep -qx 'License: BSL-1.0' <<<"$copyright" || fail "$package: copyright lacks Boost's licence"
  changelog=$(dpkg-deb --fsys-tarfile "$file" | tar -xO "./usr/share/doc/$package/changelog.gz" |
    gzip -dc)
  [[ "$(head -1 <<<"$changelog")" == "qxplemvardecrypt10 ($version) "* ]] ||
    fail "$package: the changelog's latest entry is not $version: $(head -1 <<<"$changelog")"
done

# Each package its own synopsis.
synopses=$(for package in "${packages[@]}"; do dpkg-deb -f "$(deb "$package")" Description | sed -n 1p
done | sort -u | wc -l)
[ "$synopses" -eq ${#packages[@]} ] || fail "the packages do not each have a synopsis of their own"

# Under /etc only the key directory, root's with mode 0750.
etc=$(dpkg-deb -c "$(deb "$runtime")" | awk '$6 ~ /^\.\/etc\// {print $1, $6}')
same_list "what $runtime puts in /etc" \
  "$(printf '%s\n' "drwxr-xr-x ./etc/" "drwxr-x--- ./etc/QxPlemvarDecrypt10/")" "$etc"

# The runtime's control files, as debhelper makes them: shlibs and symbols for the one SONAME, an
# ldconfig trigger in place of ldconfig calls, and no postinst: the key directory's mode is the
# package's (an administrator's statoverride replaces it at unpacking).
control=$work/control
rm -rf "$control"
dpkg-deb --control "$(deb "$runtime")" "$control"
grep -Eqx "libQxPlemvarDecrypt10 1 $runtime( \(>= [^)]*\))?" "$control/shlibs" ||
  fail "unexpected shlibs: $(cat "$control/shlibs")"
grep -q "^libQxPlemvarDecrypt10.so.1 $runtime " "$control/symbols" || fail "no symbols file"
grep -q '^ _ZN2Qx14PlemvarDecrypt7decrypt' "$control/symbols" || fail "the symbols file lacks decrypt"
[ ! -e "$control/postinst" ] || fail "$runtime has a postinst: $(cat "$control/postinst")"
grep -qx 'activate-noawait ldconfig' "$control/triggers" || fail "no ldconfig trigger"
if grep -l ldconfig "$control"/post* "$control"/pre* 2>/dev/null; then
  fail "maintainer scripts above call ldconfig"
fi

# The libraries' packages as this release names them (libssl3 on Debian 12, libssl3t64 on 13).
# The whole cache first: awk stopping at its line would cut ldconfig off, failing the pipe.
loader_cache=$(ldconfig -p)
owner() { # the package of this system that holds the library named $1
  local path
  path=$(awk -v lib="$1" '$1 == lib && /x86-64|64bit|AArch64/ {print $NF; exit}' <<<"$loader_cache")
  [ -n "$path" ] || path=$(awk -v lib="$1" '$1 == lib {print $NF; exit}' <<<"$loader_cache")
  [ -n "$path" ] || fail "no $1 on this system"
  local real candidate package
  real=$(readlink -f "$path")
  # dpkg knows a file by the path its package ships, with or without /usr (merged /usr).
  for candidate in "$path" "$real" "${real#/usr}" "/usr$path"; do
    package=$(dpkg -S "$candidate" 2>/dev/null | sed -n '1s/:.*//p')
    [ -n "$package" ] && { echo "$package"; return; }
  done
  fail "no package of this system holds $real"
}
depends_on() { # PACKAGE_FILE NAME: the Depends field names NAME
  local depends
  depends=$(dpkg-deb -f "$1" Depends)
  grep -qxF "$2" <<<"$(sed -E 's/ *\([^)]*\)//g; s/ *[,|] */\n/g' <<<"$depends")" ||
    fail "$(basename "$1")'s Depends lacks $2: $depends"
}
for lib in libcrypto.so.3 libstdc++.so.6 libc.so.6; do
  package=$(owner "$lib")
  depends_on "$(deb "$runtime")" "$package"
done
wants() { sed 's/^ *//' <<<"$(dpkg-deb -f "$(deb "$1")" Depends | tr ',' '\n')"; }
grep -qxF "$runtime (= $version)" <<<"$(wants "$dev")" || fail "$dev does not depend on $runtime (= $version)"
# The tools' dependency on the library comes from its symbols file.
if $with_tools; then
  grep -qxF "$runtime (>= $version)" <<<"$(wants "$toolpkg")" ||
    fail "$toolpkg does not depend on $runtime (>= $version)"
fi

# ---- the files as installed: prefix /usr, no trace of the build's directory

root=$work/contents
rm -rf "$root"
for file in "${files[@]}"; do dpkg-deb -x "$file" "$root"; done
grep -qx 'prefix=/usr' "$root/$libdir/pkgconfig/QxPlemvarDecrypt10.pc" ||
  fail "the pkg-config file does not name /usr"
# Not even the debug information: the build's path is mapped away, so that builds elsewhere give
# the same packages.
if grep -rlF -e "$build" "$root"; then fail "files above name the build directory $build"; fi
dynamic=$(readelf -d "$root/$libdir/$so.$version")
grep -q "Library soname: \[$so.1\]" <<<"$dynamic" || fail "wrong SONAME"
if grep -Eq 'RPATH|RUNPATH' <<<"$dynamic"; then fail "the packaged library has a run path"; fi

# Stripped, each with its debug information under the build ID in -dbgsym.
binaries=("$root/$libdir/$so.$version")
for tool in "${tools[@]}"; do
  binaries+=("$root/usr/bin/$tool")
  # The library is in a directory the loader searches: no run path, as Debian wants.
  if grep -Eq 'RPATH|RUNPATH' <<<"$(readelf -d "$root/usr/bin/$tool")"; then
    fail "the packaged $tool has a run path"
  fi
done
for binary in "${binaries[@]}"; do
  grep -q ', stripped' <<<"$(file -L "$binary")" || fail "$binary is not stripped"
  id=$(readelf -n "$binary" | sed -n 's/^ *Build ID: *//p')
  [ -n "$id" ] || fail "$binary has no build ID"
  debug=$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -f "$debug" ] || fail "no debug information for $binary in a -dbgsym package"
  sections=$(readelf -S "$debug" 2>/dev/null)
  grep -q '\.debug_info' <<<"$sections" || fail "$debug holds no .debug_info"
done
# dpkg-buildpackage builds with the release's default compiler, whose control flow protection the
# code must show.
bash "$here/hardeningTest.sh" --compiler="$(command -v c++)" "${binaries[@]}"
for tool in "${tools[@]}"; do
  LD_LIBRARY_PATH=$root/$libdir bash "$here/manPageTest.sh" "$root/usr/bin/$tool" \
    "$root/usr/share/man/man1/$tool.1.gz" "$source_dir/docs/tools.md"
done

# ---- debian/copyright: each Files pattern names files of the sources, as lintian's
# superfluous-file-pattern checks on a source package (the lintian run below sees the binaries)

tracked=$(git -C "$source_dir" ls-files)
patterns=$(awk '/^Files:/ {sub(/^Files:[ \t]*/, ""); files = 1; print; next}
  files && /^[ \t]/ {print; next} {files = 0}' "$source_dir/debian/copyright")
read -r -d '' -a patterns <<<"$patterns" || true
[ ${#patterns[@]} -gt 0 ] || fail "debian/copyright has no Files pattern"
for pattern in "${patterns[@]}"; do
  matched=false
  while IFS= read -r name; do
    # In DEP-5, * and ? match across directories too, as [[ == ]] does.
    # shellcheck disable=SC2053
    if [[ $name == $pattern ]]; then matched=true; fi
  done <<<"$tracked"
  $matched || fail "debian/copyright: Files pattern $pattern matches no file of the sources"
done
echo "debian/copyright: every Files pattern matches (${patterns[*]})"

# ---- lintian, as Debian runs it: no error, no warning, no override without its reason; its
# experimental tags too (duplicate-files among them), but for spelling-error-in-binary, which
# misreads GCC 14's binaries: it builds short strings from 8-byte pieces such as "characte".

changes=("$debs"/*.changes)
[ ${#changes[@]} -eq 1 ] || fail "not one .changes file in $debs: ${changes[*]}"
report=$(lintian --pedantic --display-experimental --display-info --show-overrides \
  "${changes[0]}" 2>&1 | grep -v 'running with root privileges' || true)
found=$(grep -E '^[EWPX]: ' <<<"$report" | grep -Ev '^X: [^ ]+ spelling-error-in-binary ' || true)
[ -z "$found" ] || { echo "$found"; fail "lintian finds the above in $(basename "${changes[0]}")"; }
echo "lintian --pedantic --display-experimental $(basename "${changes[0]}"): ${report:-clean}"
for overrides in "$root"/usr/share/lintian/overrides/*; do
  awk '/^#/ {reason = 1; next} NF && !reason {print FILENAME ": no reason for: " $0; bad = 1}
       {reason = 0} END {exit bad}' "$overrides" || fail "every override needs its reason above it"
done

echo "packages checked: ${files[*]##*/}"

# ---- installed into a throwaway root of this release, used, removed and purged there

bash "$here/rootInstallTest.sh" "$source_dir" "$work" "$work/cache" "$version" "${files[@]}"
