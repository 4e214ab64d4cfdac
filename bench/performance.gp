# docs/performance.png from the data that quarnel_bench wrote into the directory `out`.
set terminal pngcairo size 1400,560 font "sans,11"
set multiplot layout 1,2 title "libquarnel on the host stand-ins: medians of whole-process runs"

set title "Port detection latency (node appears at a random moment)"
set xlabel "latency from the node's creation to wait\\_for\\_com\\_port's return (ms)"
set ylabel "fraction of trials"
set yrange [0:1.05]
set xrange [0:110]
set grid
set key bottom right
set arrow 1 from 21,0 to 21,1.05 nohead dt 2 lc rgb "#1f77b4"
set arrow 2 from 101,0 to 101,1.05 nohead dt 2 lc rgb "#d62728"
plot out."/latency_quick.dat" using 1:2 with steps lw 2 lc rgb "#1f77b4" title "first 5 s, 20 ms polling (goal 21 ms)", \
     out."/latency_slow.dat" using 1:2 with steps lw 2 lc rgb "#d62728" title "after 5 s, 100 ms polling (goal 101 ms)"

unset arrow
set title "Time ratios against the plain alternative (A / B, same run)"
set xlabel ""
set ylabel "ratio of medians"
set xrange [*:*]
set yrange [0:*]
set style fill solid 0.6 border -1
set boxwidth 0.6
set offsets 0.6, 0.6, 0, 0
set xtics rotate by -25
set key top left
plot out."/ratios.dat" using 0:2:xtic(1) with boxes lc rgb "#2ca02c" title "measured", \
     "" using 0:3 with points pt 7 ps 1.5 lc rgb "black" title "goal (at most)"
unset multiplot
