#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages into a throwaway root of this system's Debian release, never into
# this system: a minimal debootstrap root (made once per release, cached in CACHE_DIR) is copied
# afresh for each run and entered with chroot in a mount namespace of its own, where inRootTest.sh
# installs, uses, removes and purges them. The root is deleted afterwards; this system's
# packages, users, groups, statoverrides and /etc stay as they were.
#   rootInstallTest.sh SOURCE_DIR WORK_DIR CACHE_DIR VERSION PACKAGE_FILE...
# Needs root (debootstrap, chroot, mounts) and the network for Debian's archive; without either it
# exits 77 (skipped), except under CI, where it fails.
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
source "$here/common.sh"

source_dir=$1 work=$2 cache=$3 version=$4
shift 4
files=("$@")

skip() {
  [ -z "${CI:-}" ] || fail "$*"
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "installing the packages into a throwaway root needs root (chroot, mounts)"
need debootstrap chroot unshare flock openssl base64
# A mount namespace whose mounts reach no other. In a chroot "/" is no mount point, so that
# unshare cannot make everything private at once: then each mount seen is made private, and every
# mount of ours is unmounted again explicitly, which a namespace that ends does not propagate.
if unshare -m --propagation private true 2>/dev/null; then
  propagation=private
elif unshare -m --propagation unchanged true 2>/dev/null; then
  propagation=unchanged
else
  skip "cannot make a mount namespace here (unshare -m needs CAP_SYS_ADMIN)"
fi
in_namespace() { # COMMAND...: runs it in a mount namespace of its own
  unshare -m --propagation "$propagation" bash -c '
    if [ "$1" = unchanged ]; then
      awk "{print \$5}" /proc/self/mountinfo | while read -r target; do
        mount --make-private "$target" 2>/dev/null || true
      done
    fi
    shift
    exec "$@"' _ "$propagation" "$@"
}

# The base root, once: this release, minimal, with this system's package sources.
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$release" ] || fail "/etc/os-release names no release (VERSION_CODENAME)"
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock -w 1200 9 || fail "another run holds $cache/.lock"
base=$cache/$release
if [ ! -f "$base/.complete" ]; then
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
  rm -rf --one-file-system "$base"
  echo "making a minimal Debian $release root in $base (once)"
  # Its own mount namespace: whatever debootstrap mounts inside the root goes with it.
  in_namespace debootstrap --variant=minbase "$release" "$base" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || { tail -n 20 "$cache/debootstrap.log" >&2
    rm -rf --one-file-system "$base"; skip "debootstrap could not make a Debian $release root from $mirror"; }
  # The release, its updates and security, as this system has them.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    rm -f "$base/etc/apt/sources.list"
    cp /etc/apt/sources.list.d/debian.sources "$base/etc/apt/sources.list.d/"
  fi
  touch "$base/.complete"
fi
mkdir -p "$cache/archives-$release/partial"

root=$work/root
rm -rf --one-file-system "$root"
trap 'rm -rf --one-file-system "$root"' EXIT
cp -a "$base/." "$root/"
cp /etc/resolv.conf "$root/etc/" 2>/dev/null || true

# What goes in: the packages, the example hosts, and a key made here (the root has no openssl).
in=$root/qx
mkdir -p "$in/packages" "$in/keys"
cp "${files[@]}" "$in/packages/"
cp -r "$source_dir/examples" "$in/examples"
cp "$here/common.sh" "$here/inRootTest.sh" "$here/../../scripts/lib/err-trap.sh" "$in/"
message="Hello through the packages, $(date +%s%N)"
cipher_text=$(make_key_and_ciphertext "$in/keys" "$message")

in_namespace bash -c '
  set -e
  root=$1 archives=$2; shift 2
  mounts=()
  unmount() { # the last first
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -R "${mounts[i]}" || true; done
  }
  trap unmount EXIT
  mounted() { # mount ARGUMENTS... TARGET
    mount "$@" || exit 1
    mounts+=("${@: -1}")
  }
  mounted -t proc proc "$root/proc"
  mounted --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev" # so that unmounting it reaches no other /dev
  mounted -t tmpfs tmpfs "$root/tmp"
  mounted --bind "$archives" "$root/var/cache/apt/archives"
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
' _ "$root" "$cache/archives-$release" bash /qx/inRootTest.sh "$version" "$message" "$cipher_text" \
  "${files[@]##*/}"
