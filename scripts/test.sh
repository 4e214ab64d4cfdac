#!/bin/sh
# Builds libquarnel and runs the whole test suite: the host build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, then under valgrind memcheck, then every
# fuzz target for a bounded time (QUARNEL_FUZZ_SECONDS, default 15). Each case runs in its own
# sandboxed process.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_suite() {  # run_suite NAME BUILD_DIR [CMAKE_ARGS...]
    name=$1 dir=$2
    shift 2
    echo "== $name: configure and build"
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    echo "== $name: tests"
    log="$dir/ctest.log"
    if ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 >"$log" 2>&1; then
        tail -n 3 "$log"
    else
        cat "$log"
        echo "== $name: FAILED"
        return 1
    fi
}

passed=0 failed=0
count() { if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi; }
count run_suite "x86_64" build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo
count run_suite "x86_64 ASan+UBSan" build/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUARNEL_SANITIZE=ON
count run_suite "x86_64 valgrind memcheck" build/valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUARNEL_VALGRIND=ON
echo "== fuzz targets, ${QUARNEL_FUZZ_SECONDS:-15} s each"
count ./scripts/fuzz.sh --seconds "${QUARNEL_FUZZ_SECONDS:-15}"
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
