# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# The tests a run skipped, each with the reason it gave, read from ctest's JUnit report. Sourced by
# scripts/test.

# Lists every skipped test of the report with its reason, and fails (1) when one of them may not
# be skipped on any platform: an error-queue test, or one skipped for the OpenSSL version. Every
# release and lane runs those; a skip there hides a path that users run. Under CI (CI=true) the
# package install test may not be skipped either, whatever its reason (no root, no namespace,
# debootstrap failed): a green CI run has installed the packages. Locally it may skip.
# A lane that runs each test binary once (a cross lane) gives the binaries' own reports too, in
# GTEST_DIR: a skip inside a binary is listed by its case's name there.
#   qx_check_skips JUNIT_FILE [GTEST_DIR]
qx_check_skips() {
  local report=$1 gtest_dir=${2:-} skipped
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
  if [ -n "$gtest_dir" ]; then
    local inner
    inner=$(qx_gtest_skips "$gtest_dir")
    skipped=$(printf '%s\n%s\n' "$skipped" "$inner" | sed '/^$/d')
  fi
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

# The skipped cases of each GoogleTest report PREFIX.xml in DIR, as "PREFIX.SUITE.NAME<TAB>REASON":
# the reason is the skip's message less its "file:line" first line.
#   qx_gtest_skips DIR
qx_gtest_skips() {
  local dir=$1 file
  for file in "$dir"/*.xml; do
    [ -f "$file" ] || continue
    awk -v prefix="$(basename "$file" .xml)" '
      function attribute(line, key,   s) {
        if (!match(line, " " key "=\"[^\"]*\"")) return ""
        s = substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
        gsub(/&#x0A;|&#10;/, "\n", s); gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s)
        gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
        return s
      }
      /<testcase / { name = attribute($0, "classname") "." attribute($0, "name"); next }
      /<skipped / {
        why = attribute($0, "message")
        sub(/^[^\n]*:[0-9]+\n?/, "", why); gsub(/\n/, " ", why); sub(/^ +/, "", why)
        printf "%s.%s\t%s\n", prefix, name, (why == "" ? "(no reason given)" : why)
      }' "$file"
  done
}
