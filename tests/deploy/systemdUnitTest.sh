#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The example unit passes `systemd-analyze verify` without a word, with its programs pointed at
# the built tool (ExecStartPre=) and a stand-in host (ExecStart=).
#   systemdUnitTest.sh UNIT DECRYPT_TOOL SCRATCH
set -euo pipefail
unit=$1 tool=$2 scratch=$3
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: no systemd-analyze (package systemd)"
  exit 77
fi
rm -rf "$scratch" && mkdir -p "$scratch"
checked="$scratch/$(basename "$unit")"
grep -q '^ExecStartPre=/usr/bin/qx-plemvar-decrypt --check-key$' "$unit"
sed -e "s#^ExecStartPre=/usr/bin/qx-plemvar-decrypt #ExecStartPre=$tool #" \
    -e "s#^ExecStart=/usr/local/bin/my-host-application\$#ExecStart=/bin/true#" "$unit" >"$checked"
if ! out=$(systemd-analyze verify "$checked" 2>&1); then
  echo "$out"
  echo "FAIL: systemd-analyze verify refuses the unit"
  exit 1
fi
if [ -n "$out" ]; then
  echo "$out"
  echo "FAIL: systemd-analyze verify warns about the unit"
  exit 1
fi
echo "systemd-analyze verify: $(basename "$unit") is clean"
