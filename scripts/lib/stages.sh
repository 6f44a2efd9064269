# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# The stages of a CI run, in tracks: the stages of a track run one after another, in the order
# given, and the tracks side by side, so that a stage that waits (on the network, on one core)
# leaves the other core to another track. Each stage's output goes to a log of its own, and each
# stage has a time limit: one over it is killed with every process it started and counts as timed
# out. A stage that fails has the names and output of its failed tests printed when it ends (or
# its log's last lines), then its log's path; the next stage of its track still runs. At the end,
# one line per stage: its result, wall time and CPU time (user and system, of every process it
# waited for). A run that is interrupted or whose shell dies stops every stage. Sourced by
# .ci/run, after err-trap.sh.
#   qx_stage TRACK NAME LIMIT COMMAND [ARGS...]   adds a stage; LIMIT as 25m or 90s, or - for
#                                                 qx_stage_default_limit
#   qx_run_stages LOG_DIR                         runs them; fails when any stage failed, timed
#                                                 out or did not run
# qx_stage_run_limit, when set, bounds the whole run, counted from the shell's start: a stage's
# limit is cut to what is left of it.

qx_stage_default_limit=30m
qx_stage_run_limit=
qx_stage_tracks=()
qx_stage_names=()
qx_stage_limits=() # seconds
qx_stage_commands=()
qx_stage_track_pids=()
qx_stage_deadline=
qx_stage_run_tag=

qx_limit_seconds() { # LIMIT: 25m or 90s as seconds
  [[ $1 =~ ^([0-9]{1,6})([ms])$ ]] || return 1
  if [ "${BASH_REMATCH[2]}" = m ]; then
    echo "$((10#${BASH_REMATCH[1]} * 60))"
  else
    echo "$((10#${BASH_REMATCH[1]}))"
  fi
}

qx_stage() {
  local track=$1 name=$2 limit=$3 known seconds
  shift 3
  for known in "${qx_stage_names[@]}"; do
    [ "$known" != "$name" ] || { echo "qx_stage: two stages named $name" >&2; return 1; }
  done
  [ "$limit" != - ] || limit=$qx_stage_default_limit
  if ! seconds=$(qx_limit_seconds "$limit") || [ "$seconds" -eq 0 ]; then
    echo "qx_stage: $name: a limit is like 25m or 90s, not $limit" >&2
    return 1
  fi
  [ $# -gt 0 ] || { echo "qx_stage: $name has no command" >&2; return 1; }
  qx_stage_tracks+=("$track")
  qx_stage_names+=("$name")
  qx_stage_limits+=("$seconds")
  qx_stage_commands+=("$(printf '%q ' "$@")")
}

qx_minutes() { # SECONDS: as 1m05s; anything else as it is
  if [[ $1 =~ ^[0-9]+$ ]]; then printf '%dm%02ds' "$(($1 / 60))" "$(($1 % 60))"; else echo "$1"; fi
}

# The children's user and system seconds that `times` prints (its second line), added up.
qx_children_seconds() {
  awk 'NR == 2 {
    total = 0
    for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); total += t[1] * 60 + t[2] }
    printf "%d", total + 0.5
  }'
}

qx_alive() { # PID: it runs (a zombie has ended)
  local stat
  read -r stat 2>/dev/null </proc/"$1"/stat || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

qx_any_alive() { # PID...
  local pid
  for pid in "$@"; do
    if qx_alive "$pid"; then return 0; fi
  done
  return 1
}

# "PID PPID PGID SID" of every process, from /proc (procps may not be installed).
qx_process_table() {
  local file stat pid ppid pgid sid
  for file in /proc/[0-9]*/stat; do
    read -r stat 2>/dev/null <"$file" || continue
    pid=${file#/proc/}
    read -r _ ppid pgid sid _ <<<"${stat##*) }"
    echo "${pid%/stat} $ppid $pgid $sid"
  done
}

# The processes given, and every descendant of theirs and every member of a process group or
# session one of them leads: a process that its parent left stays in its session.
qx_process_tree() { # PID...
  qx_process_table | awk -v roots="$*" -v self="$BASHPID" '
    BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) tree[r[i]] = 1 }
    { pid[NR] = $1; ppid[NR] = $2; pgid[NR] = $3; sid[NR] = $4 }
    END {
      do {
        more = 0
        for (i = 1; i <= NR; i++)
          if (!(pid[i] in tree) && (ppid[i] in tree || pgid[i] in tree || sid[i] in tree)) {
            tree[pid[i]] = 1; more = 1
          }
      } while (more)
      for (p in tree) if (p != self) print p
    }'
}

