#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The call lock's protocol model (combiningLock.pml), checked by Spin. `check`: every state is
# explored with no assertion violated and no invalid end state (pan -DSAFETY), then no cycle is
# found (-DNP, pan -l: every run ends). `faults`: each seeded fault is found, with the error of
# the property it breaks, and its trail shown. The verifier is built with the system cc and run
# bounded in depth, memory and time; an error prints its trail. Without spin or cc the test is
# skipped, saying why, except under CI, whose scripts install both (scripts/lib/packages.sh).
#   combiningLockTest.sh check|faults MODEL SCRATCH
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
mode=$1 model=$2 scratch=$3
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
case "$mode" in
  check | faults) ;;
  *) fail "usage: combiningLockTest.sh check|faults MODEL SCRATCH" ;;
esac
for tool in spin:spin cc:gcc; do
  if ! command -v "${tool%%:*}" >/dev/null; then
    [ "${CI:-}" != true ] || fail "no ${tool%%:*} (package ${tool#*:}), which CI installs"
    echo "SKIP: no ${tool%%:*} (package ${tool#*:}) to check the lock's protocol model"
    exit 77
  fi
done
rm -rf "$scratch" && mkdir -p "$scratch"
cp "$model" "$scratch/"
cd "$scratch"
name=$(basename "$model")

# Bounds of one verifier run. The model's runs end within some 600 steps.
depth=10000 seconds=240

# Builds and runs the verifier: pan_run OUTPUT MEGABYTES, with the arrays defines (spin -a),
# cflags (cc) and options (pan). Fails when the search could not be made whole.
defines=() cflags=() options=()
pan_run() {
  local output=$1 megabytes=$2 status=0
  spin -a "${defines[@]}" "$name" >spin.out 2>&1 || { cat spin.out; fail "spin -a ${defines[*]}"; }
  cc -O2 -w "${cflags[@]}" -DMEMLIM="$megabytes" -o pan pan.c >cc.out 2>&1 ||
    { cat cc.out; fail "cc ${cflags[*]} pan.c"; }
  timeout "$seconds" ./pan -m"$depth" "${options[@]}" >"$output" 2>&1 || status=$?
  [ "$status" -ne 124 ] || { cat "$output"; fail "pan ${options[*]} ran out of its $seconds s"; }
  [ "$status" -eq 0 ] || { cat "$output"; fail "pan ${options[*]} exited with $status"; }
  if grep -qE 'max search depth too small|MEMLIM|out of memory' "$output"; then
    cat "$output"
    fail "pan ${options[*]}: the search was cut short (depth $depth, $megabytes MB)"
  fi
}

# The errors pan reported (from its "errors: N").
errors() {
  sed -n 's/.*errors: \([0-9][0-9]*\).*/\1/p' "$1"
}

# What a run explored, on one line.
summary() {
  awk '/states, stored/ {states = $1}
       /depth reached/ {depth = $0; sub(/.*depth reached /, "", depth); sub(/,.*/, "", depth)}
       /elapsed time/ {time = $4}
       END {printf "%s states, depth %s, %s s\n", states, depth, time}' "$1"
}

# The trail of pan's error: each step but those of flow control alone, then the final state.
print_trail() {
  spin -t -p "${defines[@]}" "$name" >trail.txt 2>&1 || true
  echo "--- its trail (proc N is caller N), steps of flow control left out; in full: $scratch/trail.txt"
  awk '/^ *[0-9]+:[ \t]+proc/ && !/\[(else|\.\(goto\)|DO|break|goto :b[0-9]+|skip)\]/ {
         sub(/\(state [0-9]+\)[ \t]*/, ""); print; next }
       /^spin: |^#processes|terminates|^[ \t]+[a-zA-Z_]+(\[[0-9]+\])? = / { print }' trail.txt
}

if [ "$mode" = check ]; then
  defines=() cflags=(-DSAFETY -DCOLLAPSE) options=()
  pan_run safety.txt 2048
  if [ "$(errors safety.txt)" != 0 ]; then
    cat safety.txt
    print_trail
    fail "the model breaks a property (above: pan's error, then its trail)"
  fi
  echo "safety (assertions, invalid end states): $(summary safety.txt)"

  cflags=(-DNP -DCOLLAPSE) options=(-l -w25)
  pan_run cycles.txt 3072
  if [ "$(errors cycles.txt)" != 0 ]; then
    cat cycles.txt
    print_trail
    fail "a run of the model can go on for ever (above: pan's cycle)"
  fi
  echo "no cycle (non-progress check): $(summary cycles.txt)"
  exit 0
fi

# Each seeded fault, and what pan must report for it.
faults=(
  "FAULT_PLAIN_RELEASE:invalid end state"
  "FAULT_END_AFTER_RELEASE:assertion violated.*closingDone"
  "FAULT_LATE_END:assertion violated.*closingDone"
  "FAULT_RETURN_UNRUN:assertion violated"
)
for fault in "${faults[@]}"; do
  define=${fault%%:*} expected=${fault#*:}
  defines=(-D"$define") cflags=(-DSAFETY -DCOLLAPSE) options=()
  pan_run "$define.txt" 2048
  found=$(sed -n 's/^pan:1: //p' "$define.txt")
  if [ "$(errors "$define.txt")" = 0 ] || ! grep -qE "$expected" <<<"$found"; then
    cat "$define.txt"
    fail "-D$define: pan did not report /$expected/"
  fi
  echo "=== -D$define found: $found"
  print_trail
done
echo "every seeded fault was found"
