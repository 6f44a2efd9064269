# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Helpers shared by the packaging tests, sourced after scripts/lib/err-trap.sh, whose ERR trap
# names a failed command.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/test installs it)"
  done
}

# Compares two sorted lists, naming what is missing and what is extra.
same_list() {
  local what=$1 expected=$2 actual=$3
  if ! diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2; then
    fail "$what are not as expected (- expected, + found)"
  fi
}

# Makes a 1024-bit test key (mode 0600) and its public half in $1, and prints the unpadded base64
# ciphertext of $2 as a sender makes it.
make_key_and_ciphertext() {
  local dir=$1 message=$2
  (umask 077 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 \
    -out "$dir/decryption-key.pem" 2>/dev/null) || fail "openssl genpkey"
  chmod 0600 "$dir/decryption-key.pem"
  openssl pkey -in "$dir/decryption-key.pem" -pubout -out "$dir/public-key.pem" ||
    fail "openssl pkey"
  printf '%s' "$message" |
    openssl pkeyutl -encrypt -pubin -inkey "$dir/public-key.pem" -pkeyopt rsa_padding_mode:oaep |
    base64 -w0 | tr -d '='
}

# Checks a manual page as Debian's lintian does: man formats it without a warning, and lexgrog
# finds its NAME line, which begins with $2. Prints the page's roff source.
lint_man_page() {
  local page=$1 name=$2 warnings whatis
  need man lexgrog zcat
  [ -f "$page" ] || fail "no manual page $page"
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
    "$page" 2>&1 >/dev/null) || fail "man cannot format $page: $warnings"
  [ -z "$warnings" ] || fail "man warns about $page: $warnings"
  whatis=$(lexgrog "$page") || fail "lexgrog finds no NAME section in $page: $whatis"
  grep -qF ": \"$name - " <<<"$whatis" || fail "the NAME line is not '$name - ...': $whatis"
  zcat -f "$page"
}
