#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# qx_check_skips on JUnit reports as ctest writes them: skips that every lane allows, those none
# allows (an error-queue test, one skipped for the OpenSSL version), and the package install
# test, which may skip locally but not under CI=true, whatever its reason.
#   skipsTest.sh WORK_DIR
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../scripts/lib/skips.sh
source "$here/../../scripts/lib/skips.sh"
work=$1
rm -rf "$work"
mkdir -p "$work"

report() { # NAME:REASON...: a report in which each test was skipped with its reason, one ran
  local test
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)">\n'
  printf '\t<testcase name="a.ran" classname="a.ran" time="0.1" status="run">\n'
  printf '\t\t<system-out>fine\n</system-out>\n\t</testcase>\n'
  for test in "$@"; do
    printf '\t<testcase name="%s" classname="%s" time="0.1" status="notrun">\n' "${test%%:*}" \
      "${test%%:*}"
    printf '\t\t<skipped message="SKIP_RETURN_CODE=77"/>\n'
    printf '\t\t<system-out>SKIP: %s\n</system-out>\n\t</testcase>\n' "${test#*:}"
  done
  printf '</testsuite>\n'
}

# CI (- unset) <TAB> skipped tests (NAME:REASON, | between) <TAB> status <TAB> a line of the output
debootstrap='packaging.debianPackage:no Debian trixie root to install into'
cases="\
-	-	0	Skipped tests: none
true	-	0	Skipped tests: none
-	deploy.systemdUnit:no systemd-analyze	0	  deploy.systemdUnit: no systemd-analyze
true	deploy.systemdUnit:no systemd-analyze	0	  deploy.systemdUnit: no systemd-analyze
-	$debootstrap	0	  packaging.debianPackage: no Debian trixie root to install into
false	$debootstrap	0	  packaging.debianPackage: no Debian trixie root to install into
true	$debootstrap	1	FAIL: these tests may not be skipped here, and were:
true	packaging.debianPackage:installing the packages needs root|deploy.x:y	1	  packaging.debianPackage: installing the packages needs root
-	core.ErrorQueue.Cleared:not here	1	  core.ErrorQueue.Cleared: not here
-	core.Decrypt:needs OpenSSL 3.2 or later	1	FAIL: these tests may not be skipped here, and were:"

failures=0 n=0
while IFS=$'\t' read -r ci skipped expected_status expected_line; do
  n=$((n + 1))
  tests=()
  [ "$skipped" = - ] || IFS='|' read -r -a tests <<<"$skipped"
  report "${tests[@]}" >"$work/case$n.xml"
  status=0
  if [ "$ci" = - ]; then
    out=$(unset CI; qx_check_skips "$work/case$n.xml" 2>&1) || status=$?
  else
    out=$(CI=$ci qx_check_skips "$work/case$n.xml" 2>&1) || status=$?
  fi
  if [ "$status" != "$expected_status" ] || ! grep -qxF -- "$expected_line" <<<"$out"; then
    echo "FAIL: CI='$ci', skipped $skipped: status $status (not $expected_status), said:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  fi
done <<<"$cases"
[ "$failures" -eq 0 ] || exit 1
echo "qx_check_skips right in all $n cases"
