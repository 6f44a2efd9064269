#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks a tool's manual page as Debian's lintian does (man --warnings, lexgrog), and that the
# page, the tool's --help and the README's Tools section name the same options and exit
# statuses, and the page's files the same paths as the help.
#   manPageTest.sh TOOL MAN_PAGE README
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

tool=$1 page=$2 readme=$3
name=$(basename "$tool")
need man lexgrog zcat
[ -f "$page" ] || fail "no manual page $page"
roff=$(zcat -f "$page")

# As lintian runs it: any warning is a fault.
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
  "$page" 2>&1 >/dev/null) || fail "man cannot format $page: $warnings"
[ -z "$warnings" ] || fail "man warns about $page: $warnings"
whatis=$(lexgrog "$page") || fail "lexgrog finds no NAME section in $page: $whatis"
grep -qF ": \"$name - " <<<"$whatis" || fail "the NAME line is not '$name - ...': $whatis"

help=$("$tool" --help) || fail "$name --help failed"

# Options: in the help, the lines that start with two spaces and a dash; in the page, the
# headings of the OPTIONS section; in the README, anywhere in its Tools section.
section() { # roff text, section name: the lines of that section
  awk -v want="$2" '/^\.SH / {on = ($0 == ".SH " want)} on' <<<"$1"
}
help_options=$(grep -oE '^  -[-a-z]+(, -[-a-z]+)?' <<<"$help" | tr -d ' ' | tr ',' '\n' |
  LC_ALL=C sort -u)
page_options=$(section "$roff" OPTIONS | awk 'heading {print; heading = 0} /^\.TP/ {heading = 1}' |
  sed 's/\\-/-/g' | grep -oE '(^|[ "])-[-a-z]+' | tr -d ' "' | LC_ALL=C sort -u)
[ -n "$help_options" ] || fail "$name --help lists no options"
same_list "$name's options in the manual page (- in --help, + in the page)" \
  "$help_options" "$page_options"
tools_section=$(awk '/^## / {on = ($0 == "## Tools")} on' "$readme")
[ -n "$tools_section" ] || fail "$readme has no '## Tools' section"
for option in $help_options; do
  [ "$option" = -- ] && continue
  grep -qE -- "(^|[^-a-z])$option([^-a-z]|\$)" <<<"$tools_section" ||
    fail "the README's Tools section does not mention $name's $option"
done

help_statuses=$(awk '/^Exit status/ {on = 1; next} on && /^  [0-9]  / {print $1}' <<<"$help")
page_statuses=$(section "$roff" "EXIT STATUS" |
  awk 'heading {print $2; heading = 0} /^\.TP/ {heading = 1}')
[ -n "$help_statuses" ] || fail "$name --help lists no exit statuses"
same_list "$name's exit statuses (- in --help, + in the page)" "$help_statuses" "$page_statuses"

while read -r path; do
  [ -z "$path" ] && continue
  grep -qF -- "$path" <<<"$help" || fail "the page names $path, which $name --help does not"
done < <(section "$roff" FILES | awk 'heading {print $2; heading = 0} /^\.TP/ {heading = 1}')

echo "$name: the manual page is clean and agrees with --help and the README"
