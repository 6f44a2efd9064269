# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# The stages of a CI run, in tracks: the stages of a track run one after another, in the order
# given, and the tracks side by side, so that a stage that waits (on the network, on one core)
# leaves the other core to another track. Each stage's output goes to a log of its own; a stage
# that fails has its log printed when it ends, and the next stage of its track still runs. At the
# end, one line per stage: its result, wall time and CPU time (user and system, of every process
# it waited for). Sourced by .ci/run, after err-trap.sh.
#   qx_stage TRACK NAME COMMAND [ARGS...]   adds a stage
#   qx_run_stages LOG_DIR                   runs them; fails when any stage failed or did not run

qx_stage_tracks=()
qx_stage_names=()
qx_stage_commands=()

qx_stage() {
  local track=$1 name=$2 known
  shift 2
  for known in "${qx_stage_names[@]}"; do
    [ "$known" != "$name" ] || { echo "qx_stage: two stages named $name" >&2; return 1; }
  done
  qx_stage_tracks+=("$track")
  qx_stage_names+=("$name")
  qx_stage_commands+=("$(printf '%q ' "$@")")
}

qx_minutes() { # SECONDS: as 1m05s
  printf '%dm%02ds' "$(($1 / 60))" "$(($1 % 60))"
}

# The children's user and system seconds that `times` prints (its second line), added up.
qx_children_seconds() {
  awk 'NR == 2 {
    total = 0
    for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); total += t[1] * 60 + t[2] }
    printf "%d", total + 0.5
  }'
}

# Runs the stages of one track in turn; each leaves LOG_DIR/NAME.status: "STATUS WALL CPU".
qx_run_track() {
  local logs=$1 track=$2 i name log start status cpu
  for i in "${!qx_stage_names[@]}"; do
    [ "${qx_stage_tracks[i]}" = "$track" ] || continue
    name=${qx_stage_names[i]}
    log=$logs/$name.log
    echo "=== $name: started ($track)"
    start=$SECONDS
    status=0
    # A subshell of its own, so that `times` counts this stage's processes alone.
    (
      status=0
      eval "${qx_stage_commands[i]}" </dev/null >"$log" 2>&1 || status=$?
      times >"$logs/$name.times"
      exit "$status"
    ) || status=$?
    cpu=$(qx_children_seconds <"$logs/$name.times")
    echo "$status $((SECONDS - start)) $cpu" >"$logs/$name.status"
    if [ "$status" -eq 0 ]; then
      echo "=== $name: passed in $(qx_minutes "$((SECONDS - start))") (CPU $(qx_minutes "$cpu"))"
    else
      # One log at a time, whole: tracks that fail together do not mix their lines.
      # shellcheck disable=SC2016 # expanded by that bash
      flock "$logs/.print" bash -c '
        echo "=== $1: FAILED with status $2 after $3; its log ($4):"
        cat "$4"
        echo "=== $1: end of its log; FAILED"' _ "$name" "$status" \
        "$(qx_minutes "$((SECONDS - start))")" "$log"
    fi
  done
}

qx_stop_tracks() { # PID...: each track's process group
  local pid
  for pid in "$@"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
}

qx_run_stages() {
  local logs=$1 track tracks=() pids=() i name failed=0 status wall cpu pid
  rm -rf "$logs"
  mkdir -p "$logs"
  for track in "${qx_stage_tracks[@]}"; do
    [[ " ${tracks[*]} " == *" $track "* ]] || tracks+=("$track")
  done
  # Each track in a process group of its own, so that an interrupted run stops all of them.
  set -m
  for track in "${tracks[@]}"; do
    qx_run_track "$logs" "$track" &
    pids+=("$!")
  done
  set +m
  trap 'trap - INT TERM; qx_stop_tracks "${pids[@]}"
    echo "CI interrupted: every stage stopped" >&2; exit 130' INT TERM
  for pid in "${pids[@]}"; do
    wait "$pid" || true
  done
  trap - INT TERM
  echo
  echo "=== stages (wall time, CPU time):"
  for i in "${!qx_stage_names[@]}"; do
    name=${qx_stage_names[i]}
    if read -r status wall cpu <"$logs/$name.status" 2>/dev/null; then
      if [ "$status" -eq 0 ]; then
        printf '  %-16s passed  %8s  %8s\n' "$name" "$(qx_minutes "$wall")" "$(qx_minutes "$cpu")"
      else
        printf '  %-16s FAILED  %8s  %8s  (status %s; log %s)\n' "$name" "$(qx_minutes "$wall")" \
          "$(qx_minutes "$cpu")" "$status" "$logs/$name.log"
        failed=1
      fi
    else
      printf '  %-16s DID NOT RUN (its track, %s, stopped before it)\n' "$name" \
        "${qx_stage_tracks[i]}"
      failed=1
    fi
  done
  echo "  total: $(qx_minutes "$SECONDS") of wall time so far"
  if [ "$failed" -ne 0 ]; then
    echo "CI FAILED: the stages marked above failed or did not run" >&2
    return 1
  fi
  echo "CI passed: every stage passed"
}
