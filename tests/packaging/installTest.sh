#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build to a fresh prefix, checks what lies there, then builds one host through
# find_package and one through pkg-config against that prefix, and decrypts through each.
#   installTest.sh BUILD_DIR WORK_DIR CXX LIBDIR DOCDIR SANITIZE [--tool=NAME]...
# SANITIZE is the build's QX_SANITIZE list ("" for none): the hosts link the same runtime.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

build=$1 work=$2 cxx=$3 libdir=$4 docdir=$5 sanitize=$6
shift 6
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
  "$docdir/README.md"
  "$docdir/LICENSE"
  "$docdir/NOTICE"
  "share/man/man3/QxPlemvarDecrypt10.3.gz"
)
for document in "$here"/../../docs/*.md; do
  expected+=("$docdir/docs/$(basename "$document")")
done
for tool in "${tools[@]}"; do
  expected+=("bin/$tool" "share/man/man1/$tool.1.gz")
done
actual=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | while read -r path; do
  if [ -L "$path" ]; then echo "$path -> $(readlink "$path")"; else echo "$path"; fi
done | sed 's|Targets-[a-z]*\.cmake$|Targets-CONFIG.cmake|' | LC_ALL=C sort)
same_list "the installed files" "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)" "$actual"
for tool in "${tools[@]}"; do
  [ -x "$prefix/bin/$tool" ] || fail "bin/$tool is not executable"
done
readelf -d "$prefix/$libdir/libQxPlemvarDecrypt10.so.1.0.0" |
  grep -q 'Library soname: \[libQxPlemvarDecrypt10.so.1\]' || fail "SONAME is not libQxPlemvarDecrypt10.so.1"
grep -qx "prefix=$prefix" "$prefix/$libdir/pkgconfig/QxPlemvarDecrypt10.pc" ||
  fail "the pkg-config file does not name the prefix installed to"

trap 'rm -f "$work/decryption-key.pem"' EXIT
message="Hello from a host, $(date +%s%N)"
cipher_text=$(make_key_and_ciphertext "$work" "$message")
export QX_PLEMVAR_DECRYPTION_KEY_FILE=$work/decryption-key.pem

# A host through find_package. Only the prefix is given, as a user would.
cmake -S "$here/cmake-host" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$sanitizer_flags" -DCMAKE_EXE_LINKER_FLAGS="$sanitizer_flags" \
  >"$work/cmake-host.log" 2>&1 || { cat "$work/cmake-host.log" >&2; fail "configuring the CMake host"; }
found=$(sed -n 's|^QxPlemvarDecrypt10_DIR:PATH=||p' "$work/cmake-host/CMakeCache.txt")
[ "$found" = "$prefix/$libdir/cmake/QxPlemvarDecrypt10" ] ||
  fail "find_package found the package at '$found', not in $prefix"
cmake --build "$work/cmake-host" >>"$work/cmake-host.log" 2>&1 ||
  { cat "$work/cmake-host.log" >&2; fail "building the CMake host"; }
got=$("$work/cmake-host/cmakeHost" "$cipher_text") || fail "the CMake host did not decrypt"
[ "$got" = "$message" ] || fail "the CMake host decrypted '$got', not '$message'"

# A host through pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --variable=prefix QxPlemvarDecrypt10)" = "$prefix" ] ||
  fail "pkg-config does not find the installed QxPlemvarDecrypt10.pc"
mkdir -p "$work/pkgconfig-host"
make -C "$work/pkgconfig-host" -f "$here/pkgconfig-host/Makefile" CXX="$cxx" \
  CXXFLAGS="-O1 $sanitizer_flags" LDFLAGS="$sanitizer_flags" >"$work/pkgconfig-host.log" 2>&1 ||
  { cat "$work/pkgconfig-host.log" >&2; fail "building the pkg-config host"; }
got=$(LD_LIBRARY_PATH=$prefix/$libdir "$work/pkgconfig-host/pkgconfigHost" "$cipher_text") ||
  fail "the pkg-config host did not decrypt"
[ "$got" = "$message" ] || fail "the pkg-config host decrypted '$got', not '$message'"

echo "installed to $prefix; both hosts decrypt"
