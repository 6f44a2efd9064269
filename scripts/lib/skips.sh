# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# The tests a run skipped, each with the reason it gave, read from ctest's JUnit report. Sourced by
# scripts/test.

# Lists every skipped test of the report with its reason, and fails (1) when one of them may not
# be skipped on any platform: an error-queue test, or one skipped for the OpenSSL version. Every
# release and lane runs those; a skip there hides a path that users run. Under CI (CI=true) the
# package install test may not be skipped either, whatever its reason (no root, no namespace,
# debootstrap failed): a green CI run has installed the packages. Locally it may skip.
#   qx_check_skips JUNIT_FILE
qx_check_skips() {
  local report=$1 skipped
  [ -f "$report" ] || { echo "no test report at $report" >&2; return 1; }
  # A GoogleTest skip's reason follows its "file:line: Skipped" line; a script's starts "SKIP:".
  skipped=$(awk '
    function text(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
      gsub(/&amp;/, "\\&", s); return s
    }
    function flush() {
      if (name != "" && skip) printf "%s\t%s\n", name, (why == "" ? "(no reason given)" : why)
      name = ""; skip = 0; why = ""; reason = 0
    }
    /<testcase / {
      flush()
      match($0, /name="[^"]*"/); name = text(substr($0, RSTART + 6, RLENGTH - 7))
      skip = ($0 ~ /status="notrun"/)
      next
    }
    /<\/testcase>/ { flush(); next }
    skip {
      line = text($0); sub(/^[ \t]*<system-out>/, "", line); sub(/<\/system-out>$/, "", line)
      if (line ~ /^\[  SKIPPED \]/ || line ~ /^[ \t]*$/) { reason = 0; next }
      if (reason) { why = why (why == "" ? "" : " ") line; next }
      if (line ~ /: Skipped$/) { reason = 1; next }
      if (line ~ /^SKIP: /) { sub(/^SKIP: /, "", line); why = why (why == "" ? "" : " ") line }
    }
    END { flush() }' "$report")
  if [ -z "$skipped" ]; then
    echo "Skipped tests: none"
    return 0
  fi
  echo "Skipped tests ($(wc -l <<<"$skipped")), each with its reason:"
  awk -F '\t' '{printf "  %s: %s\n", $1, $2}' <<<"$skipped"
  local forbidden
  forbidden=$(awk -F '\t' -v ci="${CI:-}" 'tolower($1) ~ /errorqueue/ ||
    $2 ~ /OpenSSL[ -]?[0-9]+\.[0-9]/ || (ci == "true" && $1 == "packaging.debianPackage")' \
    <<<"$skipped")
  if [ -n "$forbidden" ]; then
    echo "FAIL: these tests may not be skipped here, and were:" >&2
    awk -F '\t' '{printf "  %s: %s\n", $1, $2}' <<<"$forbidden" >&2
    return 1
  fi
}
