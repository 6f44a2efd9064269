#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The built library decides and the tools explain: it imports nothing that looks up users or
# groups, reads links or asks the kernel about a path's directories, and carries none of the
# tools' words.
#   noWordsTest.sh NM LIBRARY
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
nm=$1
library=$2
[ -f "$library" ] || { echo "FAIL: $library does not exist" >&2; exit 1; }

imports=$("$nm" -D --undefined-only "$library" | awk '{print $NF}' | sed 's/@.*//')
[ -n "$imports" ] || { echo "FAIL: $nm lists no imports of $library" >&2; exit 1; }
# The control: what every build of it imports (as open64 where a 32-bit target's off_t is 64-bit,
# as Debian 13's armhf has it).
grep -qxE 'open|open64' <<<"$imports" ||
  { echo "FAIL: $library does not import open (or open64)" >&2; exit 1; }
status=0
for symbol in getpwuid_r getgrgid_r getpwnam_r getgrnam_r getpwuid getgrgid getgroups \
  __getgroups_chk getgrouplist readlink __readlink_chk faccessat access opendir; do
  if grep -qx "$symbol" <<<"$imports"; then
    echo "FAIL: $library imports $symbol" >&2
    status=1
  fi
done

# Fragments of the refusal texts and the advice, as the tools print them.
for words in " does not exist" "is not a regular file" "cannot be opened" "Permission denied" \
  "holds an encrypted key" "holds only a public key" "make a new key" "may be read by" \
  "through its ACL" "this process" "chmod " "chown " "chgrp " "setfacl" "dpkg-statoverride" \
  "defaultMode" "fsGroup" "Docker secret" "systemd credentials" "read-only mount" "(uid " \
  "(gid "; do
  if grep -qaF -- "$words" "$library"; then
    echo "FAIL: $library holds the words \"$words\"" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "no lookups and no words in $library"
exit "$status"
