#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the README's quick start and its first host as a newcomer would: the key pair made as the
# README makes it, the tools and the library from an install of this build, the host's source
# and CMakeLists.txt and the commands that build and run it taken from the README itself.
#   readmeTest.sh SOURCE_DIR BUILD_DIR WORK_DIR CXX LIBDIR SANITIZE
# SANITIZE is the build's QX_SANITIZE list ("" for none): the host links the same runtime.
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../packaging/common.sh
source "$here/../packaging/common.sh"
# shellcheck source=snippet.sh
source "$here/snippet.sh"

source_dir=$1 build=$2 work=$3 cxx=$4 libdir=$5 sanitize=$6
readme=$source_dir/README.md
need cmake openssl "$cxx"

rm -rf "$work"
mkdir -p "$work/host"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }
[ -x "$prefix/bin/qx-plemvar-encrypt" ] && [ -x "$prefix/bin/qx-plemvar-decrypt" ] ||
  fail "the install has no tools: the README's quick start needs them"

# As a reader in a fresh shell with the install on the PATH, in the host's folder.
export PATH="$prefix/bin:$PATH" CMAKE_PREFIX_PATH=$prefix CXX=$cxx
unset QX_PLEMVAR_DECRYPTION_KEY_FILE
if [ -n "$sanitize" ]; then
  export CXXFLAGS="-fsanitize=${sanitize//;/,} -fno-omit-frame-pointer" LDFLAGS="-fsanitize=${sanitize//;/,}"
fi
cd "$work/host"
trap 'rm -f "$work/host/decryption-key.pem" "$work/other-key.pem"' EXIT

# The key making leaves the reader's shell as it was: what is made next is not private too.
left=$(bash -e -c "umask 022"$'\n'"$(snippet "$readme" make-key)"$'\n'"umask") ||
  fail "the README's key making failed"
[ "$left" = 0022 ] || fail "the README's key making leaves the reader's umask at $left"
[ "$(stat -c %a decryption-key.pem)" = 600 ] || fail "the README's key is not mode 0600"
[ "$(stat -c %a public-key.pem)" = 644 ] || fail "the README's public key is not mode 0644"

# The source install's packages are the ones scripts/demo installs to build the same.
# shellcheck source=../../scripts/lib/packages.sh
source "$source_dir/scripts/lib/packages.sh"
named=$(snippet "$readme" source-install | sed -n '/apt-get install/,/[^\\]$/p' |
  tr ' \\' '\n\n' | grep -v '^$\|^-\|^sudo$\|^apt-get$\|^install$\|^update$\|^&&$' | sort)
[ "$named" = "$(printf '%s\n' "${qx_demo_packages[@]}" | sort)" ] ||
  fail "the README's source install names $(echo $named), not ${qx_demo_packages[*]}"

# The installed decrypt tool finds the library through the loader's path, as after ldconfig.
got=$(LD_LIBRARY_PATH=$prefix/$libdir bash -e <(snippet "$readme" quick-start)) ||
  fail "the README's quick start failed: $got"
[ "$got" = hello ] || fail "the README's quick start printed '$got', not 'hello'"

snippet "$readme" "first-host myhost.cpp" >myhost.cpp
snippet "$readme" "first-host CMakeLists.txt" >CMakeLists.txt
# The README's run: its first command prints the plaintext, its second the decoding failure.
set +e
bash <(snippet "$readme" "first-host run.sh") >"$work/run.out" 2>"$work/run.err"
status=$?
set -e
grep -qx hello "$work/run.out" ||
  { cat "$work/run.out" "$work/run.err" >&2; fail "the README's first host did not print hello"; }
grep -qF "not a ciphertext: attempt to decode a value not in base64 char set" "$work/run.err" ||
  { cat "$work/run.err" >&2; fail "the README's first host did not report the decoding failure"; }
[ "$status" = 1 ] || fail "the README's run ended with $status, not 1 for a text that is not base64"

# What a sender may send it: the decoding failure caught, never an end of the host.
text=$(qx-plemvar-encrypt --public-key public-key.pem -- 'hello')
export QX_PLEMVAR_DECRYPTION_KEY_FILE=$PWD/decryption-key.pem
(umask 077 && openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:1024 \
  -out "$work/other-key.pem") || fail "openssl genpkey"
openssl pkey -in "$work/other-key.pem" -pubout -out "$work/other-public.pem" || fail "openssl pkey"
other=$(qx-plemvar-encrypt --public-key "$work/other-public.pem" -- 'hello')
expect() { # expect STATUS STDERR_PART TEXT: the host's exit status and what it says
  local want=$1 part=$2 got_status=0 err
  err=$(build/myhost "$3" 2>&1 >/dev/null) || got_status=$?
  [ "$got_status" = "$want" ] || fail "the first host ended with $got_status, not $want: $err"
  grep -qF -- "$part" <<<"$err" || fail "the first host said '$err', not '$part'"
}
expect 1 "not a ciphertext: attempt to decode" "$text "
expect 1 "not a ciphertext: attempt to decode" "$text"$'\n'
expect 1 "not a ciphertext: attempt to decode" "${text//+/-}_"
# A text that does not decrypt: the host's hint, followed with the text, says why; and where the
# key cannot be used, the hint's two commands say so.
hinted() { # hinted TEXT WHY: the host's hint names a command that, given TEXT, says WHY
  local err command out
  expect 1 "does not decrypt" "$1"
  err=$(build/myhost "$1" 2>&1 >/dev/null) || true
  command=$(grep -o 'why: qx-plemvar-decrypt -- TEXT' <<<"$err") ||
    fail "the first host's hint names no command for the text: $err"
  out=$(qx-plemvar-decrypt -- "$1" 2>&1) && fail "qx-plemvar-decrypt -- TEXT took '$1'"
  grep -qF -- "$2" <<<"$out" || fail "the hint's command said '$out', not '$2'"
  grep -qF 'the key alone: qx-plemvar-decrypt --check-key' <<<"$err" ||
    fail "the first host's hint names no command for the key: $err"
}
hinted "$other" "does not decrypt with this key"
hinted "$text=" 'ends in "="'
hinted "" "empty"
chmod 644 decryption-key.pem
hinted "$text" "may be read by everyone"
out=$(qx-plemvar-decrypt --check-key 2>&1) && fail "--check-key took a key that anyone may read"
grep -qF "may be read by everyone" <<<"$out" || fail "--check-key said '$out' of a key anyone may read"
chmod 600 decryption-key.pem
usage_status=0
build/myhost 2>/dev/null || usage_status=$?
[ "$usage_status" = 2 ] || fail "the first host without an argument ended with $usage_status, not 2"

echo "the README's quick start and first host run as written"
