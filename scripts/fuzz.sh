#!/bin/sh
# Builds the libFuzzer targets of tests/fuzz with clang (coverage, ASan, UBSan; the fuzz preset,
# in build/fuzz) and runs each inside sandbox/run-in-sandbox, starting from its seed corpus.
#
#   scripts/fuzz.sh [--seconds N | --runs N] [--workers N] [TARGET...]
#
# --seconds bounds each target's time (default 20), --runs its executions in all. --workers
# runs that many sandboxes of each target at once (the FSG targets write fixed paths, so each
# worker needs a sandbox of its own), sharing the corpus and splitting --runs between them.
# The targets run side by side, as many at once as QUARNEL_JOBS (default: the cores this process
# may use) holds their workers, at least one; the reports come in the targets' order.
# The growing corpus stays in build/fuzz/work/corpus/TARGET; a finding is written to
# build/fuzz/work/artifacts/ and makes the script fail.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh

usage="$0 [--seconds N | --runs N] [--workers N] [TARGET...]"
seconds=20 runs="" workers=1
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds | --runs | --workers)
            [ $# -ge 2 ] || usage_error fuzz.sh "$1 needs a value" "$usage"
            need_count fuzz.sh "$1" "$2" "$usage"
            case "$1" in
                --seconds) seconds=$2 ;;
                --runs) runs=$2 ;;
                --workers) workers=$2 ;;
            esac
            shift 2 ;;
        -h | --help) echo "usage: $usage"; exit 0 ;;
        --) shift; break ;;
        -*) usage_error fuzz.sh "unknown option $1" "$usage" ;;
        *) break ;;
    esac
done

dir=build/fuzz
if ! build_preset fuzz "$dir.log"; then
    echo "fuzz: the build failed (log: $dir.log)" >&2
    exit 1
fi

known=$(cat "$dir/tests/fuzz/fuzzers.txt")
targets=${*:-$known}
for t in $targets; do
    # shellcheck disable=SC2086 # one word per target
    printf '%s\n' "$known" | grep -qx -- "$t" ||
        usage_error fuzz.sh "no fuzz target '$t' (there are: $(printf '%s ' $known))" "$usage"
done
work=$PWD/$dir/work
mkdir -p "$work/artifacts"
if [ -n "$runs" ]; then
    limit="-runs=$(( (runs + workers - 1) / workers ))"
else
    limit="-max_total_time=$seconds"
fi

# start TARGET: its workers in the background, their pids in the file $work/TARGET.pids.
start() {
    corpus=$work/corpus/$1
    mkdir -p "$corpus"
    cp -n tests/fuzz/corpus/"$1"/* "$corpus"/ 2>/dev/null || true
    rm -f "$work/$1".*.log  # a report counts this run's workers only
    : >"$work/$1.pids"
    w=1
    while [ "$w" -le "$workers" ]; do
        sandbox/run-in-sandbox --ro-bind "$dir" --bind "$work" -- \
            "$dir/tests/fuzz/${1}_fuzzer" "$limit" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$work/artifacts/$1-" "$corpus" \
            >"$work/$1.$w.log" 2>&1 &
        echo $! >>"$work/$1.pids"
        w=$((w + 1))
    done
}

# finish TARGET: waits for its workers and reports; returns 1 on a finding.
finish() {
    failed=0
    for p in $(cat "$work/$1.pids"); do wait "$p" || failed=1; done
    rm -f "$work/$1.pids"
    total=0 secs=0
    for log in "$work/$1".*.log; do
        units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
        total=$((total + ${units:-0}))
        [ "${took:-0}" -le "$secs" ] || secs=$took
    done
    if [ "$failed" -eq 0 ]; then
        echo "fuzz $1: $total executions in ${secs}s ($workers worker(s)), corpus $(ls "$work/corpus/$1" | wc -l) inputs, no finding"
        return 0
    fi
    for log in "$work/$1".*.log; do
        grep -E 'oracle failed|ERROR|SUMMARY|runtime error|Test unit written' "$log" || true
    done
    echo "fuzz $1: FINDING (logs: $work/$1.*.log)"
    return 1
}

# Batches of targets whose workers fit the jobs; each batch is reported once it has ended.
at_once=$(( $(quarnel_jobs) / workers ))
[ "$at_once" -ge 1 ] || at_once=1
status=0
batch=""
started=0
for t in $targets; do
    start "$t"
    batch="$batch $t"
    started=$((started + 1))
    if [ "$started" -ge "$at_once" ]; then
        for b in $batch; do finish "$b" || status=1; done
        batch="" started=0
    fi
done
for b in $batch; do finish "$b" || status=1; done
exit $status
