#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build to a fresh prefix, checks what lies there, runs the installed tools as they
# are, then builds the shipped example host (examples/) through find_package and through
# pkg-config against that prefix, and decrypts through each. Also that the build tree offers
# find_package no package file.
#   installTest.sh BUILD_DIR WORK_DIR CXX LIBDIR DOCDIR SANITIZE DOCS [--tool=NAME]...
# DOCS is the list of shipped documents (README.md;SECURITY.md;...), relative to the sources.
# SANITIZE is the build's QX_SANITIZE list ("" for none): the hosts link the same runtime.
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
examples=$(cd "$here/../../examples" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

build=$1 work=$2 cxx=$3 libdir=$4 docdir=$5 sanitize=$6 docs=$7
shift 7
tools=()
for arg in "$@"; do
  case "$arg" in
    --tool=) ;; # a tool target this tree does not have
    --tool=*) tools+=("${arg#--tool=}") ;;
    *) fail "unknown argument $arg" ;;
  esac
done
need cmake make pkg-config openssl base64 readelf "$cxx"

sanitizer_flags=""
[ -n "$sanitize" ] && sanitizer_flags="-fsanitize=${sanitize//;/,} -fno-omit-frame-pointer"
# A cross build's target libraries (the ARM lanes' QX_CROSS_SYSROOT), where the CMake host's
# toolchain file finds them.
sysroot_flag=${QX_CROSS_SYSROOT:+--sysroot=$QX_CROSS_SYSROOT}
# The example is built as C++11 with strict warnings, so the installed header may need nothing
# newer or noisier.
strict_flags="-Wall -Wextra -Wpedantic -Werror"

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }

# Exactly these files, and nothing of the cipher core or the internal headers.
expected=(
  "$libdir/libQxPlemvarDecrypt10.so -> libQxPlemvarDecrypt10.so.1"
  "$libdir/libQxPlemvarDecrypt10.so.1 -> libQxPlemvarDecrypt10.so.1.0.0"
  "$libdir/libQxPlemvarDecrypt10.so.1.0.0"
  "$libdir/cmake/QxPlemvarDecrypt10/QxPlemvarDecrypt10Config.cmake"
  "$libdir/cmake/QxPlemvarDecrypt10/QxPlemvarDecrypt10ConfigVersion.cmake"
  "$libdir/cmake/QxPlemvarDecrypt10/QxPlemvarDecrypt10Targets-CONFIG.cmake"
  "$libdir/cmake/QxPlemvarDecrypt10/QxPlemvarDecrypt10Targets.cmake"
  "$libdir/pkgconfig/QxPlemvarDecrypt10.pc"
  "include/Qx/PlemvarDecrypt.h"
  "$docdir/LICENSE"
  "$docdir/NOTICE"
  "share/man/man3/QxPlemvarDecrypt10.3.gz"
)
IFS=';' read -r -a shipped <<<"$docs"
for doc in "${shipped[@]}"; do expected+=("$docdir/$doc"); done
for tool in "${tools[@]}"; do
  expected+=("bin/$tool" "share/man/man1/$tool.1.gz")
done
actual=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | while read -r path; do
  if [ -L "$path" ]; then echo "$path -> $(readlink "$path")"; else echo "$path"; fi
done | sed 's|Targets-[a-z]*\.cmake$|Targets-CONFIG.cmake|' | LC_ALL=C sort)
same_list "the installed files" "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)" "$actual"
# The tools start as installed, with nothing set: the decrypt tool finds the library through its
# RUNPATH, relative to where it lies.
for tool in "${tools[@]}"; do
  [ -x "$prefix/bin/$tool" ] || fail "bin/$tool is not executable"
  version=$(env -u LD_LIBRARY_PATH "$prefix/bin/$tool" --version 2>&1) ||
    fail "the installed $tool does not start: $version"
done
if [[ " ${tools[*]} " == *" qx-plemvar-decrypt "* ]]; then
  runpath=$(readelf -d "$prefix/bin/qx-plemvar-decrypt" | sed -n 's/.*(RUNPATH) *Library runpath: \[\(.*\)\]/\1/p')
  relative=$(realpath -m --relative-to="$prefix/bin" "$prefix/$libdir")
  [ "$runpath" = "\$ORIGIN/$relative" ] ||
    fail "bin/qx-plemvar-decrypt's RUNPATH is '$runpath', not '\$ORIGIN/$relative'"
  mv "$prefix" "$work/moved" # relative: the prefix may move
  env -u LD_LIBRARY_PATH "$work/moved/bin/qx-plemvar-decrypt" --version >/dev/null ||
    fail "qx-plemvar-decrypt does not start once its prefix is moved"
  mv "$work/moved" "$prefix"
