#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# qx_copy_sources, which copies the sources into the Debian 13 lane's root and for the Debian
# package builds, on a checkout of awkward names: one with a newline and one with a space survive,
# a link stays a link, an edit and a new file are copied as they stand; a tracked file deleted
# here, an ignored file and .git are not copied.
#   copySourcesTest.sh WORK_DIR
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../scripts/lib/copy-sources.sh
source "$here/../../scripts/lib/copy-sources.sh"
work=$1
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
command -v git >/dev/null || fail "git is missing (scripts/test installs it)"

rm -rf "$work"
repo=$work/checkout copy=$work/copy
mkdir -p "$repo/dir"
newline=$'with\nnewline'
git_=(git -C "$repo" -c user.name=test -c user.email=test@invalid)
"${git_[@]}" init -q
echo '*.log' >"$repo/.gitignore"
echo plain >"$repo/plain"
echo newline >"$repo/$newline"
echo space >"$repo/dir/with space"
echo deleted >"$repo/deleted"
echo before >"$repo/edited"
ln -s plain "$repo/link"
"${git_[@]}" add -A
"${git_[@]}" commit -q -m fixture
rm "$repo/deleted"
echo after >"$repo/edited"
echo new >"$repo/new"
echo ignored >"$repo/build.log"

qx_copy_sources "$repo" "$copy" || fail "qx_copy_sources failed"

sorted() { LC_ALL=C sort -z | while IFS= read -r -d '' name; do printf '%q ' "$name"; done; }
expected=$(printf '%s\0' .gitignore dir "dir/with space" edited link new plain "$newline" | sorted)
actual=$(cd "$copy" && find . -mindepth 1 -printf '%P\0' | sorted)
[ "$actual" = "$expected" ] || fail "copied: $actual; expected: $expected"
[ "$(cat "$copy/$newline")" = newline ] || fail "the file whose name has a newline lost its text"
[ "$(cat "$copy/edited")" = after ] || fail "the edited file was copied as committed"
[ -L "$copy/link" ] && [ "$(readlink "$copy/link")" = plain ] || fail "the link is no link to plain"
echo "the sources copied as they stand, every name intact"
