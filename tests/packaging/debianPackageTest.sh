#!/usr/bin/env bash
# Builds the project for the prefix /usr in a build of its own, packs it with cpack -G DEB and
# checks the package: its files with their modes and owners, the empty key directory, no
# conffiles, paths free of the staging area, and its dependencies. Also checks that cpack refuses
# a build configured for another prefix.
#   debianPackageTest.sh SOURCE_DIR BUILD_DIR WORK_DIR CXX VERSION [--tool=NAME]...
# BUILD_DIR is the build running this test; WORK_DIR keeps the packaging build between runs.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

source_dir=$1 outer_build=$2 work=$3 cxx=$4 version=$5
shift 5
tools=()
for arg in "$@"; do
  case "$arg" in
    --tool=) ;;
    --tool=*) tools+=("${arg#--tool=}") ;;
    *) fail "unknown argument $arg" ;;
  esac
done
need cmake cpack dpkg-deb dpkg-shlibdeps file readelf "$cxx"

# A plain build: a package never carries a sanitizer runtime.
build=$work/build
mkdir -p "$build"
cmake -S "$source_dir" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DQX_SANITIZE= -DCMAKE_CXX_COMPILER="$cxx" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "configuring the packaging build"; }
cmake --build "$build" --parallel "$(nproc)" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "building the packaging build"; }
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }

shopt -s nullglob
debs=("$build"/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one package, found: ${debs[*]:-none}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "qxplemvardecrypt10_${version}_${arch}.deb" ] ||
  fail "unexpected package file name $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = qxplemvardecrypt10 ] || fail "wrong Package field"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "wrong Version field"
libdir=usr/$(sed -n 's|^CMAKE_INSTALL_LIBDIR:[A-Z]*=||p' "$build/CMakeCache.txt")

# Every entry root's; every file and link exactly as listed; under etc/ only the key directory.
listing=$(dpkg-deb -c "$deb")
owners=$(awk '{print $2}' <<<"$listing" | sort -u)
[ "$owners" = root/root ] || fail "entries not owned by root/root: $owners"
expected=(
  "-rw-r--r-- ./usr/include/Qx/PlemvarDecrypt.h"
  "-rw-r--r-- ./$libdir/cmake/QxPlemvarDecrypt10/QxPlemvarDecrypt10Config.cmake"
  "-rw-r--r-- ./$libdir/cmake/QxPlemvarDecrypt10/QxPlemvarDecrypt10ConfigVersion.cmake"
  "-rw-r--r-- ./$libdir/cmake/QxPlemvarDecrypt10/QxPlemvarDecrypt10Targets-release.cmake"
  "-rw-r--r-- ./$libdir/cmake/QxPlemvarDecrypt10/QxPlemvarDecrypt10Targets.cmake"
  "lrwxrwxrwx ./$libdir/libQxPlemvarDecrypt10.so -> libQxPlemvarDecrypt10.so.1"
  "lrwxrwxrwx ./$libdir/libQxPlemvarDecrypt10.so.1 -> libQxPlemvarDecrypt10.so.1.0.0"
  "-rw-r--r-- ./$libdir/libQxPlemvarDecrypt10.so.1.0.0"
  "-rw-r--r-- ./$libdir/pkgconfig/QxPlemvarDecrypt10.pc"
  "-rw-r--r-- ./usr/share/doc/QxPlemvarDecrypt10/README.md"
)
for tool in "${tools[@]}"; do
  expected+=("-rwxr-xr-x ./usr/bin/$tool")
done
files=$(awk '$1 !~ /^d/ {$2 = $3 = $4 = $5 = ""; print}' <<<"$listing" | tr -s ' ' | LC_ALL=C sort)
same_list "the package's files" "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)" "$files"
etc=$(awk '$6 ~ /^\.\/etc\// {print $1, $6}' <<<"$listing")
same_list "what the package puts in /etc" \
  "$(printf '%s\n' "drwxr-xr-x ./etc/" "drwxr-x--- ./etc/QxPlemvarDecrypt10/")" "$etc"

# No conffiles: the package owns no file the administrator edits, and never a key.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
if grep -qx './conffiles' <<<"$control"; then fail "the package declares conffiles"; fi

depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(sed -E 's/ *\([^)]*\)//g; s/ *[,|] */\n/g' <<<"$depends")
for package in libssl3 libstdc++6 libc6; do
  grep -qxF "$package" <<<"$depends_names" || fail "Depends lacks $package: $depends"
done

# The files as installed: prefix /usr, no trace of the staging area or the build.
root=$work/contents
rm -rf "$root"
dpkg-deb -x "$deb" "$root"
grep -qx 'prefix=/usr' "$root/$libdir/pkgconfig/QxPlemvarDecrypt10.pc" ||
  fail "the pkg-config file does not name /usr"
if grep -rlF -e "_CPack_Packages" -e "$build" "$root"; then
  fail "files above name the staging area or the build directory"
fi
dynamic=$(readelf -d "$root/$libdir/libQxPlemvarDecrypt10.so.1.0.0")
grep -q 'Library soname: \[libQxPlemvarDecrypt10.so.1\]' <<<"$dynamic" || fail "wrong SONAME"
if grep -Eq 'RPATH|RUNPATH' <<<"$dynamic"; then fail "the packaged library has a run path"; fi

# A build for another prefix would look for its key outside /etc: cpack must refuse it.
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
  debs=("$refused"/*.deb)
  [ ${#debs[@]} -eq 0 ] || fail "a refused cpack left ${debs[*]}"
fi

echo "$(basename "$deb"): contents, key directory and Depends ($depends) as expected"
