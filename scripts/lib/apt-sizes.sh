# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# What apt-get install said of the size of its download and of the disk space it takes, read from
# its output, for scripts/demo's one line of how much.

# Prints, from the apt-get install output in LOG, e.g. "9,512 kB downloaded, 35.8 MB more on
# disk". apt's sizes are kept as it wrote them (thousands separators, units); its "Need to get
# 0 B/9,512 kB" is what it still fetches of what the packages weigh, the rest being in its cache.
# What apt did not say, or said in another language, is left out; nothing for neither.
#   qx_apt_sizes LOG
qx_apt_sizes() {
  local log=$1 line need='' disk='' parts=() joined
  local size='([0-9][0-9.,]* [kMGT]?B)'
  local fetch="^Need to get $size of archives\\.\$"
  local fetch_part="^Need to get $size/$size of archives\\.\$"
  local used="^After this operation, $size of additional disk space will be used\\.\$"
  local freed="^After this operation, $size disk space will be freed\\.\$"
  while IFS= read -r line; do
    case $line in
      "Need to get "*) need=$line ;;
      "After this operation, "*) disk=$line ;;
    esac
  done <"$log"
  if [[ $need =~ $fetch_part ]]; then
    if [ "${BASH_REMATCH[1]}" = "0 B" ]; then
      parts+=("nothing downloaded (${BASH_REMATCH[2]}, all in apt's cache)")
    else
      parts+=("${BASH_REMATCH[1]} downloaded (of ${BASH_REMATCH[2]}, the rest in apt's cache)")
    fi
  elif [[ $need =~ $fetch ]]; then
    if [ "${BASH_REMATCH[1]}" = "0 B" ]; then
      parts+=("nothing downloaded")
    else
      parts+=("${BASH_REMATCH[1]} downloaded")
    fi
  fi
  if [[ $disk =~ $used ]]; then
    parts+=("${BASH_REMATCH[1]} more on disk")
  elif [[ $disk =~ $freed ]]; then
    parts+=("${BASH_REMATCH[1]} freed on disk")
  fi
  [ ${#parts[@]} -gt 0 ] || return 0
  joined=$(printf '%s, ' "${parts[@]}")
  printf '%s\n' "${joined%, }"
}
