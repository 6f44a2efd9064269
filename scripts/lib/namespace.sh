# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Mount namespaces whose mounts reach no other, for the throwaway Debian roots.

# Prints how a namespace of our own keeps its mounts to itself: "private" where unshare makes
# every mount private at once; "unchanged" where "/" is no mount point (in a chroot), so that it
# cannot, and each mount seen is made private instead. Fails where no mount namespace can be made
# (unshare -m needs CAP_SYS_ADMIN).
qx_mount_propagation() {
  if unshare -m --propagation private true 2>/dev/null; then
    echo private
  elif unshare -m --propagation unchanged true 2>/dev/null; then
    echo unchanged
  else
    return 1
  fi
}

# Runs COMMAND in a mount namespace of its own. Where mounts are only made private one by one,
# a mount of the command's is not unmounted when the namespace ends: the command unmounts its own.
#   qx_in_namespace COMMAND...
qx_in_namespace() {
  local propagation
  propagation=$(qx_mount_propagation) || {
    echo "no mount namespace can be made here (unshare -m needs CAP_SYS_ADMIN)" >&2
    return 1
  }
  unshare -m --propagation "$propagation" bash -c '
    if [ "$1" = unchanged ]; then
      awk "{print \$5}" /proc/self/mountinfo | while read -r target; do
        mount --make-private "$target" 2>/dev/null || true
      done
    fi
    shift
    exec "$@"' _ "$propagation" "$@"
}
