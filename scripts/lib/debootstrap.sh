# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Minimal Debian roots made with debootstrap and kept, for the lanes and tests that install into
# a throwaway root rather than into this machine. Needs namespace.sh sourced as well.

# Makes, once, a minimal root of the Debian SUITE (a codename: bookworm, trixie) in
# CACHE_DIR/SUITE from this machine's package mirror, with this machine's package sources (its
# release, updates and security) for SUITE. A later call finds it made (CACHE_DIR/SUITE/.complete);
# two at once wait for each other. debootstrap's log is CACHE_DIR/debootstrap-SUITE.log. Fails,
# saying why, where debootstrap cannot make the root; nothing half-made is left.
#   qx_debootstrap_root SUITE CACHE_DIR
qx_debootstrap_root() {
  local suite=$1 cache=$2 lock status=0
  mkdir -p "$cache" || return 1
  exec {lock}>"$cache/.$suite.lock" || return 1
  if ! flock -w 1800 "$lock"; then
    echo "another run holds $cache/.$suite.lock" >&2
    status=1
  elif [ ! -f "$cache/$suite/.complete" ]; then
    qx_debootstrap_root_make "$suite" "$cache/$suite" "$cache/debootstrap-$suite.log" || status=1
  fi
  exec {lock}>&-
  return "$status"
}

# qx_debootstrap_root's work, under its lock: SUITE ROOT LOG. Called in a condition, where set -e
# is off, so that each step checks its own status.
qx_debootstrap_root_make() {
  local suite=$1 base=$2 log=$3 mirror here sources
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null)
  [ -n "$mirror" ] || mirror=$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
  rm -rf --one-file-system "$base"
  echo "making a minimal Debian $suite root in $base from $mirror (once)"
  # Its own mount namespace: whatever debootstrap mounts inside the root goes with it.
  if ! qx_in_namespace debootstrap --variant=minbase "$suite" "$base" "$mirror" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    rm -rf --one-file-system "$base"
    echo "debootstrap could not make a Debian $suite root from $mirror (log: $log)" >&2
    return 1
  fi
  # This machine's sources with its release's name made the suite's; without them, debootstrap's.
  here=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  sources=/etc/apt/sources.list.d/debian.sources
  [ -f "$sources" ] || sources=/etc/apt/sources.list
  if [ -f "$sources" ]; then
    if ! { rm -f "$base/etc/apt/sources.list" &&
      if [ -n "$here" ]; then sed "s/\b$here\b/$suite/g" "$sources"; else cat "$sources"; fi \
        >"$base$sources"; }; then
      rm -rf --one-file-system "$base"
      echo "could not give the Debian $suite root in $base this machine's package sources" >&2
      return 1
    fi
  fi
  touch "$base/.complete"
}
