#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/lib/stages.sh on fake stages: each result in the summary (passed, failed, timed out at
# its own limit or the run's, not started), a stage over its limit killed with what it started,
# one left without its times file still counted, a failing stage's report (its failed tests with
# their last output, then its log's path, and not the rest of its log; a timed-out one's test
# that had not finished), the limits qx_stage takes; and a run of two tracks killed in each way
# (its process group with TERM, HUP or INT, its shell with TERM or KILL) leaves no stage process
# behind.
#   stagesTest.sh WORK_DIR
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lib=$here/../../scripts/lib
work=$1
failures=0
fault() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
command -v setsid >/dev/null || { echo "FAIL: setsid is missing (package util-linux)" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
# Every stage process of this test has this in its command line, and nothing else has.
probe=qx-stage-probe-$$-$RANDOM

# A run of the stages in STAGES_FILE (one `TRACK NAME LIMIT COMMAND` a line) into LOG_DIR.
cat >"$work/run.sh" <<EOF
#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
source "$lib/err-trap.sh"
source "$lib/stages.sh"
qx_stage_run_limit=\${3:-}
while read -r line; do eval "qx_stage \$line"; done <"\$1"
qx_run_stages "\$2"
EOF
# A stage that sleeps as the probe, with a child that leaves its session, a grandchild that its
# parent leaves behind, and one that does both: what a hung test, a daemon and an orphan look like.
cat >"$work/sleeper.sh" <<EOF
#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
set -euo pipefail
source "$lib/err-trap.sh"
setsid bash -c 'exec -a $probe-daemon sleep 300' &
(bash -c 'exec -a $probe-orphan sleep 300' &)
setsid bash -c '(exec -a $probe-escaped sleep 300 &)'
printf '%s\n' 'Test project /build' '    Start 1: d.Hangs' '    Start 2: e.ok' \
  '1/2 Test #2: e.ok ...   Passed'
exec -a $probe sleep 300
EOF
# ctest's lines as a failing run writes them, with outputOnFailure, a test retried, and a test
# that passed.
cat >"$work/ctest-log.txt" <<'EOF'
[100%] Built target everything
Test project /build/default
    Start 1: a.ok
    Start 2: b.bad
1/3 Test #1: a.ok .................................   Passed    0.00 sec
    Start 3: c.Slow/1
2/3 Test #2: b.bad ................................***Failed    0.00 sec
first try's output
    Start 2: b.bad
    Test #2: b.bad ................................***Failed    0.00 sec
b.bad's line one
b.bad's line two

3/3 Test #3: c.Slow/1 .............................***Timeout   1.01 sec
c.Slow/1's output

33% tests passed, 2 tests failed out of 3

Total Test time (real) =   2.01 sec

The following tests FAILED:
	  2 - b.bad (Failed)
	  3 - c.Slow/1 (Timeout)
Errors while running CTest
EOF

running_probes() { # the stage processes still there: the probe is their argv[0]
  local file arg0
  for file in /proc/[0-9]*/cmdline; do
    arg0=''
    IFS= read -r -d '' arg0 2>/dev/null <"$file" || true
    [[ $arg0 == "$probe"* ]] || continue
    file=${file#/proc/}
    echo "${file%/cmdline}"
  done
}
wait_for() { # SECONDS COMMAND...: polls until COMMAND succeeds; fails after SECONDS
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.2
  done
}
no_probes() { [ -z "$(running_probes)" ]; }
probes_at_least() { [ "$(running_probes | wc -l)" -ge "$1" ]; }
kill_probes() { # what a failed case left behind
  local pid
  for pid in $(running_probes); do kill -KILL "$pid" 2>/dev/null || true; done
}
trap kill_probes EXIT

# ---- results and reports
logs=$work/logs
cat >"$work/stages" <<EOF
one pass 60s true
one tests 60s bash -c 'cat $work/ctest-log.txt; exit 8'
one hang 2s bash $work/sleeper.sh
one after-hang 60s true
two broken 60s bash -c 'echo its build broke; exit 2'
two no-times 60s mkdir $logs/no-times.times
two last 60s true
EOF
status=0
bash "$work/run.sh" "$work/stages" "$logs" >"$work/out" 2>&1 || status=$?
out=$(cat "$work/out")
[ "$status" -eq 1 ] || fault "a run with failed stages exited $status, not 1"
# stage <TAB> its line in the summary
summary="\
pass	^  pass +passed +0m0[0-9]s +0m0[0-9]s$
tests	^  tests +FAILED .*\(status 8; log $logs/tests.log\)$
hang	^  hang +TIMED OUT .*\(its limit; log $logs/hang.log\)$
after-hang	^  after-hang +passed
broken	^  broken +FAILED .*\(status 2; log
no-times	^  no-times +passed +0m0[0-9]s +\?$
last	^  last +passed"
while IFS=$'\t' read -r name line; do
  grep -Eq "$line" <<<"$out" || fault "$name: no summary line like '$line' in:"$'\n'"$out"
done <<<"$summary"
no_probes || fault "the timed-out stage left processes: $(running_probes | tr '\n' ' ')"
# The failing stage's report: what ctest named, each with its last output, then the log's path.
report=$(awk '/^=== tests: FAILED/,/^=== tests: its whole log/' <<<"$out" |
  sed '1s/ after [0-9]m[0-9][0-9]s$/ after (its time)/')
expected="\
=== tests: FAILED with status 8 after (its time)
failed tests (2): b.bad c.Slow/1
--- b.bad (Failed)
    b.bad's line one
    b.bad's line two
--- c.Slow/1 (Timeout)
    c.Slow/1's output
=== tests: its whole log: $logs/tests.log"
[ "$report" = "$expected" ] ||
  fault "the failing stage's report is not as expected:"$'\n'"$(diff <(echo "$expected") \
    <(echo "$report") || true)"
grep -q 'its build broke' <<<"$(awk '/^=== broken: FAILED/,/its whole log/' <<<"$out")" ||
  fault "a stage that names no failed test does not show its log's last lines"
grep -q '^=== hang: TIMED OUT: killed at its limit of 0m02s$' <<<"$out" ||
  fault "the timed-out stage is not reported as such"
grep -q '^tests still running when it was killed: d.Hangs$' <<<"$out" ||
  fault "the timed-out stage does not name the test it waited for"

# ---- the run's limit: a stage cut at it, the next one not started
cat >"$work/stages" <<EOF
one long 60s bash $work/sleeper.sh
one next 60s true
EOF
status=0
bash "$work/run.sh" "$work/stages" "$logs" 3s >"$work/out" 2>&1 || status=$?
out=$(cat "$work/out")
[ "$status" -eq 1 ] || fault "a run over its limit exited $status, not 1"
grep -Eq "^  long +TIMED OUT .*\(the run's limit; log" <<<"$out" ||
  fault "a stage cut at the run's limit is not reported as such:"$'\n'"$out"
grep -Eq "^  next +DID NOT RUN \(the run's limit, 0m03s, was reached before it\)$" <<<"$out" ||
  fault "a stage after the run's limit is not reported as not started:"$'\n'"$out"
no_probes || fault "the stage cut at the run's limit left processes"

# ---- the limits qx_stage takes
# shellcheck source=../../scripts/lib/stages.sh
source "$lib/stages.sh"
qx_stage_default_limit=7m
# limit <TAB> seconds, or "refused"
limits="\
25m	1500
90s	90
-	420
0090s	90
25	refused
m	refused
1h	refused
0s	refused
1m30s	refused"
while IFS=$'\t' read -r limit expected; do
  qx_stage_names=() qx_stage_limits=()
  actual=refused
  if qx_stage one "s" "$limit" true 2>/dev/null; then actual=${qx_stage_limits[0]}; fi
  [ "$actual" = "$expected" ] || fault "limit $limit: $actual, not $expected"
done <<<"$limits"

# ---- a run stopped from outside, each way; no stage process may survive it
cat >"$work/stages" <<EOF
one first 60s bash $work/sleeper.sh
one second 60s true
two other 60s bash $work/sleeper.sh
EOF
# whom <TAB> signal
ways="\
group	TERM
group	HUP
group	INT
shell	TERM
shell	KILL"
# Job control, so that the run has a process group of its own; INT as it is in a foreground run,
# not ignored as a shell started in the background (this test's, say) would have it.
set -m
while IFS=$'\t' read -r whom signal; do
  env --default-signal=INT bash "$work/run.sh" "$work/stages" "$logs" >"$work/out" 2>&1 &
  run=$!
  if ! wait_for 20 probes_at_least 8; then
    fault "$whom $signal: the stages did not start: $(cat "$work/out")"
  else
    if [ "$whom" = group ]; then kill -s "$signal" -- "-$run"; else kill -s "$signal" "$run"; fi
    wait_for 30 no_probes ||
      fault "$whom $signal: stage processes left: $(running_probes | tr '\n' ' ')"
  fi
  wait "$run" 2>/dev/null || true
  kill_probes
  ! grep -q '^=== second: started' "$work/out" || fault "$whom $signal: the track went on"
done <<<"$ways"
set +m

[ "$failures" -eq 0 ] || exit 1
echo "stages: results, reports, limits and every way of stopping a run as expected"
