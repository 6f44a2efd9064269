# SPDX-License-Identifier: Apache-2.0
# Reads the JSON output of qxDecryptBench, one document per key size (jq -s), and writes one
# tab-separated line per key size: key bits, call (us), bare RSA_private_decrypt (us), call /
# bare, first call (ms), base64 decoding alone (us). Each figure is the best repetition: on a
# shared machine other work only adds time. Stops with an error when a benchmark failed or is
# missing.

def micros: .real_time * {"ns": 0.001, "us": 1, "ms": 1000, "s": 1000000}[.time_unit];

def runs($benchmarks; $name):
  [$benchmarks[] | select(.run_type == "iteration" and .run_name == $name)]
  | if length == 0 then error("benchmark \($name) did not run") else . end;

def fastest($benchmarks; $name): runs($benchmarks; $name) | map(micros) | min;

def failures:
  (map(.benchmarks[] | select(.error_occurred == true)) | first) as $failed
  | if $failed then error("benchmark \($failed.name) failed: \($failed.error_message)") else . end;

failures
| map(
    .context.key_bits as $bits
    | .benchmarks as $b
    | fastest($b; "call/\($bits)/real_time") as $call
    | fastest($b; "bare/\($bits)/real_time") as $bare
    | [($bits | tonumber), $call, $bare, $call / $bare,
       fastest($b; "firstCall/\($bits)/manual_time") / 1000,
       fastest($b; "decodeBase64/\($bits)/real_time")]
  )
| sort_by(.[0])[]
| @tsv
