# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# snippet DOCUMENT NAME: prints the fenced code block that follows the line
# "<!-- test: NAME -->" in DOCUMENT, so that the tests run what the reader reads. Fails where
# there is none.
snippet() {
  local document=$1 name=$2 text
  text=$(awk -v marker="<!-- test: $name -->" '
    $0 == marker {found = 1; next}
    found == 1 && /^```/ {found = 2; next}
    found == 2 && /^```/ {exit}
    found == 2 {print}' "$document")
  if [ -z "$text" ]; then
    echo "FAIL: $document has no snippet '$name'" >&2
    return 1
  fi
  printf '%s\n' "$text"
}
