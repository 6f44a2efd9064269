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
# shellcheck source=../../scripts/lib/namespace.sh
source "$here/../../scripts/lib/namespace.sh"
# shellcheck source=../../scripts/lib/debootstrap.sh
source "$here/../../scripts/lib/debootstrap.sh"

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
qx_mount_propagation >/dev/null ||
  skip "cannot make a mount namespace here (unshare -m needs CAP_SYS_ADMIN)"

# The base root, once: this release, minimal, with this system's package sources.
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$release" ] || fail "/etc/os-release names no release (VERSION_CODENAME)"
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock -w 1200 9 || fail "another run holds $cache/.lock"
qx_debootstrap_root "$release" "$cache" || skip "no Debian $release root to install into"
base=$cache/$release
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

qx_in_namespace bash -c '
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