fi
dynamic=$(readelf -d "$prefix/$libdir/libQxPlemvarDecrypt10.so.1.0.0")
grep -q 'Library soname: \[libQxPlemvarDecrypt10.so.1\]' <<<"$dynamic" ||
  fail "SONAME is not libQxPlemvarDecrypt10.so.1"
grep -qx "prefix=$prefix" "$prefix/$libdir/pkgconfig/QxPlemvarDecrypt10.pc" ||
  fail "the pkg-config file does not name the prefix installed to"

trap 'rm -f "$work/decryption-key.pem"' EXIT
message="Hello from a host, $(date +%s%N)"
cipher_text=$(make_key_and_ciphertext "$work" "$message")
export QX_PLEMVAR_DECRYPTION_KEY_FILE=$work/decryption-key.pem

# The example through find_package. Only the prefix is given, as a user would.
cmake -S "$examples/cmake-host" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_STANDARD=11 -DCMAKE_CXX_STANDARD_REQUIRED=ON -DCMAKE_CXX_EXTENSIONS=OFF \
  -DCMAKE_CXX_FLAGS="$strict_flags $sanitizer_flags" -DCMAKE_EXE_LINKER_FLAGS="$sanitizer_flags" \
  >"$work/cmake-host.log" 2>&1 || { cat "$work/cmake-host.log" >&2; fail "configuring the CMake host"; }
found=$(sed -n 's|^QxPlemvarDecrypt10_DIR:PATH=||p' "$work/cmake-host/CMakeCache.txt")
[ "$found" = "$prefix/$libdir/cmake/QxPlemvarDecrypt10" ] ||
  fail "find_package found the package at '$found', not in $prefix"
cmake --build "$work/cmake-host" >>"$work/cmake-host.log" 2>&1 ||
  { cat "$work/cmake-host.log" >&2; fail "building the CMake host"; }
got=$("$work/cmake-host/host" "$cipher_text") || fail "the CMake host did not decrypt"
[ "$got" = "$message" ] || fail "the CMake host decrypted '$got', not '$message'"

# The example through pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --variable=prefix QxPlemvarDecrypt10)" = "$prefix" ] ||
  fail "pkg-config does not find the installed QxPlemvarDecrypt10.pc"
mkdir -p "$work/pkgconfig-host"
make -C "$work/pkgconfig-host" -f "$examples/pkgconfig-host/Makefile" CXX="$cxx" \
  CXXFLAGS="-O1 -std=c++11 $strict_flags $sanitizer_flags $sysroot_flag" \
  LDFLAGS="$sanitizer_flags $sysroot_flag" \
  >"$work/pkgconfig-host.log" 2>&1 ||
  { cat "$work/pkgconfig-host.log" >&2; fail "building the pkg-config host"; }
got=$(LD_LIBRARY_PATH=$prefix/$libdir "$work/pkgconfig-host/host" "$cipher_text") ||
  fail "the pkg-config host did not decrypt"
[ "$got" = "$message" ] || fail "the pkg-config host decrypted '$got', not '$message'"

# The build tree is no package: find_package, pointed at it alone, finds nothing there rather than
# a package file that names an install's files.
cmake -S "$examples/cmake-host" -B "$work/build-tree-host" -DCMAKE_PREFIX_PATH="$build" \
  -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_CMAKE_ENVIRONMENT_PATH=OFF \
  -DCMAKE_MAKE_PROGRAM="$(command -v make)" -DCMAKE_CXX_COMPILER="$cxx" \
  >"$work/build-tree-host.log" 2>&1 &&
  fail "find_package found a package in the build tree $build"
grep -q 'Could not find a package configuration file provided by "QxPlemvarDecrypt10"' \
  <<<"$(tr -s ' \n' '  ' <"$work/build-tree-host.log")" ||
  { cat "$work/build-tree-host.log" >&2; fail "find_package in the build tree failed otherwise"; }

echo "installed to $prefix; the tools start; both hosts decrypt; the build tree offers no package"
