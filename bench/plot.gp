# SPDX-License-Identifier: Apache-2.0
# The call against the bare private-key operation by key size, and one call's time (its wait
# included) by thread count on five cores and on two. scripts/bench writes the data and calls:
#   gnuplot -e "data='summary.tsv'; five='policies-5.tsv'; two='policies-2.tsv'; output='bench.png'" bench/plot.gp
# summary.tsv is bench/summary.jq's: key bits in column 1, call / bare in 4. The policy files are
# qxLockPolicyBench --plot's: the lock in column 1 (0 std::mutex, 1 the ticket lock, 2 the call
# lock), threads in 2, then the medians of p50, p99, p99.9 and the longest call in ms.
set terminal pngcairo size 1800,500 font ",11"
set output output
set datafile separator "\t"
set grid ytics
set multiplot layout 1,3 title "QxPlemvarDecrypt10: what a call costs, and what waiting for it costs"

set title "call / bare RSA\\_private\\_decrypt (target at 1024 bits: at most 1.02)"
set xlabel "key size (bits)"
set ylabel "time ratio"
set xtics ("1024" 1024, "2048" 2048, "3072" 3072, "4096" 4096)
set xrange [768:4352]
set yrange [*<0.98:1.03<*]
set key top right
plot data using 1:4 with linespoints lw 2 pt 7 title "call / bare", \
     1.02 with lines dashtype 2 lc rgb "red" title "1.02"

set xlabel "threads calling back to back"
set ylabel "milliseconds"
set logscale xy
set xrange [0.8:640]
set yrange [0.05:*]
set xtics ("1" 1, "2" 2, "8" 8, "16" 16, "64" 64, "256" 256, "512" 512)
set key top left
lock(n, file) = sprintf("< awk -F '\t' '$1 == %d' '%s'", n, file) # one lock's lines, unbroken
do for [file in five." ".two] {
  set title sprintf("one call at 1024 bits, its wait included: %s", file eq five ? "5 cores" : "2 cores")
  plot lock(2, file) using 2:5 with linespoints lw 2 pt 7 title "call lock p99.9", \
       lock(2, file) using 2:6 with linespoints lw 2 pt 5 title "call lock longest", \
       lock(0, file) using 2:5 with linespoints lw 1 pt 6 dashtype 2 title "std::mutex p99.9", \
       lock(0, file) using 2:6 with linespoints lw 1 pt 4 dashtype 2 title "std::mutex longest"
}
unset multiplot
