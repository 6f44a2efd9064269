#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures and builds the whole tree, tests included, with a sanitizer in the user's own flags
# (-DCMAKE_CXX_FLAGS=-fsanitize=..., as fuzzing services build) rather than in QX_SANITIZE, in
# each of the flag variables a user sets: every target must still build and link, what cannot
# live with the sanitizer's runtime left out, and a text must go through the tools. No build
# type, as such a user gives none: the first case's flags are a fuzzing service's own, with
# their -O1; the others are the bare flag. Linking is what is tried, which no optimisation
# changes, and unoptimised builds take half the time.
#   userFlagsTest.sh SOURCE_DIR SCRATCH_DIR CXX_COMPILER GENERATOR
set -euo pipefail
# shellcheck source=../../scripts/lib/err-trap.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/err-trap.sh"
source_dir=$1 scratch=$2 compiler=$3 generator=$4
jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
rm -rf "$scratch"
mkdir -p "$scratch"
key=$scratch/key.pem
(umask 077 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$key" 2>/dev/null)

# name, then the variables and their values
cases=(
  "thread-everywhere CMAKE_CXX_FLAGS=-O1;-gline-tables-only;-fsanitize=thread CMAKE_EXE_LINKER_FLAGS=-fsanitize=thread CMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread"
  "address-compile-only CMAKE_CXX_FLAGS=-fsanitize=address,undefined"
  "thread-link-only CMAKE_EXE_LINKER_FLAGS=-fsanitize=thread"
)
for case in "${cases[@]}"; do
  read -r name settings <<<"$case"
  build=$scratch/$name
  defines=()
  for setting in $settings; do defines+=("-D${setting//;/ }"); done
  cmake -S "$source_dir" -B "$build" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" \
    -DBUILD_TESTING=ON "${defines[@]}" >"$build.configure.log" 2>&1 ||
    { tail -30 "$build.configure.log"; echo "FAIL: $name: configuring with $settings" >&2; exit 1; }
  cmake --build "$build" --parallel "$jobs" >"$build.build.log" 2>&1 ||
    { grep -E 'error|Error' "$build.build.log" | sed -n 1,30p; echo "FAIL: $name: building with $settings" >&2; exit 1; }
  text=$("$build/tools/qx-plemvar-encrypt" --public-key "$key" -- "through the user's flags")
  plain=$(TSAN_OPTIONS=report_signal_unsafe=0 "$build/tools/qx-plemvar-decrypt" --key "$key" -- "$text")
  [ "$plain" = "through the user's flags" ] ||
    { echo "FAIL: $name: decrypted to: $plain" >&2; exit 1; }
  echo "$name: the whole tree built with ${settings//;/ }, and a text went through"
  rm -rf "$build"
done
