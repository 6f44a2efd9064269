#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the call's manual page as Debian's lintian does, that it has the sections a reader of a
# section-3 page looks for, and that it names the key variable and this build's default key file.
#   libraryManPageTest.sh MAN_PAGE DEFAULT_KEY_FILE
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

page=$1 default_key=$2
roff=$(lint_man_page "$page" QxPlemvarDecrypt10)
for section in NAME SYNOPSIS DESCRIPTION "RETURN VALUE" ERRORS ENVIRONMENT FILES "THREAD SAFETY"; do
  grep -qx "\.SH \"\?$section\"\?" <<<"$roff" || fail "$page has no $section section"
done
grep -qF 'Qx::PlemvarDecrypt::decrypt' <<<"$roff" || fail "$page does not name the call"
grep -qF 'QX_PLEMVAR_DECRYPTION_KEY_FILE' <<<"$roff" || fail "$page does not name the key variable"
grep -qF "$default_key" <<<"$roff" || fail "$page does not name the default key file $default_key"
grep -qF 'dataflow_exception' <<<"$roff" || fail "$page does not name the decoding failure"
echo "the call's manual page is clean and complete"
