#!/bin/sh
# The simulator's benchmarks: docs/performance-sim.md and docs/performance-sim.png.
#
#   bench/sim.sh [--quick]
#
# Builds the bench preset (build/bench) when bench/run.sh has not, then runs bench/sim_bench.py:
# boots from 100 MB, 500 MB and 1.5 GB vendor images (sparse and raw ext4, raw and lz4 EROFS)
# against a directory boot of the same tree, from vendor images whose firmware_mnt/ holds 200 MB
# of firmware images or 50 000 files against their directories, from an fsg/ of 10 000 links
# chained 30 deep (goal: under a second), directory boots with 500 and 2000 entries in
# /vendor/bin against one with 40, explain of 1 MB, 100 MB and 1 GB captures and of captures of
# 10 000 and 100 000 back-to-back boots against grep -c on them, and the matrix as JSON against
# the matrix as TSV for 10 to 5000 SKUs. About ten minutes and 8 GB of disk under build/bench,
# removed as it goes; --quick is a smoke run of two.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh

bench_setup bench/sim.sh "$@"
out=$PWD/$dir/sim
python3 bench/sim_bench.py "$dir/tools/sim/quarnel-sim" "$out" $quick
mkdir -p docs
gnuplot -e "out='$out'" bench/sim.gp > docs/performance-sim.png
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
{
    echo "# The simulator's performance"
    echo
    echo "Made by \`bench/sim.sh${quick:+ $quick}\` on $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) cores ($cpu),"
    echo "Linux $(uname -r), quarnel-sim built in Release (the bench preset)."
    echo
    cat "$out/sim-table.md"
    echo
    echo "![ratios against the floors](performance-sim.png)"
    echo
    sed -n '/^"""/,/^"""/p' bench/sim_bench.py | sed '1d;$d' | sed -n '/^Every figure/,$p'
} > docs/performance-sim.md
rm -rf "$out"
echo "bench: wrote docs/performance-sim.md and docs/performance-sim.png"