# The processes whose environment has QX_CI_STAGE matching the extended regular expression TAG:
# each stage's processes carry theirs, even a daemon that left the stage's session.
qx_tagged_processes() { # TAG
  grep -slzxE "QX_CI_STAGE=$1" /proc/[0-9]*/environ | sed 's,^/proc/,,; s,/environ$,,' || true
}

# Ends the processes given and those tagged TAG, with all of theirs: TERM, then KILL for what is
# left after 10 s and for whatever they started meanwhile.
qx_kill_tree() { # TAG PID...
  local tag=$1 pids tagged i
  shift
  mapfile -t tagged < <(qx_tagged_processes "$tag")
  mapfile -t pids < <(qx_process_tree "$@" "${tagged[@]}")
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    qx_any_alive "${pids[@]}" || break
    sleep 0.2
  done
  mapfile -t tagged < <(qx_tagged_processes "$tag")
  mapfile -t pids < <(qx_process_tree "${pids[@]}" "${tagged[@]}")
  kill -KILL "${pids[@]}" 2>/dev/null || true
}

# The tests that ctest names in LOG's last "The following tests FAILED" block, each with its own
# output, as ctest printed it (outputOnFailure) the last time the test ran; long outputs keep
# their first and last 60 lines. Fails when LOG names no failed test.
qx_failed_tests() { # LOG
  awk '
    function status_name(s) { # the test of a ctest status line, or ""
      if (s !~ /^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: /) return ""
      sub(/^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: /, "", s); sub(/ .*/, "", s); return s
    }
    function ends_output(s) {
      return status_name(s) != "" || s ~ /^ +Start +[0-9]+: / || s ~ /^[0-9]+% tests passed/ ||
        s ~ /^The following tests /
    }
    { line[NR] = $0; t = status_name($0); if (t != "") last[t] = NR }
    /^The following tests FAILED:/ { n = 0; block = 1; next }
    block && /^\t *[0-9]+ - / {
      s = $0; sub(/^\t *[0-9]+ - /, "", s)
      why = s; sub(/^[^ ]* /, "", why)
      sub(/ .*/, "", s); failed[++n] = s; reason[n] = why; next
    }
    { block = 0 }
    END {
      if (n == 0) exit 1
      printf "failed tests (%d):", n
      for (i = 1; i <= n; i++) printf " %s", failed[i]
      print ""
      for (i = 1; i <= n; i++) {
        print "--- " failed[i] " " reason[i]
        if (!(failed[i] in last)) { print "    (its output is not in the log)"; continue }
        from = last[failed[i]] + 1
        for (to = from; to <= NR && !ends_output(line[to]); to++) ;
        while (to > from && line[to - 1] ~ /^[ \t]*$/) to--
        for (j = from; j < to; j++) {
          if (to - from > 120 && j == from + 60) {
            printf "    ... (%d lines left out)\n", to - from - 120; j = to - 61; continue
          }
          print "    " line[j]
        }
      }
    }' "$1"
}

# The tests that LOG's last ctest run started and had not finished: those a stage killed at its
# limit was waiting for.
qx_unfinished_tests() { # LOG
  awk '
    /^Test project / { split("", started); n = 0 }
    /^ +Start +[0-9]+: / {
      s = $0; sub(/^ +Start +[0-9]+: /, "", s); started[s] = 1; order[++n] = s
    }
    /^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: / {
      s = $0; sub(/^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: /, "", s); sub(/ .*/, "", s)
      delete started[s]
    }
    END { for (i = 1; i <= n; i++) if (order[i] in started) printf "%s ", order[i] }' "$1"
}

