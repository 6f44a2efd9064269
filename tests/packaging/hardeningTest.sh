#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the hardening of each ELF binary given: stack protector, FORTIFY_SOURCE, full RELRO
# (read-only relocations and immediate binding) through this release's hardening-check, PIE for
# executables, a stack that is not executable, and with --compiler, the control flow protection
# that compiler offers for the binary's target: -fcf-protection on x86-64 (IBT's endbr64 at the
# branch targets), -mbranch-protection=standard on AArch64 (BTI and pointer authentication).
# --objdump names the target's disassembler (a cross build's, aarch64-linux-gnu-objdump).
#   hardeningTest.sh [--compiler=CXX] [--objdump=OBJDUMP] BINARY...
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

cxx=
objdump=objdump
while :; do
  case "${1:-}" in
    --compiler=*) cxx=${1#--compiler=}; shift ;;
    --objdump=*) objdump=${1#--objdump=}; objdump=${objdump:-objdump}; shift ;;
    *) break ;;
  esac
done
need hardening-check readelf "$objdump"
[ $# -gt 0 ] || fail "no binaries given"

# Whether the compiler takes a flag for its own target, asked of it rather than assumed.
takes() { [ -n "$cxx" ] && "$cxx" "$1" -Werror -x c++ -c -o /dev/null /dev/null 2>/dev/null; }
marks_in() { # BINARY PATTERN: how many of the marks the code holds
  "$objdump" -d --no-show-raw-insn "$1" | grep -Ec "[[:space:]]($2)([[:space:]]|\$)" || true
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The marks that the C runtime's own objects bring (GCC's crtbegin has some), in an empty binary
# of the kind given, linked by the compiler with the protection off: the code's own come on top.
runtime_marks() { # exe|so OFF_FLAG PATTERN
  local kind=$1 off=$2 pattern=$3 out=$scratch/empty-$1
  if [ ! -f "$out" ]; then
    echo 'int main() { return 0; }' >"$scratch/empty.cpp"
    if [ "$kind" = so ]; then
      "$cxx" "$off" -fPIC -shared "$scratch/empty.cpp" -o "$out"
    else
      "$cxx" "$off" -fPIE -pie "$scratch/empty.cpp" -o "$out"
    fi || fail "$cxx cannot link an empty program"
  fi
  marks_in "$out" "$pattern"
}

# Control flow protection marks the code; the binary as a whole is marked (the GNU property that
# hardening-check reads) only when every object linked in is, the C runtime's start files too,
# which Debian's are not (crti.o, crtn.o, Scrt1.o on Debian 12 and 13). So hardening-check is not
# asked for it, on either architecture (its "Branch Protection" is AArch64's), and the marks in the
# code are checked instead. FORTIFY_SOURCE is judged below.
skips=(--nocfprotection --nofortify)
# The whole help first: grep -q would cut it off, failing the pipe.
help=$(hardening-check --help 2>&1 || true)
# Its "Branch Protection" (Debian 13's) is AArch64's BTI and pointer authentication, checked in
# the code below on that architecture.
if grep -q -- --nobranchprotection <<<"$help"; then skips+=(--nobranchprotection); fi

fortified=
for binary in "$@"; do
  [ -f "$binary" ] || fail "$binary does not exist"
  report=$(hardening-check "${skips[@]}" "$binary") ||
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
  machine=$(readelf -hW "$binary" | sed -n 's/^ *Machine: *//p')
  case "$machine" in
    *X86-64*) flag=-fcf-protection off=-fcf-protection=none marks='endbr64' ;;
    *AArch64*) flag=-mbranch-protection=standard off=-mbranch-protection=none marks='paciasp|bti' ;;
    *) flag= ;;
  esac
  if [ -n "$flag" ] && takes "$flag"; then
    kind=so
    if grep -q '^ *INTERP ' <<<"$(readelf -lW "$binary")"; then kind=exe; fi
    found=$(marks_in "$binary" "$marks")
    runtime=$(runtime_marks "$kind" "$off" "$marks")
    [ "$found" -gt "$runtime" ] ||
      fail "$binary: $cxx takes $flag, and the code holds no marks of it ($marks) beyond the" \
        "C runtime's $runtime"
  fi
done
[ -n "$fortified" ] || fail "none of $* shows a function checked by FORTIFY_SOURCE"
echo "hardened: $*"
