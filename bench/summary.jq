# SPDX-License-Identifier: Apache-2.0
# Reads the JSON output of qxDecryptBench, one document per key size (jq -s), and writes one
# tab-separated line per key size: key bits, call (us), bare RSA_private_decrypt (us), call /
# bare, calls per second of 2, 4 and 8 threads over 1 thread, first call (ms), base64 decoding
# alone (us). Each figure is the best repetition: on a shared machine other work only adds time.
# Stops with an error when a benchmark failed or is missing.
#
# With --arg table contention: one line per key size and thread count (1, 2, 8, 16) of the
# contention benchmarks instead: key bits, threads, one call's p50, p99, p99.9 and longest time
# (us, its wait for the lock included), the calls of the least and of the most served thread,
# calls per second over one thread's, and CPU time per call over one thread's.

def micros: .real_time * {"ns": 0.001, "us": 1, "ms": 1000, "s": 1000000}[.time_unit];

def runs($benchmarks; $name):
  [$benchmarks[] | select(.run_type == "iteration" and .run_name == $name)]
  | if length == 0 then error("benchmark \($name) did not run") else . end;

def fastest($benchmarks; $name): runs($benchmarks; $name) | map(micros) | min;
def mostCalls($benchmarks; $name): runs($benchmarks; $name) | map(.items_per_second) | max;

def contention($benchmarks; $bits; $threads):
  [$benchmarks[]
   | select(.run_type == "iteration"
            and (.run_name | startswith("contention/\($bits)/threads:\($threads)/")))]
  | if length == 0 then error("benchmark contention/\($bits)/threads:\($threads) did not run")
    else .[0] end;

def failures:
  (map(.benchmarks[] | select(.error_occurred == true)) | first) as $failed
  | if $failed then error("benchmark \($failed.name) failed: \($failed.error_message)") else . end;

def contentionTable:
  map(
    .context.key_bits as $bits
    | .benchmarks as $b
    | contention($b; $bits; 1) as $one
    | [1, 2, 8, 16][]
    | contention($b; $bits; .) as $run
    | [($bits | tonumber), ., $run.p50_us, $run.p99_us, $run.p999_us, $run.max_us,
       $run.least_calls, $run.most_calls, $run.calls_per_second / $one.calls_per_second,
       $run.cpu_per_call_us / $one.cpu_per_call_us]
  )
  | sort_by(.[0], .[1])[]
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

failures
| if ($ARGS.named.table // "calls") == "contention" then contentionTable else callTable end
