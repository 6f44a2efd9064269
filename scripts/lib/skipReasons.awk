# SPDX-License-Identifier: Apache-2.0
# ctest lists the tests it skipped, but not why; each says why in its output, which ctest keeps in
# its log. Reads ctest's report, then its log (Testing/Temporary/LastTest.log), and prints one line
# per skipped test with its reason: GoogleTest's message after "Skipped", or a script's "SKIP:" line.
#   awk -f skipReasons.awk CTEST_REPORT LAST_TEST_LOG
FNR == NR {
  if ($0 ~ /^\t *[0-9]+ - .* \(Skipped\)$/) {
    n = $0
    sub(/^\t *[0-9]+ - /, "", n)
    sub(/ \(Skipped\)$/, "", n)
    skipped[n] = 1
  }
  next
}
/^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); said = 0; next }
!(name in skipped) { next }
/: Skipped$/ { said = 1; next }
/^\[  SKIPPED \]/ || /^<end of output>$/ { said = 0; next }
said && NF { why[name] = (name in seen) ? why[name] " " $0 : $0; seen[name] = 1; next }
/^SKIP: / { why[name] = substr($0, 7); seen[name] = 1 }
END { for (n in skipped) printf "  %s: %s\n", n, (n in seen ? why[n] : "(it gave no reason)") }
