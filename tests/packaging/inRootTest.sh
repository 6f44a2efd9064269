#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs inside the throwaway Debian root that rootInstallTest.sh makes, as its root user, with the
# packages, the examples and a key under /qx. On the bare minimal system: installs the packages
# with apt-get (their Depends must bring all they need) and silently, follows README.Debian's
# recipe for a host that runs as its own user, checks and decrypts as that user, and checks the
# documents. Then builds the example hosts against the -dev package and decrypts
# through them; removes and purges, which must leave the key directory with its key, say so and
# say how to remove its statoverride; and once more without a key, where the purge takes the
# directory and its statoverride.
#   inRootTest.sh VERSION MESSAGE CIPHERTEXT PACKAGE_FILE...
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source /qx/err-trap.sh
# shellcheck source=common.sh
source /qx/common.sh
version=$1 message=$2 cipher_text=$3
shift 3
files=()
names=()
for file in "$@"; do
  files+=("/qx/packages/$file")
  names+=("$(dpkg-deb -f "/qx/packages/$file" Package)")
done
runtime=libqxplemvardecrypt10-${version%%.*}
key_dir=/etc/QxPlemvarDecrypt10
key=$key_dir/decryption-key.pem
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q)
log=/qx/logs
mkdir -p "$log"
logged() { # NAME COMMAND...: runs the command into $log/NAME, shown when it fails
  local name=$1
  shift
  "$@" >"$log/$name" 2>&1 || { cat "$log/$name" >&2; fail "$name: $*"; }
}

logged apt-update "${apt[@]}" update
logged apt-install "${apt[@]}" install "${files[@]}"
for name in "${names[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$name")" = "install ok installed" ] ||
    fail "$name is not installed"
done
[ "$(stat -c '%U:%G %a' "$key_dir")" = "root:root 750" ] ||
  fail "$key_dir is $(stat -c '%U:%G %a' "$key_dir"), not root:root 750"
cache=$(ldconfig -p)
grep -q 'libQxPlemvarDecrypt10.so.1 ' <<<"$cache" || fail "the ldconfig trigger did not run"

# Quiet, as Debian wants: nothing of the packages' own on the terminal; the key's recipe is in
# README.Debian.
if tr -d '\r' <"$log/apt-install" | grep -E '^libqxplemvardecrypt10|QxPlemvarDecrypt10'; then
  fail "the install printed the above"
fi

# ---- README.Debian's recipe, followed as it stands for a host with a user of its own

readme=/usr/share/doc/$runtime/README.Debian
[ -f "$readme" ] || fail "no $readme"
grep -qF "at $key, where the library" "$readme" || fail "README.Debian does not name $key"
useradd --system --user-group --no-create-home myhost
# Before the recipe the host may not enter the package's directory, and the fix is dpkg's.
denied=$(runuser -u myhost -- qx-plemvar-decrypt --check-key 2>&1) &&
  fail "the host's user was let into $key_dir before the recipe: $denied"
grep -qF "with: dpkg-statoverride --update --add root myhost 0750 $key_dir" <<<"$denied" ||
  fail "the packaged tool does not advise dpkg-statoverride for $key_dir: $denied"
# The indented commands of the paragraph about such a host.
recipe=$(awk '/runs as the user HOST/ {on = 1} on && /^    / {print; got = 1; next}
              on && got && NF {exit}' "$readme" | sed 's/^    //' |
  sed -e 's|KEYFILE|/qx/keys/decryption-key.pem|g' -e 's/GROUP/myhost/g' -e 's/HOST/myhost/g')
[ "$(wc -l <<<"$recipe")" -eq 3 ] || fail "the recipe is not three commands: $recipe"
while read -r command; do
  echo "+ $command"
  check=$(bash -c "$command" 2>&1) || fail "README.Debian's step failed: $command: $check"
done <<<"$recipe"
grep -qF "key OK: $key" <<<"$check" || fail "the recipe's check does not say key OK: $check"
grep -qF "checked as user myhost" <<<"$check" || fail "the check did not run as myhost: $check"
if grep -q "may still be refused" <<<"$check"; then
  fail "a check as the host's user still warns of a refusal: $check"
fi
[ "$(stat -c '%U:%G %a' "$key_dir")" = "root:myhost 750" ] || fail "the recipe left $key_dir $(stat -c '%U:%G %a' "$key_dir")"
[ "$(stat -c '%U:%G %a' "$key")" = "root:myhost 640" ] || fail "the recipe left $key $(stat -c '%U:%G %a' "$key")"
as_host=(runuser -u myhost --)
got=$("${as_host[@]}" qx-plemvar-decrypt -- "$cipher_text") || fail "the installed tool failed"
[ "$got" = "$message" ] || fail "the installed tool decrypted '$got', not '$message'"
sent=$(printf %s "$message" | qx-plemvar-encrypt --public-key /qx/keys/public-key.pem)
got=$("${as_host[@]}" qx-plemvar-decrypt -- "$sent") || fail "the installed tools' round trip"
[ "$got" = "$message" ] || fail "the installed tools' round trip gave '$got'"

# ---- the documents: once, in -dev; README.Debian's pointers and every link lead to them

for name in "${names[@]}"; do
  case $name in *-dbgsym) continue ;; esac
  for doc in copyright changelog.gz; do
    [ -f "/usr/share/doc/$name/$doc" ] || fail "$name has no /usr/share/doc/$name/$doc"
  done
done
dev_docs=/usr/share/doc/libqxplemvardecrypt10-dev
for doc in README.md SECURITY.md CHANGELOG.md examples/systemd/qx-plemvar-host.service; do
  [ -f "$dev_docs/$doc" ] || fail "the -dev package lacks $dev_docs/$doc"
