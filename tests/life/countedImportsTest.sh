#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A host that sees the library's calls into libcrypto (life/libraryCalls.cpp) has its own copy of
# every libcrypto function that the library imports: one it lacks would go unseen.
#   countedImportsTest.sh NM LIBRARY HOST LIBCRYPTO
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
nm=$1 library=$2 host=$3 libcrypto=$4

names() { "$nm" -D "$@" | awk '{ sub(/@.*/, "", $NF); print $NF }' | sort -u; }

imports=$(comm -12 <(names --undefined-only "$library") <(names --defined-only "$libcrypto"))
[ -n "$imports" ] || { echo "FAIL: no libcrypto import found in $library" >&2; exit 1; }
missing=$(comm -23 <(echo "$imports") <(names --defined-only "$host"))
if [ -n "$missing" ]; then
  echo "FAIL: $(basename "$host") has no copy of these libcrypto functions that the library" \
    "imports:" >&2
  echo "$missing" >&2
  exit 1
fi
echo "$(wc -l <<<"$imports") libcrypto imports, each seen by $(basename "$host")"
