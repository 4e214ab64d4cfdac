# docs/performance-sim.png from bench/sim_bench.py's sim-ratios.dat in the directory `out`.
set terminal pngcairo size 1400,600 font "sans,11"
set title "quarnel-sim at a real device build's size: each workload against its floor (A / B, medians of the same run)"
set ylabel "ratio of medians (log scale)"
set logscale y
set yrange [0.5:*]
set grid ytics
set style fill solid 0.6 border -1
set boxwidth 0.6
set offsets 0.6, 0.6, 0, 0
set xtics rotate by -35 font "sans,9"
set key top left
set bmargin 9
plot out."/sim-ratios.dat" using 0:2:xtic(1) with boxes lc rgb "#2ca02c" title "measured", \
     "" using 0:3 with points pt 7 ps 1.5 lc rgb "black" title "goal (at most)"
