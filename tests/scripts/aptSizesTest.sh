#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# qx_apt_sizes, scripts/demo's reading of apt-get install's sizes, on a table of the lines apt
# writes: with and without thousands separators (a C locale writes none), each unit, a part of
# the download in apt's cache or all of it, disk space used or freed, and lines it cannot read.
#   aptSizesTest.sh WORK_DIR
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../scripts/lib/apt-sizes.sh
source "$here/../../scripts/lib/apt-sizes.sh"
work=$1
rm -rf "$work"
mkdir -p "$work"

# apt's lines (| between lines) <TAB> what qx_apt_sizes says of them
cases="\
Need to get 9,512 kB of archives.	9,512 kB downloaded
Need to get 9512 kB of archives.	9512 kB downloaded
Need to get 0 B/9,512 kB of archives.	nothing downloaded (9,512 kB, all in apt's cache)
Need to get 0 B/9512 kB of archives.	nothing downloaded (9512 kB, all in apt's cache)
Need to get 512 kB/1,024 kB of archives.	512 kB downloaded (of 1,024 kB, the rest in apt's cache)
Need to get 1.2 MB of archives.	1.2 MB downloaded
Need to get 236 MB of archives.	236 MB downloaded
Need to get 1,234 B of archives.	1,234 B downloaded
Need to get 0 B of archives.	nothing downloaded
Need to get 1.2 MB of archives.|After this operation, 35.8 MB of additional disk space will be used.	1.2 MB downloaded, 35.8 MB more on disk
Need to get 0 B/9,512 kB of archives.|After this operation, 1,024 kB of additional disk space will be used.	nothing downloaded (9,512 kB, all in apt's cache), 1,024 kB more on disk
After this operation, 2,048 kB disk space will be freed.	2,048 kB freed on disk
Need to get 1.2 MB of archives.|Need to get 3.4 MB of archives.	3.4 MB downloaded
0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.	
Es müssen 9.512 kB an Archiven heruntergeladen werden.	
Need to get some of archives.	"

failures=0 n=0
while IFS=$'\t' read -r lines expected; do
  n=$((n + 1))
  log=$work/case$n.log
  printf 'Reading package lists...\n%s\nDone\n' "${lines//|/$'\n'}" >"$log"
  actual=$(qx_apt_sizes "$log")
  if [ "$actual" != "$expected" ]; then
    echo "FAIL: $lines: said '$actual', not '$expected'" >&2
    failures=$((failures + 1))
  fi
done <<<"$cases"
[ "$failures" -eq 0 ] || exit 1
echo "apt's sizes read right in all $n cases"
