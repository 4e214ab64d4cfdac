#!/bin/sh
# Runs every benchmark of libquarnel and writes docs/performance.md and docs/performance.png, then
# the simulator's (bench/sim.sh: docs/performance-sim.md and docs/performance-sim.png).
#
#   bench/run.sh [--quick]
#
# Builds a Release tree in build/bench (the bench preset), runs bench/harness.cpp inside the test sandbox (the
# library works on the phone's absolute paths), and plots with gnuplot, which it installs from
# Debian (gnuplot-nox) when missing. About twenty minutes, the simulator's half of it; --quick is
# a smoke run of a few.
# Not part of ctest or CI: timing figures belong to a quiet machine, not to a test verdict.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh

bench_setup bench/run.sh "$@"

out=$PWD/$dir/out
disk=$PWD/$dir/disk  # on the file system of the work tree: the "disk" partition file lives here
rm -rf "$out" "$disk"
mkdir -p "$out" "$disk" docs
sandbox/run-in-sandbox --ro-bind "$dir" --bind "$out" --bind "$disk" -- \
    "$dir/bench/quarnel_bench" "$out" "$disk" $quick | tee "$out/console.txt"
gnuplot -e "out='$out'" bench/performance.gp > docs/performance.png

disk_fs=$(df -T "$disk" | awk 'NR == 2 {print $2 " on " $1}')
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
{
    echo "# Performance"
    echo
    echo "Made by \`bench/run.sh${quick:+ $quick}\` on $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) cores ($cpu),"
    echo "Linux $(uname -r), the \"disk\" partition file on $disk_fs, the \"tmpfs\" one on the sandbox's /tmp."
    echo "The library ran in Release with the host stand-ins for liblog and libcutils (the log echo"
    echo "going to /dev/null), inside sandbox/run-in-sandbox."
    echo
    cat "$out/table.md"
    echo
    echo "![latency and ratios](performance.png)"
    echo
    echo "The simulator's figures, against their floors, are in [performance-sim.md](performance-sim.md)."
    echo
    cat bench/method.md
} > docs/performance.md
echo "bench: wrote docs/performance.md and docs/performance.png"
./bench/sim.sh $quick
