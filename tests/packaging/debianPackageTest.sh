#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the project for the prefix /usr in a build of its own, packs it with cpack -G DEB and
# checks the packages: each one's files with their modes and owners, the empty key directory, no
# conffiles, the control files, paths free of the staging area, stripped binaries with their
# debug information in -dbgsym, the dependencies, lintian --pedantic, the hardening of every
# shipped binary and the manual pages, the documents. Then installs them into a throwaway root of
# this system's Debian release (rootInstallTest.sh), never into this system. Also checks that
# cpack refuses a build configured for another prefix, and that the /usr build installed to
# another prefix runs.
#   debianPackageTest.sh SOURCE_DIR BUILD_DIR WORK_DIR CXX VERSION DOCS [--tool=NAME]...
# BUILD_DIR is the build running this test; WORK_DIR keeps the packaging build and the cached
# Debian root between runs; DOCS is the list of shipped documents, relative to the sources.
# Without root the part in the throwaway root is skipped (exit 77), except under CI, where it
# fails.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

source_dir=$1 outer_build=$2 work=$3 cxx=$4 version=$5 docs=$6
shift 6
IFS=';' read -r -a shipped <<<"$docs"
tools=()
for arg in "$@"; do
  case "$arg" in
    --tool=) ;;
    --tool=*) tools+=("${arg#--tool=}") ;;
    *) fail "unknown argument $arg" ;;
  esac
done
need cmake cpack dpkg-deb dpkg-shlibdeps file readelf lintian "$cxx"

