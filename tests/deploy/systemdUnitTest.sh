#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The example unit as shipped: rated OK (2.0 or lower) by `systemd-analyze security`, network
# sockets still allowed, no core dumps, Wants= beside After=network-online.target, the system
# calls the library makes let through by its filter, and `systemd-analyze verify` without a word
# once its programs are pointed at the built tool (ExecStartPre=) and a stand-in host
# (ExecStart=), which verify needs to exist.
#   systemdUnitTest.sh UNIT DECRYPT_TOOL SCRATCH
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
unit=$1 tool=$2 scratch=$3
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: no systemd-analyze (package systemd)"
  exit 77
fi
rm -rf "$scratch" && mkdir -p "$scratch"

# The rating of the file exactly as shipped.
rating=$(systemd-analyze security --offline=yes "$unit" 2>&1) || fail "systemd-analyze security: $rating"
level=$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$rating")
[ -n "$level" ] || { echo "$rating"; fail "no overall exposure level"; }
awk -v level="$level" 'BEGIN {exit !(level <= 2.0)}' ||
  { grep '✗' <<<"$rating"; fail "exposure $level, over 2.0"; }
echo "systemd-analyze security: $(basename "$unit") is rated $level"

setting() { sed -n "s/^$1=//p" "$unit"; }
grep -qx 'Wants=network-online.target' "$unit" || fail "no Wants=network-online.target"
grep -qx 'After=network-online.target' "$unit" || fail "no After=network-online.target"
families=$(setting RestrictAddressFamilies | tr ' ' '\n')
for family in AF_INET AF_INET6 AF_UNIX; do
  grep -qx "$family" <<<"$families" || fail "RestrictAddressFamilies= leaves out $family"
done
[ -z "$(setting PrivateNetwork | grep -ix yes)" ] || fail "PrivateNetwork=yes cuts the host off"
[ -z "$(setting IPAddressDeny)" ] || fail "IPAddressDeny= cuts the host off"
# SECURITY.md asks for no core dumps, which can hold copies of the key.
[ "$(setting LimitCORE)" = 0 ] || fail "LimitCORE= is '$(setting LimitCORE)', not 0: a core dump can hold the key"

# The system calls the library makes: the call lock's futex, OpenSSL's getrandom, and reading the
# key file and its ACL. Allowed where an allowing SystemCallFilter= group holds them and no
# denying one does.
expand() { # a group or a system call, as the system calls it stands for
  local name
  for name in "$@"; do
    if [[ $name == @* ]]; then
      expand $(systemd-analyze syscall-filter "$name" | sed -n 's/^    \([-@a-z0-9_]*\)$/\1/p')
    else
      echo "$name"
    fi
  done
}
allowed=$(expand $(setting SystemCallFilter | grep -v '^~') | sort -u)
denied=$(expand $(setting SystemCallFilter | sed -n 's/^~//p') | sort -u)
[ -n "$allowed" ] || fail "no SystemCallFilter= allow list"
for call in futex getrandom openat read fstat newfstatat fgetxattr close mmap munmap; do
  grep -qx "$call" <<<"$allowed" || fail "SystemCallFilter= does not allow $call"
  ! grep -qx "$call" <<<"$denied" || fail "SystemCallFilter= denies $call"
done

checked="$scratch/$(basename "$unit")"
grep -q '^ExecStartPre=/usr/bin/qx-plemvar-decrypt --check-key$' "$unit" ||
  fail "no ExecStartPre=/usr/bin/qx-plemvar-decrypt --check-key"
sed -e "s#^ExecStartPre=/usr/bin/qx-plemvar-decrypt #ExecStartPre=$tool #" \
    -e "s#^ExecStart=/usr/local/bin/my-host-application\$#ExecStart=/bin/true#" "$unit" >"$checked"
if ! out=$(systemd-analyze verify "$checked" 2>&1); then
  echo "$out"
  fail "systemd-analyze verify refuses the unit"
fi
if [ -n "$out" ]; then
  echo "$out"
  fail "systemd-analyze verify warns about the unit"
fi
echo "systemd-analyze verify: $(basename "$unit") is clean with ExecStartPre=$tool and ExecStart=/bin/true"
