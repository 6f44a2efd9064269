# SPDX-License-Identifier: Apache-2.0
# The call's cost over the bare operation, and the throughput of 2, 4 and 8 threads relative to
# one, by key size; beside them one call's time under contention by thread count, at 1024 bits.
# scripts/bench writes the data and calls:
#   gnuplot -e "data='summary.tsv'; contention='contention.tsv'; output='bench.png'" bench/plot.gp
# The data is the summary that bench/summary.jq writes: key bits in column 1, call / bare in 4,
# then 2, 4 and 8 threads over 1 thread in 5 to 7. The contention table (summary.jq with --arg
# table contention) has key bits in 1, threads in 2, the case in 3 (0: back to back), the median
# p99.9 in 4 and longest call in 7, and the median p50 and p99 in 16 and 17, in microseconds.
set terminal pngcairo size 1800,500 font ",11"
set output output
set datafile separator "\t"
set grid ytics
set xtics ("1024" 1024, "2048" 2048, "3072" 3072, "4096" 4096)
set xrange [768:4352]
set xlabel "key size (bits)"
set multiplot layout 1,3 title "QxPlemvarDecrypt10: the call against the bare private-key operation"

set title "call / bare RSA\\_private\\_decrypt (target at 1024 bits: at most 1.02)"
set ylabel "time ratio"
set yrange [*<0.98:1.03<*]
set key top right
plot data using 1:4 with linespoints lw 2 pt 7 title "call / bare", \
     1.02 with lines dashtype 2 lc rgb "red" title "1.02"

set title "throughput of N threads over 1 thread (target: 8 threads at least 0.85)"
set ylabel "relative calls per second"
set yrange [0:1.2<*]
set key bottom right
plot data using 1:5 with linespoints lw 2 pt 7 title "2 threads", \
     data using 1:6 with linespoints lw 2 pt 5 title "4 threads", \
     data using 1:7 with linespoints lw 2 pt 9 title "8 threads", \
     0.85 with lines dashtype 2 lc rgb "red" title "0.85"

set title "one call at 1024 bits, its wait included (targets at 8 threads)"
set xlabel "threads calling back to back"
set ylabel "milliseconds"
set logscale y
set yrange [*:*]
set xrange [0.8:20]
set logscale x 2
set xtics ("1" 1, "2" 2, "8" 8, "16" 16)
set key top left
at1024(column_value) = ($1 == 1024 && $3 == 0 ? column_value / 1000 : 1/0)
plot contention using 2:(at1024($16)) with linespoints lw 2 pt 7 title "p50", \
     contention using 2:(at1024($17)) with linespoints lw 2 pt 5 title "p99", \
     contention using 2:(at1024($4)) with linespoints lw 2 pt 9 title "p99.9", \
     contention using 2:(at1024($7)) with linespoints lw 2 pt 11 title "longest", \
     5 with lines dashtype 2 lc rgb "red" title "5 ms (p99.9)", \
     20 with lines dashtype 3 lc rgb "red" title "20 ms (longest)"
unset multiplot