# A plain optimised build with debug information: a package never carries a sanitizer runtime,
# and the debug information goes to the -dbgsym packages.
build=$work/build
mkdir -p "$build"
cmake -S "$source_dir" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DQX_SANITIZE= -DCMAKE_CXX_COMPILER="$cxx" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "configuring the packaging build"; }
cmake --build "$build" --parallel "$(nproc)" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "building the packaging build"; }
rm -f "$build"/*.deb "$build"/*.ddeb
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }

arch=$(dpkg --print-architecture)
runtime=libqxplemvardecrypt10-${version%%.*}
dev=libqxplemvardecrypt10-dev
toolpkg=qxplemvardecrypt10-tools
with_tools=false
[ ${#tools[@]} -gt 0 ] && with_tools=true
deb() { echo "$build/${1}_${version}_${arch}.deb"; }
ddeb() { echo "$build/${1}-dbgsym_${version}_${arch}.ddeb"; }

shopt -s nullglob
packages=("$runtime" "$dev")
files=("$(deb "$runtime")" "$(deb "$dev")" "$(ddeb "$runtime")")
if $with_tools; then
  packages+=("$toolpkg")
  files+=("$(deb "$toolpkg")" "$(ddeb "$toolpkg")")
fi
made=("$build"/*.deb "$build"/*.ddeb)
same_list "the package files" "$(printf '%s\n' "${files[@]}" | LC_ALL=C sort)" \
  "$(printf '%s\n' "${made[@]}" | LC_ALL=C sort)"
libdir=usr/$(sed -n 's|^CMAKE_INSTALL_LIBDIR:[A-Z]*=||p' "$build/CMakeCache.txt")
so=libQxPlemvarDecrypt10.so
cmakedir=$libdir/cmake/QxPlemvarDecrypt10

# ---- each package: fields, owners, files

# Files and links of a package (directories left out), as "MODE ./PATH[ -> TARGET]".
listing() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {$2 = $3 = $4 = $5 = ""; print}' | tr -s ' ' | LC_ALL=C sort
}
check_files() { # package file; the expected entries are in the array `expected`
  same_list "the files of $(basename "$1")" "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)" \
    "$(listing "$1")"
}
docs() {
  expected+=("-rw-r--r-- ./usr/share/doc/$1/changelog.gz" "-rw-r--r-- ./usr/share/doc/$1/copyright")
  local doc
  for doc in "${shipped[@]}"; do expected+=("-rw-r--r-- ./usr/share/doc/$1/$doc"); done
}

expected=("lrwxrwxrwx ./$libdir/$so.1 -> $so.$version" "-rw-r--r-- ./$libdir/$so.$version"
  "-rw-r--r-- ./usr/share/lintian/overrides/$runtime")
docs "$runtime"
check_files "$(deb "$runtime")"
expected=("-rw-r--r-- ./usr/include/Qx/PlemvarDecrypt.h"
  "-rw-r--r-- ./$cmakedir/QxPlemvarDecrypt10Config.cmake"
  "-rw-r--r-- ./$cmakedir/QxPlemvarDecrypt10ConfigVersion.cmake"
  "-rw-r--r-- ./$cmakedir/QxPlemvarDecrypt10Targets-relwithdebinfo.cmake"
  "-rw-r--r-- ./$cmakedir/QxPlemvarDecrypt10Targets.cmake"
  "lrwxrwxrwx ./$libdir/$so -> $so.1"
  "-rw-r--r-- ./$libdir/pkgconfig/QxPlemvarDecrypt10.pc"
  "-rw-r--r-- ./usr/share/man/man3/QxPlemvarDecrypt10.3.gz")
docs "$dev"
check_files "$(deb "$dev")"
if $with_tools; then
  expected=()
  for tool in "${tools[@]}"; do
    expected+=("-rwxr-xr-x ./usr/bin/$tool" "-rw-r--r-- ./usr/share/man/man1/$tool.1.gz")
  done
  docs "$toolpkg"
  check_files "$(deb "$toolpkg")"
fi

for package in "${packages[@]}"; do
  file=$(deb "$package")
  [ "$(dpkg-deb -f "$file" Package)" = "$package" ] || fail "$file: wrong Package field"
  [ "$(dpkg-deb -f "$file" Version)" = "$version" ] || fail "$file: wrong Version field"
  owners=$(dpkg-deb -c "$file" | awk '{print $2}' | sort -u)
  [ "$owners" = root/root ] || fail "$file: entries not owned by root/root: $owners"
  # No conffiles: no package owns a file the administrator edits, and never a key.
  if dpkg-deb --ctrl-tarfile "$file" | tar -t | grep -qx './conffiles'; then
    fail "$package declares conffiles"
  fi
  copyright=$(dpkg-deb --fsys-tarfile "$file" | tar -xO "./usr/share/doc/$package/copyright")
  grep -qx 'License: Apache-2.0' <<<"$copyright" || fail "$package: copyright lacks Apache-2.0"
  grep -qx 'License: BSL-1.0' <<<"$copyright" || fail "$package: copyright lacks Boost's licence"
  changelog=$(dpkg-deb --fsys-tarfile "$file" | tar -xO "./usr/share/doc/$package/changelog.gz" |
    gzip -dc)
  [[ "$(head -1 <<<"$changelog")" == "qxplemvardecrypt10 ($version) "* ]] ||
    fail "$package: the changelog's latest entry is not $version: $(head -1 <<<"$changelog")"
done

# Each package its own synopsis.
synopses=$(for package in "${packages[@]}"; do dpkg-deb -f "$(deb "$package")" Description | head -1
done | sort -u | wc -l)
[ "$synopses" -eq ${#packages[@]} ] || fail "the packages do not each have a synopsis of their own"

# Under /etc only the key directory, root's with mode 0750.
etc=$(dpkg-deb -c "$(deb "$runtime")" | awk '$6 ~ /^\.\/etc\// {print $1, $6}')
same_list "what $runtime puts in /etc" \
  "$(printf '%s\n' "drwxr-xr-x ./etc/" "drwxr-x--- ./etc/QxPlemvarDecrypt10/")" "$etc"

# The runtime's control files: shlibs and symbols for the one SONAME, an ldconfig trigger in
# place of ldconfig calls.
control=$work/control
rm -rf "$control"
dpkg-deb --control "$(deb "$runtime")" "$control"
grep -qx "libQxPlemvarDecrypt10 1 $runtime (>= $version)" "$control/shlibs" ||
  fail "unexpected shlibs: $(cat "$control/shlibs")"
grep -q "^libQxPlemvarDecrypt10.so.1 $runtime " "$control/symbols" || fail "no symbols file"
grep -qx 'activate-noawait ldconfig' "$control/triggers" || fail "no ldconfig trigger"
if grep -l ldconfig "$control"/post* "$control"/pre* 2>/dev/null; then
  fail "maintainer scripts above call ldconfig"
fi

depends=$(dpkg-deb -f "$(deb "$runtime")" Depends)
names=$(sed -E 's/ *\([^)]*\)//g; s/ *[,|] */\n/g' <<<"$depends")
# libcrypto's package is the one that holds the libcrypto this build loads: libssl3 on Debian 12,
# libssl3t64 on Debian 13.
libcrypto=$(ldd "$build/$so.$version" | awk '$1 ~ /^libcrypto\.so/ && !found {print $3; found = 1}')
[ -n "$libcrypto" ] || fail "the packaged library loads no libcrypto"
ssl_package=$(dpkg -S "$(readlink -f "$libcrypto")" 2>/dev/null | sed -n '1s/[:,].*//p')
[ -n "$ssl_package" ] || fail "no installed package holds $libcrypto"
for package in "$ssl_package" libstdc++6 libc6; do
  grep -qxF "$package" <<<"$names" || fail "$runtime's Depends lacks $package: $depends"
