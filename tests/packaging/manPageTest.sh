#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks a tool's manual page as Debian's lintian does (man --warnings, lexgrog), and that the
# page, the tool's --help and the tools' document name the same options and exit
# statuses, and the page's files the same paths as the help.
#   manPageTest.sh TOOL MAN_PAGE DOCUMENT
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

tool=$1 page=$2 document=$3
name=$(basename "$tool")
roff=$(lint_man_page "$page" "$name")

help=$("$tool" --help) || fail "$name --help failed"

# Options: in the help, the lines that start with two spaces and a dash; in the page, the
# headings of the OPTIONS section; anywhere in the document.
section() { # roff text, section name: the lines of that section
  awk -v want="$2" '/^\.SH / {on = ($0 == ".SH " want)} on' <<<"$1"
}
help_options=$(grep -oE '^  -[-a-z0-9]+(, -[-a-z0-9]+)?' <<<"$help" | tr -d ' ' | tr ',' '\n' |
  LC_ALL=C sort -u)
page_options=$(section "$roff" OPTIONS | awk 'heading {print; heading = 0} /^\.TP/ {heading = 1}' |
  sed 's/\\-/-/g' | grep -oE '(^|[ "])-[-a-z0-9]+' | tr -d ' "' | LC_ALL=C sort -u)
[ -n "$help_options" ] || fail "$name --help lists no options"
same_list "$name's options in the manual page (- in --help, + in the page)" \
  "$help_options" "$page_options"
[ -f "$document" ] || fail "no document $document"
for option in $help_options; do
  [ "$option" = -- ] && continue
  grep -qE -- "(^|[^-a-z0-9])$option([^-a-z0-9]|\$)" "$document" ||
    fail "$document does not mention $name's $option"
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

echo "$name: the manual page is clean and agrees with --help and $(basename "$document")"
