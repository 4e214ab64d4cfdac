#!/bin/sh
# Builds libquarnel and runs the whole test suite: the host build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer. Each case runs in its own sandboxed process.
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

status=0
run_suite "x86_64" build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
run_suite "x86_64 ASan+UBSan" build/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUARNEL_SANITIZE=ON || status=1
exit $status