done
grep -rqs --include='*.md' 'LoadCredential=' "$dev_docs" || fail "-dev carries no deployment text"
copies=$(find /usr/share/doc -name README.md -path '*qxplemvar*' | wc -l)
[ "$copies" -eq 1 ] || fail "the documents are installed $copies times"
pointers=$(grep -o '/usr/share/doc/[^ ]*' "$readme")
[ -n "$pointers" ] || fail "README.Debian points to no document"
while read -r pointer; do
  [ -f "$pointer" ] || fail "README.Debian points to $pointer, which is not installed"
done <<<"$pointers"
broken=$(find /usr/share/doc -name '*.md' -path '*qxplemvar*' | while read -r doc; do
  { grep -o '\]([^)#]*' "$doc" || true; } | sed 's/^](//' | { grep -Ev '^([a-z]+:|$)' || true; } |
    while read -r target; do
      [ -e "$(dirname "$doc")/$target" ] || echo "$doc: $target"
    done
done)
[ -z "$broken" ] || fail "documents link to files not installed: $broken"

# ---- the example hosts, built against the -dev package as a user builds them

logged build-tools "${apt[@]}" install --no-install-recommends g++ cmake make pkg-config man-db
if ! grep -rqsE 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d; then
  [ "$(man -w qx-plemvar-decrypt)" = /usr/share/man/man1/qx-plemvar-decrypt.1.gz ] ||
    fail "man does not find qx-plemvar-decrypt(1)"
fi
hosts=/qx/hosts
logged cmake-host-configure cmake -S /qx/examples/cmake-host -B "$hosts/cmake"
logged cmake-host-build cmake --build "$hosts/cmake"
found=$(sed -n 's|^QxPlemvarDecrypt10_DIR:PATH=||p' "$hosts/cmake/CMakeCache.txt")
[[ "$found" == /usr/lib/*/cmake/QxPlemvarDecrypt10 ]] || fail "find_package found '$found'"
mkdir -p "$hosts/pkgconfig"
logged pkgconfig-host make -C "$hosts/pkgconfig" -f /qx/examples/pkgconfig-host/Makefile
chmod -R a+rX "$hosts"
for host in "$hosts/cmake/host" "$hosts/pkgconfig/host"; do
  loads=$(ldd "$host")
  grep -Eq "libQxPlemvarDecrypt10.so.1 => (/usr)?/lib/" <<<"$loads" ||
    fail "$host does not load the installed library: $loads"
  got=$("${as_host[@]}" "$host" "$cipher_text") || fail "$host did not decrypt"
  [ "$got" = "$message" ] || fail "$host decrypted '$got', not '$message'"
done

# ---- removed and purged: the key and its folder's statoverride are left, and said to be

installed_paths=$(for name in "${names[@]}"; do dpkg -L "$name"; done | LC_ALL=C sort -u)
cp "$key" /qx/key-before
logged apt-remove "${apt[@]}" remove "${names[@]}"
# Only what dpkg still knows: removed packages without maintainer scripts are gone already.
known=()
for name in "${names[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
  [ -n "$status" ] && [ "$status" != not-installed ] && known+=("$name")
done
logged apt-purge "${apt[@]}" purge "${known[@]}"
for name in "${names[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || echo not-installed)
  [ "$status" = not-installed ] || fail "$name is still $status after the purge"
done
grep -qF "$key_dir still holds files (a key?) and was left" "$log/apt-purge" ||
  { cat "$log/apt-purge" >&2; fail "the purge did not say that it left the key directory"; }
left=$(while read -r path; do
  if [ "$path" != / ] && [ -e "$path" ] && [ ! -d "$path" ]; then echo "$path"; fi
done <<<"$installed_paths")
[ -z "$left" ] || fail "the purge left files of the packages: $left"
[ "$(find "$key_dir" -mindepth 1 -printf '%P\n')" = decryption-key.pem ] ||
  fail "$key_dir holds more than the key"
cmp -s "$key" /qx/key-before || fail "the purge changed the key"
[ "$(stat -c '%U:%G %a' "$key_dir")" = "root:myhost 750" ] || fail "the purge changed $key_dir"
advice=$(tr -d '\r' <"$log/apt-purge" | sed -n 's/.*was left with it; remove it with: //p')
[ "$advice" = "dpkg-statoverride --remove $key_dir" ] ||
  { cat "$log/apt-purge" >&2; fail "the purge did not say how to remove the statoverride"; }
dpkg-statoverride --list "$key_dir" >/dev/null || fail "the purge removed a statoverride it said it left"
bash -c "$advice" || fail "the purge's advice failed: $advice"
! dpkg-statoverride --list "$key_dir" >/dev/null || fail "the purge's advice left the statoverride"

# ---- once more without a key: the purge takes the empty folder and its statoverride

rm -rf "$key_dir"
runtime_file=$(printf '%s\n' "${files[@]}" | grep "/${runtime}_")
logged apt-install-again "${apt[@]}" install "$runtime_file"
dpkg-statoverride --update --add root myhost 0750 "$key_dir"
logged apt-purge-again "${apt[@]}" purge "$runtime"
[ ! -e "$key_dir" ] || fail "the purge left the empty $key_dir"
! dpkg-statoverride --list "$key_dir" >/dev/null || fail "the purge left the statoverride of $key_dir"
grep -qF "removed the statoverride of $key_dir" "$log/apt-purge-again" ||
  { cat "$log/apt-purge-again" >&2; fail "the purge did not say that it removed the statoverride"; }

release=$(. /etc/os-release && echo "$VERSION_CODENAME")
echo "in a throwaway Debian $release root: installed ${names[*]}; README.Debian's recipe, the tools and" \
  "both example hosts decrypt as the host's user; purged, the key and how to remove its" \
  "statoverride are left; without a key, the purge takes both"
