# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Copies the sources of the git checkout SOURCE_DIR as they stand into DEST_DIR: the files git
# tracks or would (changes and new files included, ignored ones and build trees not), links as
# links; a tracked file deleted here is left out, as it is from the tree. The names stay
# zero-separated end to end, so that any name a file system allows survives, a newline's too.
#   qx_copy_sources SOURCE_DIR DEST_DIR
qx_copy_sources() {
  local source=$1 dest=$2
  git -C "$source" rev-parse --git-dir >/dev/null 2>&1 ||
    { echo "$source is not a git checkout" >&2; return 1; }
  mkdir -p "$dest" && dest=$(cd "$dest" && pwd) || return 1
  git -C "$source" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do
      if [ -e "$source/$file" ] || [ -L "$source/$file" ]; then printf '%s\0' "$file"; fi
    done | (cd "$source" && xargs -0 -r cp -P --parents -t "$dest")
}
