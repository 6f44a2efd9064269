#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the hardening of each ELF binary given: stack protector, FORTIFY_SOURCE, full RELRO
# (read-only relocations and immediate binding) through this release's hardening-check, PIE for
# executables, and a stack that is not executable.
#   hardeningTest.sh BINARY...
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

need hardening-check readelf
[ $# -gt 0 ] || fail "no binaries given"
# Control flow protection needs every object linked in, the C runtime's too, to have it: not
# asked for here. FORTIFY_SOURCE is judged below. Branch protection (BTI and PAC, which Debian 13's
# hardening-check asks for) exists on arm64 only.
options=(--nocfprotection --nofortify)
# The whole help first: grep -q would cut it off, failing the pipe.
help=$(hardening-check --help 2>&1 || true)
if grep -q -- --nobranchprotection <<<"$help" &&
  [ "$(dpkg --print-architecture 2>/dev/null)" != arm64 ]; then
  options+=(--nobranchprotection)
fi
fortified=
for binary in "$@"; do
  [ -f "$binary" ] || fail "$binary does not exist"
  report=$(hardening-check "${options[@]}" "$binary") ||
    { echo "$report" >&2; fail "$binary lacks some hardening"; }
  for feature in "Stack protected: yes" "Read-only relocations: yes" "Immediate binding: yes"; do
    grep -qF "$feature" <<<"$report" || { echo "$report" >&2; fail "$binary: not '$feature'"; }
  done
  # A binary whose every fortifiable call has sizes FORTIFY cannot check (memcpy of a run-time
  # length, read) shows no checked function although it was built with FORTIFY_SOURCE, as the
  # library does since it composes no text: Debian's lintian tells that as information only.
  # The build's flags are proven by the binaries that do show checked functions.
  fortify=$(sed -n 's/^ *Fortify Source functions: //p' <<<"$report")
  case "$fortify" in
    yes*) fortified=1 ;;
    "no, only unprotected functions found"* | unknown*) ;;
    *) echo "$report" >&2; fail "$binary: Fortify Source functions: $fortify" ;;
  esac
  type=$(readelf -hW "$binary" | sed -n 's/^ *Type: *//p')
  case "$type" in
    DYN*) ;;
    *) fail "$binary is not position independent (ELF type $type)" ;;
  esac
  stack=$(readelf -lW "$binary" | awk '$1 == "GNU_STACK" {print $(NF-1)}')
  [ "$stack" = RW ] || fail "$binary: the stack is '${stack:-not marked}', not RW"
done
[ -n "$fortified" ] || fail "none of $* shows a function checked by FORTIFY_SOURCE"
echo "hardened: $*"
