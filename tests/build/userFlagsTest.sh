#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures, builds and runs the library and its tools with a sanitizer in the user's own flags
# (-DCMAKE_CXX_FLAGS=-fsanitize=address, as fuzzing services build), not in QX_SANITIZE: the
# shared library must still link, and a text must go through.
#   userFlagsTest.sh SOURCE_DIR SCRATCH_DIR CXX_COMPILER GENERATOR
set -euo pipefail
source_dir=$1 build=$2 compiler=$3 generator=$4
rm -rf "$build"
mkdir -p "$build"
cmake -S "$source_dir" -B "$build/tree" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" \
  -DCMAKE_CXX_FLAGS=-fsanitize=address -DBUILD_TESTING=OFF >"$build/configure.log"
cmake --build "$build/tree" --parallel 2 --target qx-plemvar-decrypt qx-plemvar-encrypt \
  >"$build/build.log" || { tail -30 "$build/build.log"; exit 1; }

# Linked with the user's flags, or it would not have linked at all.
grep -q -- "-fsanitize=address" "$build/tree/CMakeCache.txt"

key=$build/key.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$key" 2>/dev/null
chmod 600 "$key"
text=$("$build/tree/tools/qx-plemvar-encrypt" --public-key "$key" "through the user's flags")
plain=$("$build/tree/tools/qx-plemvar-decrypt" --key "$key" "$text")
[ "$plain" = "through the user's flags" ] || { echo "decrypted to: $plain" >&2; exit 1; }
echo "built and ran with -DCMAKE_CXX_FLAGS=-fsanitize=address"