# What a stage that did not pass prints: why, its failed tests with their output (or its log's
# last lines), then where its whole log is.
qx_stage_failure() { # NAME RESULT STATUS WALL LIMIT LOG
  local name=$1 result=$2 status=$3 wall=$4 limit=$5 log=$6 unfinished
  case "$result" in
    failed) echo "=== $name: FAILED with status $status after $(qx_minutes "$wall")" ;;
    timedout) echo "=== $name: TIMED OUT: killed at its limit of $(qx_minutes "$limit")" ;;
    cut) echo "=== $name: TIMED OUT: killed at the run's limit, $(qx_minutes "$wall") into it" ;;
  esac
  if [ "$result" != failed ]; then
    unfinished=$(qx_unfinished_tests "$log")
    [ -z "$unfinished" ] || echo "tests still running when it was killed: ${unfinished% }"
  fi
  if ! qx_failed_tests "$log"; then
    echo "its log's last lines:"
    tail -n 40 "$log" | sed 's/^/    /'
  fi
  echo "=== $name: its whole log: $log"
}

# Runs COMMAND with the tracks' print lock held: the lines of a report come together, and no other
# track's line falls between them.
qx_track_print() { # LOG_DIR COMMAND...
  local logs=$1
  shift
  {
    flock 9
    "$@"
  } 9>"$logs/.print"
}

# Runs the stages of one track in turn; each leaves LOG_DIR/NAME.status: "RESULT STATUS WALL
# CPU", RESULT one of passed, failed, timedout, cut (at the run's limit) or late (not started:
# the run's limit was reached). A track whose run has died stops its stage and itself.
qx_run_track() {
  local logs=$1 track=$2 i name log start status cpu limit result
  for i in "${!qx_stage_names[@]}"; do
    [ "${qx_stage_tracks[i]}" = "$track" ] || continue
    qx_alive "$$" || exit 1
    name=${qx_stage_names[i]}
    log=$logs/$name.log
    limit=${qx_stage_limits[i]}
    result=timedout
    if [ -n "$qx_stage_deadline" ] && [ $((qx_stage_deadline - SECONDS)) -lt "$limit" ]; then
      limit=$((qx_stage_deadline - SECONDS))
      result='cut'
      if [ "$limit" -le 0 ]; then
        qx_track_print "$logs" echo "=== $name: not started: the run's limit is reached"
        echo "late - - -" >"$logs/$name.status"
        continue
      fi
    fi
    qx_track_print "$logs" echo "=== $name: started ($track)"
    start=$SECONDS
    status=0
    # A subshell of its own, so that `times` counts this stage's processes alone; the stage in a
    # session of its own, which the processes it leaves behind keep.
    (
      QX_CI_STAGE=$qx_stage_run_tag/$i setsid -w bash -c "${qx_stage_commands[i]}" </dev/null \
        >"$log" 2>&1 &
      stage=$!
      while qx_alive "$stage"; do
        if ! qx_alive "$$"; then
          qx_kill_tree "$qx_stage_run_tag/$i" "$stage"
          exit 1
        fi
        if [ $((SECONDS - start)) -ge "$limit" ]; then
          : >"$logs/$name.timedout"
          qx_kill_tree "$qx_stage_run_tag/$i" "$stage"
          break
        fi
        sleep 1
      done
      status=0
      wait "$stage" || status=$?
      times 2>/dev/null >"$logs/$name.times" || true
      exit "$status"
    ) || status=$?
    qx_alive "$$" || exit 1
    if [ -e "$logs/$name.timedout" ]; then
      rm -f "$logs/$name.timedout"
    elif [ "$status" -eq 0 ]; then
      result=passed
    else
      result=failed
    fi
    cpu=$(qx_children_seconds 2>/dev/null <"$logs/$name.times") || cpu='?'
    echo "$result $status $((SECONDS - start)) $cpu" >"$logs/$name.status"
    if [ "$result" = passed ]; then
      qx_track_print "$logs" echo \
        "=== $name: passed in $(qx_minutes "$((SECONDS - start))") (CPU $(qx_minutes "$cpu"))"
    else
      qx_track_print "$logs" \
        qx_stage_failure "$name" "$result" "$status" "$((SECONDS - start))" "$limit" "$log"
    fi
  done
}

