#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A host built with libstdc++'s old std::string ABI does not link, and the linker says what the
# ABI section of docs/api.md quotes.
#   otherStringAbiTest.sh COMPILER INCLUDE_DIR LIBRARY_DIR SCRATCH
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
compiler=$1 include=$2 libdir=$3 scratch=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rm -rf "$scratch" && mkdir -p "$scratch"
expected="undefined reference to \`Qx::PlemvarDecrypt::decrypt(std::string const&, std::string&)'"
if out=$("$compiler" -D_GLIBCXX_USE_CXX11_ABI=0 -I"$include" -o "$scratch/host" \
  "$here/../../examples/host.cpp" -L"$libdir" -lQxPlemvarDecrypt10 2>&1); then
  echo "FAIL: a host with the old std::string ABI linked"
  exit 1
fi
if ! grep -qF "$expected" <<<"$out"; then
  echo "$out"
  echo "FAIL: the link error is not: $expected"
  exit 1
fi
grep -qF "$expected" "$here/../../docs/api.md" || { echo "FAIL: docs/api.md does not quote it"; exit 1; }
echo "old-ABI host: $expected"
