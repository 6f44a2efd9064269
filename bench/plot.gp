# The call's cost over the bare operation, and the throughput of 2, 4 and 8 threads relative to
# one, by key size. scripts/bench writes the data and calls:
#   gnuplot -e "data='summary.tsv'; output='bench.png'" bench/plot.gp
# The data is the summary that bench/summary.jq writes: key bits in column 1, call / bare in 4,
# then 2, 4 and 8 threads over 1 thread in 5 to 7.
set terminal pngcairo size 1200,500 font ",11"
set output output
set datafile separator "\t"
set grid ytics
set xtics ("1024" 1024, "2048" 2048, "3072" 3072, "4096" 4096)
set xrange [768:4352]
set xlabel "key size (bits)"
set multiplot layout 1,2 title "QxPlemvarDecrypt10: the call against the bare private-key operation"

set title "call / bare RSA\\_private\\_decrypt (target at 1024 bits: at most 1.02)"
set ylabel "time ratio"
set yrange [*<0.98:1.03<*]
set key top right
plot data using 1:4 with linespoints lw 2 pt 7 title "call / bare", \
     1.02 with lines dashtype 2 lc rgb "red" title "1.02"

set title "throughput of N threads over 1 thread (target: 8 threads at least 0.9)"
set ylabel "relative calls per second"
set yrange [0:1.2<*]
set key bottom right
plot data using 1:5 with linespoints lw 2 pt 7 title "2 threads", \
     data using 1:6 with linespoints lw 2 pt 5 title "4 threads", \
     data using 1:7 with linespoints lw 2 pt 9 title "8 threads", \
     0.9 with lines dashtype 2 lc rgb "red" title "0.9"
unset multiplot
