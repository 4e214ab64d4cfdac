#!/bin/sh
# Builds the libFuzzer targets of tests/fuzz with clang (coverage, ASan, UBSan) and runs each
# inside tests/sandbox/run-in-sandbox, starting from its seed corpus.
#
#   scripts/fuzz.sh [--seconds N | --runs N] [TARGET...]
#
# --seconds bounds each target's time (default 20, what CI runs), --runs its executions.
# The growing corpus stays in build/fuzz/work/corpus/TARGET; a finding is written to
# build/fuzz/work/artifacts/ and makes the script fail.
set -eu
cd "$(dirname "$0")/.."

limit="-max_total_time=20"
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) limit="-max_total_time=$2"; shift 2 ;;
        --runs) limit="-runs=$2"; shift 2 ;;
        --) shift; break ;;
        -*) echo "usage: $0 [--seconds N | --runs N] [TARGET...]" >&2; exit 2 ;;
        *) break ;;
    esac
done

dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUARNEL_FUZZ=ON -DQUARNEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null

targets=${*:-$(cat "$dir/tests/fuzz/fuzzers.txt")}
work=$PWD/$dir/work
mkdir -p "$work/artifacts"
status=0
for t in $targets; do
    corpus=$work/corpus/$t
    mkdir -p "$corpus"
    cp -n tests/fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
    log=$work/$t.log
    if tests/sandbox/run-in-sandbox --ro-bind "$dir" --bind "$work" -- \
        "$dir/tests/fuzz/${t}_fuzzer" "$limit" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/artifacts/$t-" "$corpus" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
        echo "fuzz $t: $runs executions in ${secs}s, corpus $(ls "$corpus" | wc -l) inputs, no finding"
    else
        grep -E 'oracle failed|ERROR|SUMMARY|runtime error|Test unit written' "$log" || tail -n 20 "$log"
        echo "fuzz $t: FINDING (log: $log)"
        status=1
    fi
done
exit $status
