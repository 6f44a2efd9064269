#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages (-dbgsym too) on this system with apt-get, as an administrator does; builds the
# example hosts under examples/ against the -dev package; decrypts with the key in the package's
# key directory through them and the tools; then removes and purges the packages, which must
# leave the key directory holding its key, say so, and leave nothing else of theirs.
#   systemInstallTest.sh SOURCE_DIR WORK_DIR VERSION PACKAGE_FILE...
# Earlier runs' leftovers are purged first; runs of this test wait for each other (flock). A key
# directory with files this test did not put there is never touched: the test fails instead.
# Needs root or sudo without a password; without, it exits 77 (skipped), except under CI.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

source_dir=$1 work=$2 version=$3
shift 3
files=("$@")

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo=(sudo -n)
  elif [ -n "${CI:-}" ]; then
    fail "installing the packages needs root or sudo without a password"
  else
    echo "SKIP: installing the packages needs root or sudo without a password"
    exit 77
  fi
fi
need apt-get dpkg flock cmake make pkg-config openssl base64 man

key_dir=/etc/QxPlemvarDecrypt10
key=$key_dir/decryption-key.pem
mine=$work/system-key.pem # a copy of the test key put into the key directory, to know it again
names=()
for file in "${files[@]}"; do names+=("$(dpkg-deb -f "$file" Package)"); done

lock_dir=/run/lock
[ -w "$lock_dir" ] || lock_dir=/tmp
exec 9>"$lock_dir/qxplemvardecrypt10-system-install.lock"
flock -w 1200 9 || fail "another run of this test holds the lock"

apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q)
purge_ours() {
  local installed=()
  for name in "${names[@]}"; do
    dpkg-query -W -f='${db:Status-Status}\n' "$name" 2>/dev/null | grep -qvx 'not-installed' &&
      installed+=("$name")
  done
  [ ${#installed[@]} -eq 0 ] || "${apt[@]}" purge "${installed[@]}"
}
# Fails where the key directory holds anything but an earlier run's test key: that is someone's
# deployment, and neither it nor the packages that serve it are touched.
check_key_dir_is_ours() {
  [ -e "$key_dir" ] || return 0
  local entries
  entries=$("${sudo[@]}" find "$key_dir" -mindepth 1 -printf '%P\n')
  [ -z "$entries" ] && return 0
  [ "$entries" = decryption-key.pem ] && [ -f "$mine" ] && "${sudo[@]}" cmp -s "$key" "$mine" ||
    fail "$key_dir holds files this test did not put there ($entries); not touching them"
}
# The key directory as this test may leave it: absent, or owned by a package and empty.
clear_key_dir() {
  [ -e "$key_dir" ] || return 0
  check_key_dir_is_ours
  "${sudo[@]}" rm -f "$key"
  if ! dpkg -S "$key_dir" >/dev/null 2>&1; then "${sudo[@]}" rmdir "$key_dir"; fi
}
cleanup() {
  purge_ours >/dev/null 2>&1 || true
  clear_key_dir || true
}
check_key_dir_is_ours
trap cleanup EXIT
purge_ours >"$work/leftovers.log" 2>&1 || { cat "$work/leftovers.log" >&2; fail "purging leftovers"; }
clear_key_dir

"${apt[@]}" install "${files[@]}" >"$work/apt-install.log" 2>&1 ||
  { cat "$work/apt-install.log" >&2; fail "apt-get install"; }
for name in "${names[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$name")" = "install ok installed" ] ||
    fail "$name is not installed"
done
[ "$(stat -c '%U:%G %a' "$key_dir")" = "root:root 750" ] ||
  fail "$key_dir is $(stat -c '%U:%G %a' "$key_dir"), not root:root 750"
ldconfig -p | grep -q 'libQxPlemvarDecrypt10.so.1 ' || fail "the ldconfig trigger did not run"
# Minimal images tell dpkg to leave manual pages out (path-exclude); then there is none to find.
if ! grep -rqsE 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d; then
  [ "$(man -w qx-plemvar-decrypt)" = /usr/share/man/man1/qx-plemvar-decrypt.1.gz ] ||
    fail "man does not find qx-plemvar-decrypt(1)"
fi

# The key where the library looks by default, and a text for it.
keys=$work/keys
rm -rf "$keys"
mkdir -p "$keys"
message="Hello through the packages, $(date +%s%N)"
cipher_text=$(make_key_and_ciphertext "$keys" "$message")
cp "$keys/decryption-key.pem" "$mine"
"${sudo[@]}" install -m 0600 -o root -g root "$keys/decryption-key.pem" "$key"
rm -f "$keys/decryption-key.pem"
unset QX_PLEMVAR_DECRYPTION_KEY_FILE
run=("${sudo[@]}")

check=$("${run[@]}" /usr/bin/qx-plemvar-decrypt --check-key 2>&1) ||
  fail "qx-plemvar-decrypt --check-key: $check"
grep -qF "key OK: $key" <<<"$check" || fail "--check-key does not name $key: $check"
got=$("${run[@]}" /usr/bin/qx-plemvar-decrypt "$cipher_text") || fail "the installed tool failed"
[ "$got" = "$message" ] || fail "the installed tool decrypted '$got', not '$message'"
sent=$(printf %s "$message" | /usr/bin/qx-plemvar-encrypt --public-key "$keys/public-key.pem")
got=$("${run[@]}" /usr/bin/qx-plemvar-decrypt "$sent") || fail "the installed tools' round trip"
[ "$got" = "$message" ] || fail "the installed tools' round trip gave '$got'"

# The examples, as a user builds them: nothing but the installed -dev package.
hosts=$work/hosts
rm -rf "$hosts"
cmake -S "$source_dir/examples/cmake-host" -B "$hosts/cmake" >"$work/cmake-host.log" 2>&1 &&
  cmake --build "$hosts/cmake" >>"$work/cmake-host.log" 2>&1 ||
  { cat "$work/cmake-host.log" >&2; fail "building examples/cmake-host against the package"; }
found=$(sed -n 's|^QxPlemvarDecrypt10_DIR:PATH=||p' "$hosts/cmake/CMakeCache.txt")
[[ "$found" == /usr/lib/*/cmake/QxPlemvarDecrypt10 ]] || fail "find_package found '$found'"
cp -r "$source_dir/examples/pkgconfig-host" "$hosts/pkgconfig"
make -C "$hosts/pkgconfig" >"$work/pkgconfig-host.log" 2>&1 ||
  { cat "$work/pkgconfig-host.log" >&2; fail "building examples/pkgconfig-host against the package"; }
for host in "$hosts/cmake/host" "$hosts/pkgconfig/host"; do
  ldd "$host" | grep -Eq "libQxPlemvarDecrypt10.so.1 => (/usr)?/lib/" ||
    fail "$host does not load the installed library: $(ldd "$host")"
  got=$("${run[@]}" "$host" "$cipher_text") || fail "$host did not decrypt"
  [ "$got" = "$message" ] || fail "$host decrypted '$got', not '$message'"
done

# What the packages installed, to see that a purge takes it all.
installed_paths=$(for name in "${names[@]}"; do dpkg -L "$name"; done | LC_ALL=C sort -u)

"${apt[@]}" remove "${names[@]}" >"$work/apt-remove.log" 2>&1 ||
  { cat "$work/apt-remove.log" >&2; fail "apt-get remove"; }
# Only what dpkg still knows: removed packages without maintainer scripts are gone already.
purge_ours >"$work/apt-purge.log" 2>&1 ||
  { cat "$work/apt-purge.log" >&2; fail "apt-get purge"; }
for name in "${names[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || echo not-installed)
  [ "$status" = not-installed ] || fail "$name is still $status after the purge"
done
grep -qF "$key_dir still holds files (a key?) and was left" "$work/apt-purge.log" ||
  { cat "$work/apt-purge.log" >&2; fail "the purge did not say that it left the key directory"; }
left=$(while read -r path; do
  if [ "$path" != / ] && [ -e "$path" ] && [ ! -d "$path" ]; then echo "$path"; fi
done <<<"$installed_paths")
[ -z "$left" ] || fail "the purge left files of the packages: $left"
entries=$("${sudo[@]}" find "$key_dir" -mindepth 1 -printf '%P\n')
[ "$entries" = decryption-key.pem ] || fail "$key_dir holds '$entries', not just the key"
"${sudo[@]}" cmp -s "$key" "$mine" || fail "the purge changed the key"
[ "$(stat -c '%U:%G %a' "$key_dir")" = "root:root 750" ] || fail "the purge changed $key_dir"

echo "installed ${names[*]}; the tools and both example hosts decrypt; purged, the key is left"
