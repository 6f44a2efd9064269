# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by every shell script and shell test, after its set -euo pipefail (scripts/check-err-trap
# checks): a command that ends the script under set -e says which it was, where, and with what
# status (a signal by its name), so that no failure is silent. A pipe also gives each of its
# commands' statuses: 141 (SIGPIPE) in front of a later reader's 0 is a reader that stopped early.
# Hence the rule for pipes here: a reader reads to the end (sed -n 1p rather than head; grep -q on
# a here-string or a file rather than at the end of a pipe).

# Functions, subshells and command substitutions inherit the trap.
set -o errtrace

qx_on_error() { # STATUS PIPE_STATUSES LINE COMMAND
  local status=$1 statuses=$2 line=$3 command=$4 signal='' i
  # Without -e (a command substitution, or set +e) a failure is the caller's to handle; where it
  # ends the script, the caller's own command fails and is reported.
  [[ $- == *e* ]] || return 0
  if [ "$status" -gt 128 ] && signal=$(kill -l "$((status - 128))" 2>/dev/null); then
    signal=" (SIG$signal)"
  fi
  printf '%s:%s: failed with status %s%s: %s\n' "${BASH_SOURCE[1]}" "$line" "$status" "$signal" \
    "$command" >&2
  [[ $statuses != *' '* ]] || printf '  the pipe'\''s statuses: %s\n' "$statuses" >&2
  for ((i = 1; i < ${#FUNCNAME[@]} - 1; i++)); do
    printf '  in %s, called at %s:%s\n' "${FUNCNAME[i]}" "${BASH_SOURCE[i + 1]}" "${BASH_LINENO[i]}" >&2
  done
  return 0
}
trap 'qx_on_error "$?" "${PIPESTATUS[*]}" "$LINENO" "$BASH_COMMAND"' ERR
