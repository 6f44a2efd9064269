#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Compiles a host against the header with the kit: with the debug runtime (/MDd, /MTd) or
# iterator debugging the compile must fail with the header's message, naming the cause and the
# fix; with /MD it must compile. The library's own build and the hosts of its own Debug DLL are
# let through: the kit has no debug STL to compile them with, so only the header's silence is
# checked there.
#   debugHostTest.sh SOURCE_DIR WORK KIT SYSROOT
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
source_dir=$1 work=$2 kit=$3 sysroot=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rm -rf "$work"
mkdir -p "$work"
failures=0

# compile NAME RUNTIME DEFINITIONS: 0 when the host's object was built; its log in $work/NAME.log.
compile() {
  local name=$1 runtime=$2 definitions=$3
  cmake -S "$here/debugHost" -B "$work/$name" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$kit/toolchain.cmake" -DMSVC_SDK_SYSROOT="$sysroot" \
    -DQX_TEST_INCLUDE_DIR="$source_dir/include" -DQX_TEST_RUNTIME="$runtime" \
    "-DQX_TEST_DEFINITIONS=$definitions" >"$work/$name.log" 2>&1 &&
    cmake --build "$work/$name" >>"$work/$name.log" 2>&1
}

refused() {
  local name=$1
  if compile "$@"; then
    echo "FAILED: $name: the debug host compiled" >&2
    failures=$((failures + 1))
    return
  fi
  for part in "QxPlemvarDecrypt10: this host is built with the debug runtime" \
    "Build this configuration with /MD and _ITERATOR_DEBUG_LEVEL=0" \
    "build the library's own Debug DLL with the Visual Studio preset"; do
    if ! grep -qF "$part" "$work/$name.log"; then
      echo "FAILED: $name: the compile failed without the header's words: $part" >&2
      tail -20 "$work/$name.log" >&2
      failures=$((failures + 1))
      return
    fi
  done
  echo "$name: refused with the header's message"
}

letThrough() {
  local name=$1
  compile "$@" || true
  if grep -qF "QxPlemvarDecrypt10: this host" "$work/$name.log"; then
    echo "FAILED: $name: the header refused it" >&2
    failures=$((failures + 1))
  else
    echo "$name: let through by the header"
  fi
}

compiles() {
  local name=$1
  if compile "$@"; then
    echo "$name: compiles"
  else
    echo "FAILED: $name: did not compile" >&2
    tail -20 "$work/$name.log" >&2
    failures=$((failures + 1))
  fi
}

refused debugDll MultiThreadedDebugDLL ""
refused debugStatic MultiThreadedDebug ""
refused iteratorDebugging MultiThreadedDLL "_ITERATOR_DEBUG_LEVEL=1"
compiles release MultiThreadedDLL ""
letThrough hostOfTheLibrarysDebugDll MultiThreadedDebugDLL "QX_PLEMVAR_DECRYPT_DEBUG_DLL"
letThrough theLibrarysOwnDebugBuild MultiThreadedDebugDLL "QX_PLEMVAR_DECRYPT_BUILDING"
[ "$failures" -eq 0 ]
