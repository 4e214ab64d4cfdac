#!/bin/sh
# Builds libquarnel and runs the whole test suite on both architectures: the x86_64 host build
# (GCC), the same suite built with clang under AddressSanitizer and UndefinedBehaviorSanitizer,
# under valgrind memcheck, and the arm64 cross build (the phone's ABI) under qemu-user. Each case
# runs in its own sandboxed process. Then every fuzz target runs for a bounded time
# (QUARNEL_FUZZ_SECONDS, default 15), and the x86_64 and arm64 builds are installed and a
# desktop program is built against each installed tree.
#
# QUARNEL_JOBS caps the parallel build and test jobs (default: the cores this process may use).
set -eu
cd "$(dirname "$0")/.."
jobs=${QUARNEL_JOBS:-$(nproc)}
arm64_toolchain=cmake/aarch64-linux-gnu.cmake

summary=""
totals=""
status=0

quiet() {  # quiet LOG COMMAND...: the command's output only when it fails
    log=$1
    shift
    "$@" >"$log" 2>&1 || { cat "$log"; return 1; }
}

run_suite() {  # run_suite NAME WHAT BUILD_DIR [CMAKE_ARGS...]
    name=$1 what=$2 dir=$3
    shift 3
    echo "== $name: configure and build ($what)"
    mkdir -p "$dir"
    if ! quiet "$dir/configure.log" cmake -S . -B "$dir" -G Ninja "$@" ||
        ! quiet "$dir/build.log" cmake --build "$dir" -j "$jobs"; then
        echo "== $name: BUILD FAILED"
        summary="$summary
$name: build failed"
        totals="$totals 0 passed, 1 failed, 0 skipped"
        return 1
    fi
    echo "== $name: tests"
    log="$dir/ctest.log"
    rc=0
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 >"$log" 2>&1 || rc=$?
    # On failure the cases' output first, then the summary under the build's name.
    [ $rc -eq 0 ] || sed -n '/tests passed, /q; p' "$log"
    echo "== $name: ctest summary"
    sed -n '/tests passed, /,$p' "$log"
    [ $rc -eq 0 ] || echo "== $name: FAILED"
    # "N% tests passed, F tests failed out of T"; disabled tests are listed apart, as not run.
    # A run that failed without that line (a test list that could not be read) counts as one
    # failure.
    counts=$(awk -v rc=$rc '
        / tests passed, / { failed = $4; total = $NF; seen = 1 }
        /^The following tests did not run:/ { in_list = 1; next }
        in_list && /^[ \t]+[0-9]+ - / { skipped++; next }
        { in_list = 0 }
        END {
            if (!seen && rc != 0) { failed = 1; total = 1 }
            printf "%d passed, %d failed, %d skipped", total - failed, failed, skipped
        }' "$log")
    summary="$summary
$name: $counts"
    totals="$totals $counts"
    return $rc
}

check_install() {  # check_install NAME BUILD_DIR CC [TOOLCHAIN_FILE EMULATOR]
    echo "== $1: install, then build and run the consumer against the installed tree"
    if QUARNEL_JOBS=$jobs ./scripts/check-install.sh "$@"; then
        summary="$summary
$1 installed consumer: ok"
    else
        summary="$summary
$1 installed consumer: FAILED"
        return 1
    fi
}

run_suite x86_64 "host build" build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
run_suite x86_64-asan-ubsan "clang, AddressSanitizer and UndefinedBehaviorSanitizer" \
    build/sanitize-clang -DCMAKE_BUILD_TYPE=Debug -DQUARNEL_SANITIZE=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ || status=1
run_suite x86_64-valgrind "host build, every case under valgrind memcheck" build/valgrind \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_VALGRIND=ON || status=1
run_suite arm64 "cross build, tests under qemu-aarch64" build/arm64 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$arm64_toolchain" || status=1

echo "== fuzz targets: ${QUARNEL_FUZZ_SECONDS:-15} s each"
if QUARNEL_JOBS=$jobs ./scripts/fuzz.sh --seconds "${QUARNEL_FUZZ_SECONDS:-15}"; then
    summary="$summary
fuzz targets: ok"
else
    summary="$summary
fuzz targets: FAILED"
    status=1
fi

if [ -f build/host/src/libquarnel.so ]; then
    check_install x86_64 build/host cc || status=1
fi
if [ -f build/arm64/src/libquarnel.so ]; then
    check_install arm64 build/arm64 aarch64-linux-gnu-gcc "$arm64_toolchain" qemu-aarch64 || status=1
fi

echo "== summary$summary"
# shellcheck disable=SC2086 # one "P passed, F failed, S skipped" triple per suite
echo $totals | awk '{ for (i = 1; i <= NF; i += 6) { p += $i; f += $(i + 2); s += $(i + 4) } }
    END { printf "all: %d passed, %d failed, %d skipped\n", p, f, s }'
exit $status
