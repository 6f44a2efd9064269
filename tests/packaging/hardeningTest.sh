#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the hardening of each ELF binary given: stack protector, FORTIFY_SOURCE, full RELRO
# (read-only relocations and immediate binding) through Debian's hardening-check, PIE for
# executables, and a stack that is not executable.
#   hardeningTest.sh BINARY...
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

need hardening-check readelf
[ $# -gt 0 ] || fail "no binaries given"
for binary in "$@"; do
  [ -f "$binary" ] || fail "$binary does not exist"
  # Control flow protection needs every object linked in, the C runtime's too, to have it:
  # not asked for here.
  report=$(hardening-check --nocfprotection "$binary") ||
    { echo "$report" >&2; fail "$binary lacks some hardening"; }
  for feature in "Stack protected: yes" "Fortify Source functions: yes" \
    "Read-only relocations: yes" "Immediate binding: yes"; do
    grep -qF "$feature" <<<"$report" || { echo "$report" >&2; fail "$binary: not '$feature'"; }
  done
  type=$(readelf -hW "$binary" | sed -n 's/^ *Type: *//p')
  case "$type" in
    DYN*) ;;
    *) fail "$binary is not position independent (ELF type $type)" ;;
  esac
  stack=$(readelf -lW "$binary" | awk '$1 == "GNU_STACK" {print $(NF-1)}')
  [ "$stack" = RW ] || fail "$binary: the stack is '${stack:-not marked}', not RW"
done
echo "hardened: $*"
