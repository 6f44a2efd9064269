#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the packages' own tests (debian/tests) with Debian's autopkgtest on the packages that
# debianBuild.sh made, in a throwaway root of this system's Debian release: the minimal
# debootstrap root that rootInstallTest.sh uses (made once, cached in CACHE_DIR) is copied afresh
# and handed to autopkgtest-virt-chroot in a mount namespace of its own, and deleted afterwards.
# The chroot backend rather than the unshare one, which needs subordinate ids for root in
# /etc/subuid: this system stays as it was. autopkgtest's logs go to WORK_DIR/output.
#   autopkgtestTest.sh SOURCE_DIR DEBS_DIR WORK_DIR CACHE_DIR
# Needs root (chroot, mounts) and the network for Debian's archive; without either it exits 77
# (skipped), except under CI, where it fails.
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
# shellcheck source=../../scripts/lib/copy-sources.sh
source "$here/../../scripts/lib/copy-sources.sh"

source_dir=$1 debs=$2 work=$3 cache=$4
skip() {
  [ -z "${CI:-}" ] || fail "$*"
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "autopkgtest in a throwaway chroot needs root (chroot, mounts)"
need autopkgtest autopkgtest-virt-chroot debootstrap chroot unshare flock
qx_mount_propagation >/dev/null ||
  skip "cannot make a mount namespace here (unshare -m needs CAP_SYS_ADMIN)"
[ -f "$debs/build-path" ] || fail "no packages in $debs (packaging.debianBuild makes them)"
shopt -s nullglob
packages=()
for file in "$debs"/*.deb; do
  case $file in *-dbgsym_*) ;; *) packages+=("$file") ;; esac
done
[ ${#packages[@]} -gt 0 ] || fail "no .deb in $debs"

release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$release" ] || fail "/etc/os-release names no release (VERSION_CODENAME)"
qx_debootstrap_root "$release" "$cache" || skip "no Debian $release root to test in"
# Its own download cache: apt in another root at once would hold the shared one's lock.
archives=$cache/archives-autopkgtest-$release
mkdir -p "$archives/partial" "$work"

root=$work/root
sources=$work/source
rm -rf --one-file-system "$root" "$sources" "$work/output"
trap 'rm -rf --one-file-system "$root" "$sources"' EXIT
cp -a "$cache/$release/." "$root/"
cp /etc/resolv.conf "$root/etc/" 2>/dev/null || true
# The tests run in the unpacked source tree: the sources as they stand, build trees left out.
qx_copy_sources "$source_dir" "$sources" || fail "could not copy the sources of $source_dir"

started=$(date +%s)
status=0
qx_in_namespace bash -c '
  set -e
  root=$1 archives=$2; shift 2
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev" # so that unmounting it reaches no other /dev
  mount --bind "$archives" "$root/var/cache/apt/archives"
  trap "umount -R \"\$root/var/cache/apt/archives\" \"\$root/dev\" \"\$root/proc\" || true" EXIT
  env -i HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "$@"
' _ "$root" "$archives" autopkgtest --no-built-binaries --output-dir "$work/output" \
  --setup-commands 'apt-get -q update' "${packages[@]}" "$sources/" -- chroot "$root" \
  >"$work/autopkgtest.log" 2>&1 || status=$?
took=$(($(date +%s) - started))
summary=$(cat "$work/output/summary" 2>/dev/null || true)
if [ "$status" -ne 0 ]; then
  tail -n 80 "$work/autopkgtest.log" >&2
  fail "autopkgtest exited $status after ${took}s (log: $work/autopkgtest.log):" \
    "${summary:-no summary}"
fi
echo "$summary"
echo "autopkgtest on Debian $release, chroot backend: every test of debian/tests passed in ${took}s"