done
for package in "$dev" $($with_tools && echo "$toolpkg"); do
  dpkg-deb -f "$(deb "$package")" Depends | tr ',' '\n' | sed 's/^ *//' |
    grep -qxF "$runtime (= $version)" || fail "$package does not depend on $runtime (= $version)"
done

# ---- the files as installed: prefix /usr, no trace of the staging area or the build

root=$work/contents
rm -rf "$root"
for file in "${files[@]}"; do dpkg-deb -x "$file" "$root"; done
grep -qx 'prefix=/usr' "$root/$libdir/pkgconfig/QxPlemvarDecrypt10.pc" ||
  fail "the pkg-config file does not name /usr"
# Debug information names the build's paths, for the debugger; nothing else may.
if grep -rlF --exclude-dir=debug -e "_CPack_Packages" -e "$build" "$root"; then
  fail "files above name the staging area or the build directory"
fi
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
  file -L "$binary" | grep -q ', stripped' || fail "$binary is not stripped"
  id=$(readelf -n "$binary" | sed -n 's/^ *Build ID: *//p')
  [ -n "$id" ] || fail "$binary has no build ID"
  debug=$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -f "$debug" ] || fail "no debug information for $binary in a -dbgsym package"
  # The whole output first: grep -q would cut readelf off, failing the pipe.
  sections=$(readelf -S "$debug" 2>/dev/null)
  grep -q '\.debug_info' <<<"$sections" || fail "$debug holds no .debug_info"
done
bash "$here/hardeningTest.sh" --compiler="$cxx" "${binaries[@]}"
for tool in "${tools[@]}"; do
  LD_LIBRARY_PATH=$root/$libdir bash "$here/manPageTest.sh" "$root/usr/bin/$tool" \
    "$root/usr/share/man/man1/$tool.1.gz" "$source_dir/docs/tools.md"
done

# ---- lintian, as Debian runs it: no error, no warning, no override without its reason

for file in "${files[@]}"; do
  report=$(lintian --pedantic --display-info --show-overrides "$file" 2>&1 |
    grep -v 'running with root privileges' || true)
  if grep -E '^[EW]: ' <<<"$report"; then fail "lintian finds the above in $(basename "$file")"; fi
  echo "lintian $(basename "$file"): ${report:-clean}"
done
for overrides in "$root"/usr/share/lintian/overrides/*; do
  awk '/^#/ {reason = 1; next} NF && !reason {print FILENAME ": no reason for: " $0; bad = 1}
       {reason = 0} END {exit bad}' "$overrides" || fail "every override needs its reason above it"
done

# ---- a build for another prefix would look for its key outside /etc: cpack must refuse it

outer_prefix=$(sed -n 's|^CMAKE_INSTALL_PREFIX:[A-Z]*=||p' "$outer_build/CMakeCache.txt")
if [ "$outer_prefix" != /usr ]; then
  refused=$work/refused
  rm -rf "$refused"
  if cpack -G DEB --config "$outer_build/CPackConfig.cmake" -B "$refused" >"$work/refused.log" 2>&1
  then
    fail "cpack packed a build configured for $outer_prefix"
  fi
  grep -q 'needs a build configured with -DCMAKE_INSTALL_PREFIX=/usr' "$work/refused.log" ||
    { cat "$work/refused.log" >&2; fail "cpack failed without saying why"; }
  refused_debs=("$refused"/*.deb)
  [ ${#refused_debs[@]} -eq 0 ] || fail "a refused cpack left ${refused_debs[*]}"
fi
echo "packages checked: ${files[*]##*/}"

# ---- the same /usr build installed to another prefix: the tools start there as they are

elsewhere=$work/elsewhere
rm -rf "$elsewhere"
cmake --install "$build" --prefix "$elsewhere" >"$work/elsewhere.log" 2>&1 ||
  { cat "$work/elsewhere.log" >&2; fail "cmake --install --prefix $elsewhere"; }
for tool in "${tools[@]}"; do
  out=$(env -u LD_LIBRARY_PATH "$elsewhere/bin/$tool" --version 2>&1) ||
    fail "$tool of the /usr build, installed to $elsewhere, does not start: $out"
done

# ---- installed into a throwaway root of this release, used, removed and purged there

bash "$here/rootInstallTest.sh" "$source_dir" "$work" "$work/cache" "$version" "${files[@]}"