# Stops every track with its stages; with STATUS, says so and exits with it.
qx_stop_stages() { # [STATUS]
  trap - INT TERM HUP EXIT
  if [ ${#qx_stage_track_pids[@]} -gt 0 ]; then
    qx_kill_tree "$qx_stage_run_tag/[0-9]+" "${qx_stage_track_pids[@]}"
    qx_stage_track_pids=()
    echo "CI stopped: every stage stopped" >&2
  fi
  if [ $# -gt 0 ]; then exit "$1"; fi
}

qx_run_stages() {
  local logs=$1 track tracks=() i name failed=0 result status wall cpu pid run_limit=''
  rm -rf "$logs"
  mkdir -p "$logs"
  qx_stage_deadline=
  qx_stage_run_tag=$$.$RANDOM$RANDOM
  if [ -n "$qx_stage_run_limit" ]; then
    run_limit=$(qx_limit_seconds "$qx_stage_run_limit") ||
      { echo "qx_run_stages: the run's limit is like 40m, not $qx_stage_run_limit" >&2; return 1; }
    qx_stage_deadline=$run_limit
  fi
  for track in "${qx_stage_tracks[@]}"; do
    [[ " ${tracks[*]} " == *" $track "* ]] || tracks+=("$track")
  done
  # However the run ends, its tracks and their stages end with it.
  trap 'qx_stop_stages 130' INT
  trap 'qx_stop_stages 143' TERM
  trap 'qx_stop_stages 129' HUP
  trap 'qx_stop_stages' EXIT
  # Each track in a process group of its own, which a terminal's ^C does not reach.
  set -m
  for track in "${tracks[@]}"; do
    qx_run_track "$logs" "$track" &
    qx_stage_track_pids+=("$!")
  done
  set +m
  for pid in "${qx_stage_track_pids[@]}"; do
    wait "$pid" || true
  done
  # Their pids are free for others now.
  qx_stage_track_pids=()
  trap - INT TERM HUP EXIT
  echo
  echo "=== stages (wall time, CPU time):"
  for i in "${!qx_stage_names[@]}"; do
    name=${qx_stage_names[i]}
    if read -r result status wall cpu 2>/dev/null <"$logs/$name.status"; then
      case "$result" in
        passed) printf '  %-16s passed     %8s  %8s\n' "$name" "$(qx_minutes "$wall")" \
          "$(qx_minutes "$cpu")" ;;
        failed) printf '  %-16s FAILED     %8s  %8s  (status %s; log %s)\n' "$name" \
          "$(qx_minutes "$wall")" "$(qx_minutes "$cpu")" "$status" "$logs/$name.log" ;;
        timedout | cut) printf '  %-16s TIMED OUT  %8s  %8s  (%s limit; log %s)\n' "$name" \
          "$(qx_minutes "$wall")" "$(qx_minutes "$cpu")" \
          "$([ "$result" = cut ] && echo "the run's" || echo its)" "$logs/$name.log" ;;
        *)
          printf "  %-16s DID NOT RUN (the run's limit, %s, was reached before it)\n" "$name" \
            "$(qx_minutes "$run_limit")" ;;
      esac
      [ "$result" = passed ] || failed=1
    else
      printf '  %-16s DID NOT RUN (its track, %s, stopped before it)\n' "$name" \
        "${qx_stage_tracks[i]}"
      failed=1
    fi
  done
  echo "  total: $(qx_minutes "$SECONDS") of wall time so far"
  if [ "$failed" -ne 0 ]; then
    echo "CI FAILED: the stages marked above failed, timed out or did not run" >&2
    return 1
  fi
  echo "CI passed: every stage passed"
}
