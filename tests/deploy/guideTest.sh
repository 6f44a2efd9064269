#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the deployment guide's commands as pasted after a source install: the tree configured for a
# throwaway prefix, built and installed there as the README installs it, then the guide's
# snippets in one shell, as root, with the user and group `daemon` for `myhost` and `sudo` as a
# plain call. Checks that the install made the key directory the tool names, that the guide put
# the key there for a root host and for one with a group of its own, and that the installed
# example unit names this install's tool and key, and passes `systemd-analyze verify`.
#   guideTest.sh SOURCE_DIR WORK_DIR CXX GENERATOR
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../docs/snippet.sh
source "$here/../docs/snippet.sh"
source_dir=$1 work=$2 cxx=$3 generator=$4
guide=$source_dir/docs/deploying.md
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root: the guide's commands make the key root's and check as daemon"
command -v runuser >/dev/null || skip "no runuser (package util-linux)"
id daemon >/dev/null 2>&1 && getent group daemon >/dev/null ||
  skip "no user and group daemon to stand in for the guide's myhost"
mkdir -p "$work"
chmod 755 "$work"
dir=$(dirname "$work")
while [ "$dir" != / ]; do
  runuser -u daemon -- test -x "$dir" || skip "daemon cannot enter $dir, above the throwaway prefix"
  dir=$(dirname "$dir")
done

prefix=$work/prefix
rm -rf "${prefix:?}" "${work:?}/home"
# Unoptimised: the commands are what is tested, not the code.
cmake -S "$source_dir" -B "$work/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE= -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/build.log" 2>&1 &&
  cmake --build "$work/build" --parallel "${QX_JOBS:-2}" >>"$work/build.log" 2>&1 &&
  cmake --install "$work/build" >>"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "the source install to $prefix"; }

# The reader's shell: the install's bin on the PATH, no key setting, a key pair at hand.
mkdir -m 755 "$work/home"
cd "$work/home"
(umask 077 && openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 \
  -out decryption-key.pem) || fail "openssl genpkey"
script=$work/guide.sh
{
  echo 'set -euo pipefail'
  echo 'sudo() { "$@"; }'
  echo "export PATH='$prefix/bin':\"\$PATH\""
  echo 'unset QX_PLEMVAR_DECRYPTION_KEY_FILE'
  snippet "$guide" paths
  echo 'echo "key=$key"; echo "keydir=$keydir"'
  echo '[ -d "$keydir" ] || { echo "FAIL: the install made no $keydir" >&2; exit 1; }'
  echo 'echo "== root host"'
  snippet "$guide" root-host
  echo 'echo "== user host"'
  snippet "$guide" user-host-source
  snippet "$guide" user-host
  echo 'echo "== unit"'
  snippet "$guide" unit
  echo 'echo "unit=$unit"'
} | sed 's/\bmyhost\b/daemon/g' >"$script"
out=$(bash "$script" 2>&1) || { echo "$out"; fail "the guide's commands, as pasted (in $script)"; }
echo "$out"
value() { sed -n "s/^$1=//p" <<<"$out"; }
key=$(value key) keydir=$(value keydir) unit=$(value unit)
tool=$prefix/bin/qx-plemvar-decrypt

case $key in
  "$prefix"/*) ;;
  *) fail "the guide found the key path $key, outside the prefix $prefix" ;;
esac
[ "$(stat -c %a:%U:%G "$keydir")" = 750:root:daemon ] ||
  fail "the key directory is $(stat -c %a:%U:%G "$keydir"), not 750:root:daemon"
[ "$(stat -c %a:%U:%G "$key")" = 640:root:daemon ] ||
  fail "the key is $(stat -c %a:%U:%G "$key"), not 640:root:daemon"
grep -qx "key OK: $key, RSA 2048 bits, e=65537" <<<"$out" || fail "no key OK for $key"
grep -q "^checked as user daemon " <<<"$out" || fail "the last check was not as daemon"

# The installed unit names this install's tool and key.
case $unit in
  "$prefix"/*) ;;
  *) fail "the guide found the unit $unit, outside the prefix $prefix" ;;
esac
grep -qx "ExecStartPre=$tool --check-key" "$unit" || fail "the unit does not run $tool --check-key"
grep -qx "LoadCredential=decryption-key:$key" "$unit" || fail "the unit does not load $key"
! grep -n '/usr/bin/qx-plemvar\|[ :]/etc/QxPlemvarDecrypt10' "$unit" ||
  fail "the unit still names the package's paths"
if command -v systemd-analyze >/dev/null; then
  sed "s#^ExecStart=/usr/local/bin/my-host-application\$#ExecStart=/bin/true#" "$unit" \
    >"$work/qx-plemvar-host.service"
  verdict=$(systemd-analyze verify "$work/qx-plemvar-host.service" 2>&1) && [ -z "$verdict" ] ||
    { echo "$verdict"; fail "systemd-analyze verify on the installed unit"; }
  echo "systemd-analyze verify: the installed unit is clean"
else
  echo "systemd-analyze verify not run on the installed unit: no systemd-analyze (package systemd)"
fi
echo "the deployment guide's commands work after a source install to $prefix"
