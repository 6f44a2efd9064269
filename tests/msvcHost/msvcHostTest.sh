#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the MSVC-ABI build into a scratch prefix, checks what a Visual Studio user gets there
# (DLL, import library, symbols, header, CMake package), builds tests/msvcHost against it with
# the kit and runs it under Wine on texts from inputs.exe.
#   msvcHostTest.sh BUILD WORK KIT SYSROOT DEPS INPUTS_EXE
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
build=$1 work=$2 kit=$3 sysroot=$4 deps=$5 inputs=$6
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rm -rf "$work"
mkdir -p "$work/texts"
prefix=$work/install
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for file in bin/QxPlemvarDecrypt10.dll bin/QxPlemvarDecrypt10.pdb lib/QxPlemvarDecrypt10.lib \
  include/Qx/PlemvarDecrypt.h lib/cmake/QxPlemvarDecrypt10/QxPlemvarDecrypt10Config.cmake; do
  [ -f "$prefix/$file" ] || { echo "FAILED: the install has no $file" >&2; exit 1; }
done

cmake -S "$here" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$kit/toolchain.cmake" -DMSVC_SDK_SYSROOT="$sysroot" \
  "-DCMAKE_FIND_ROOT_PATH=$prefix;$deps" -DBoost_NO_BOOST_CMAKE=ON \
  -DQX_TEST_SUPPORT_DIR="$(cd "$here/.." && pwd)" >"$work/configure.log" ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }

windows() { echo "Z:${1//\//\\}"; }
run() { "$kit/wine-run" --prefix="$build/wineprefix" --path="$prefix/bin" --path="$deps/bin" "$@"; }
run "$inputs" "$(windows "$work/texts")"
QX_PLEMVAR_DECRYPTION_KEY_FILE=$(windows "$work/texts/decryption-key.pem") \
  run "$work/build/msvcHost.exe" "$(windows "$work/texts/texts.txt")"
