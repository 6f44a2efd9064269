# SPDX-License-Identifier: Apache-2.0
# Reads the JSON output of qxDecryptBench, one document per key size (jq -s), and writes one
# tab-separated line per key size: key bits, call (us), bare RSA_private_decrypt (us), call /
# bare, calls per second of 2, 4 and 8 threads over 1 thread, first call (ms), base64 decoding
# alone (us). Each figure is the best repetition: on a shared machine other work only adds time.
# Stops with an error when a benchmark failed or is missing.
#
# With --arg table contention: one line per key size, contention case and thread count of the
# contention benchmarks instead (case 0 back to back at 1, 2, 8, 16 threads; 1 with 100 us of
# work between calls at 8 and 16; 2 and 3 with 2 of 16 callers SCHED_IDLE or at nice 19 beside
# 2 CPU-burning threads; 4 the same without those 2 callers): key bits, threads, case, then the
# median, least and most of the three runs of: one call's p99.9 and longest time (us, its wait
# for the lock included, of the callers of normal priority), calls per second over the
# reference's (one thread back to back for cases 0 and 1, case 4 for cases 2 and 3), and CPU time
# per call over one thread's back to back; then the medians of p50, p99, the calls of the least
# and most served thread, and the low-priority callers' calls and longest call (us).

def micros: .real_time * {"ns": 0.001, "us": 1, "ms": 1000, "s": 1000000}[.time_unit];

def runs($benchmarks; $name):
  [$benchmarks[] | select(.run_type == "iteration" and .run_name == $name)]
  | if length == 0 then error("benchmark \($name) did not run") else . end;

def fastest($benchmarks; $name): runs($benchmarks; $name) | map(micros) | min;
def mostCalls($benchmarks; $name): runs($benchmarks; $name) | map(.items_per_second) | max;

def contentionRuns($benchmarks; $bits; $threads; $case):
  [$benchmarks[]
   | select(.run_type == "iteration"
            and (.run_name | startswith("contention/\($bits)/threads:\($threads)/case:\($case)/")))]
  | if length == 0 then error("benchmark contention/\($bits)/threads:\($threads)/case:\($case) did not run")
    else . end;

def median: sort | .[length / 2 | floor];
def spread: [median, min, max];

def failures:
  (map(.benchmarks[] | select(.error_occurred == true)) | first) as $failed
  | if $failed then error("benchmark \($failed.name) failed: \($failed.error_message)") else . end;

# The contention cases run at a key size: [threads, case].
def contentionCases($bits):
  [[1, 0], [2, 0], [8, 0], [16, 0], [8, 1], [16, 1], [16, 2], [16, 3], [14, 4]]
  | map(select(.[1] == 0 or $bits == "1024"));

def contentionTable:
  map(
    .context.key_bits as $bits
    | .benchmarks as $b
    | (contentionRuns($b; $bits; 1; 0) | map(.calls_per_second) | median) as $oneRate
    | (contentionRuns($b; $bits; 1; 0) | map(.cpu_per_call_us) | median) as $oneCpu
    | contentionCases($bits)[] as [$threads, $case]
    | contentionRuns($b; $bits; $threads; $case) as $runs
    | (if $case >= 2 then contentionRuns($b; $bits; 14; 4) | map(.calls_per_second) | median
       else $oneRate end) as $reference
    | [($bits | tonumber), $threads, $case]
      + ($runs | map(.p999_us) | spread) + ($runs | map(.max_us) | spread)
      + ($runs | map(.calls_per_second / $reference) | spread)
      + ($runs | map(.cpu_per_call_us / $oneCpu) | spread)
      + [($runs | map(.p50_us) | median), ($runs | map(.p99_us) | median),
         ($runs | map(.least_calls) | median), ($runs | map(.most_calls) | median),
         ($runs | map(.low_calls) | median), ($runs | map(.low_max_us) | median)]
  )
  | sort_by(.[0], .[2], .[1])[]
  | @tsv;

def callTable:
map(
  .context.key_bits as $bits
  | .benchmarks as $b
  | ([$b[] | select(.error_occurred == true)] | first) as $failed
  | if $failed then error("benchmark \($failed.name) failed: \($failed.error_message)") else . end
  | fastest($b; "call/\($bits)/real_time") as $call
  | fastest($b; "bare/\($bits)/real_time") as $bare
  | mostCalls($b; "callThreads/\($bits)/threads:1/manual_time") as $one
  | [($bits | tonumber), $call, $bare, $call / $bare]
    + ([2, 4, 8] | map(mostCalls($b; "callThreads/\($bits)/threads:\(.)/manual_time") / $one))
    + [fastest($b; "firstCall/\($bits)/manual_time") / 1000,
       fastest($b; "decodeBase64/\($bits)/real_time")]
)
| sort_by(.[0])[]
| @tsv;

# With --arg table ran: one line per key size, its count of runs, once every benchmark that the
# tables read ran (overLongCall too) and none failed, but no figure: the smoke run's windows are
# too short for them (one may see no call finished). With ran-contention: the same of the
# contention benchmarks alone.
def ranTable($contentionOnly):
  map(
    .context.key_bits as $bits
    | .benchmarks as $b
    | (if $contentionOnly then []
       else ["call/\($bits)/real_time", "bare/\($bits)/real_time",
             "decodeBase64/\($bits)/real_time", "firstCall/\($bits)/manual_time",
             "overLongCall/\($bits)/MiB:1/real_time", "overLongCall/\($bits)/MiB:64/real_time"]
            + ([1, 2, 4, 8] | map("callThreads/\($bits)/threads:\(.)/manual_time"))
       end | map(runs($b; .) | length)) as $calls
    | (contentionCases($bits) | map(contentionRuns($b; $bits; .[0]; .[1]) | length)) as $contention
    | [($bits | tonumber), ($calls + $contention | add)]
  )
  | sort_by(.[0])[]
  | @tsv;

failures
| ($ARGS.named.table // "calls") as $table
| if $table == "contention" then contentionTable
  elif $table == "ran" then ranTable(false)
  elif $table == "ran-contention" then ranTable(true)
  else callTable end
