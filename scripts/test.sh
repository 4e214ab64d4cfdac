#!/bin/sh
# Builds libquarnel and runs the whole test suite on both architectures, one CMakePresets.json
# preset each: host (x86_64, GCC), sanitizers (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer), valgrind (the library's cases under memcheck) and arm64 (the
# phone's ABI, cross-built, tests under qemu-user). A preset runs what the others do not, or what
# its checker adds to (tests/CMakeLists.txt says which). Every case runs in its own sandboxed
# process, and every test executable once more as a whole, shuffled and repeated, in the host
# build. Then every fuzz target runs for a bounded time (QUARNEL_FUZZ_SECONDS, default 15), side
# by side on the jobs, and the x86_64 and arm64 builds are installed and a desktop program is
# built against each installed tree. First of all, the sources must be laid out as
# .clang-format says.
#
# QUARNEL_JOBS caps the parallel build and test jobs (default: the cores this process may use).
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh
[ $# -eq 0 ] || usage_error test.sh "takes no arguments (QUARNEL_JOBS and QUARNEL_FUZZ_SECONDS \
set the jobs and the fuzzing time)" "QUARNEL_JOBS=N QUARNEL_FUZZ_SECONDS=S scripts/test.sh"
jobs=$(quarnel_jobs)

# The host and valgrind presets compile alike, and so does the release build the README check
# makes in a scratch copy under build/ (a host test, which configures it from this environment):
# with ccache (kept in build/ccache, paths taken relative to the checkout, the build directory
# left out of the hash) each source compiles once for all of them. The other presets, whose
# compilers or flags are their own, are configured without it: a cache would only store their
# objects, and it writes their debug information's paths relative, which the arm64 build's ABI
# baseline holds as the checkout's. A build directory configured before keeps its launcher.
cached_presets="host valgrind"
if command -v ccache >/dev/null 2>&1 && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_DIR="${CCACHE_DIR:-$PWD/build/ccache}" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
    # The README check runs its commands under LC_ALL=C.UTF-8; the locale changes only the
    # language of a compiler's messages, so it stays out of the hash.
    export CCACHE_SLOPPINESS=locale
fi

configure() {  # configure PRESET: cmake --preset PRESET, with the compiler cache where it serves
    case " $cached_presets " in
        *" $1 "*) cmake --preset "$1" ;;
        *) env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER cmake --preset "$1" ;;
    esac
}
# Go's build cache, for bpcheck (tests/abi), likewise one for every build.
export GOCACHE="${GOCACHE:-$PWD/build/go-cache}"

summary=""
totals=""
status=0

note() {  # note LINE [COUNTS]: one line of the summary, and its counts in the total
    summary="$summary
$1"
    [ $# -lt 2 ] || totals="$totals $2"
}

# junit_counts FILE RC: "P passed, F failed, S skipped" from the <testsuite> of ctest's JUnit
# file, where tests counts every test, disabled ones included, and skipped those that ran and
# declared themselves skipped. A run that failed (RC not 0) with no failed test, or with no
# readable file at all (ctest could not read its tests), counts one failure.
junit_counts() {
    python3 - "$1" "$2" <<'PYTHON'
import sys
import xml.etree.ElementTree as ET

path, rc = sys.argv[1], int(sys.argv[2])
tests = failures = disabled = skipped = 0
try:
    root = ET.parse(path).getroot()
    suites = [root] if root.tag == "testsuite" else root.iter("testsuite")
    for suite in suites:
        tests += int(suite.get("tests", 0))
        failures += int(suite.get("failures", 0))
        disabled += int(suite.get("disabled", 0))
        skipped += int(suite.get("skipped", 0))
except (OSError, ET.ParseError, ValueError):
    tests = failures = disabled = skipped = 0
passed = tests - failures - disabled - skipped
if rc != 0 and failures == 0:
    failures = 1
print(f"{passed} passed, {failures} failed, {disabled + skipped} skipped")
PYTHON
}

run_preset() {  # run_preset PRESET: configure, build and test build/PRESET
    name=$1 dir=build/$1
    mkdir -p "$dir"
    echo "== $name: configure and build"
    if ! quiet "$dir/configure.log" configure "$name" ||
        ! quiet "$dir/build.log" cmake --build --preset "$name" -j "$jobs"; then
        echo "== $name: BUILD FAILED"
        note "$name: build failed" "0 passed, 1 failed, 0 skipped"
        return 1
    fi
    echo "== $name: tests"
    log=$dir/ctest.log
    rm -f "$dir/ctest-junit.xml"
    rc=0
    ctest --preset "$name" -j "$jobs" >"$log" 2>&1 || rc=$?
    # On failure the cases' output first, then the summary under the build's name.
    [ $rc -eq 0 ] || sed -n '/tests passed, /q; p' "$log"
    echo "== $name: ctest summary"
    sed -n '/tests passed, /,$p' "$log"
    [ $rc -eq 0 ] || echo "== $name: FAILED"
    counts=$(junit_counts "$dir/ctest-junit.xml" $rc)
    note "$name: $counts" "$counts"
    return $rc
}

echo "== format: clang-format --dry-run -Werror over the tracked sources"
if ./scripts/check-format.sh; then
    note "format: ok"
else
    note "format: FAILED (clang-format -i FILE rewrites a file as .clang-format wants)"
    status=1
fi

for preset in host sanitizers valgrind arm64; do
    run_preset "$preset" || status=1
done

echo "== fuzz targets: ${QUARNEL_FUZZ_SECONDS:-15} s each"
if QUARNEL_JOBS=$jobs env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER ./scripts/fuzz.sh --seconds "${QUARNEL_FUZZ_SECONDS:-15}"; then
    note "fuzz targets: ok"
else
    note "fuzz targets: FAILED"
    status=1
fi

for build in "x86_64 build/host cc" \
    "arm64 build/arm64 aarch64-linux-gnu-gcc cmake/aarch64-linux-gnu.cmake qemu-aarch64"; do
    # shellcheck disable=SC2086 # NAME BUILD_DIR CC [TOOLCHAIN_FILE EMULATOR]
    set -- $build
    [ -f "$2/src/libquarnel.so" ] || continue
    echo "== $1: install, then build and run the consumer against the installed tree"
    if QUARNEL_JOBS=$jobs ./scripts/check-install.sh "$@"; then
        note "$1 installed consumer: ok"
    else
        note "$1 installed consumer: FAILED"
        status=1
    fi
done

echo "== summary$summary"
# shellcheck disable=SC2086 # one "P passed, F failed, S skipped" triple per build
echo $totals | awk '{ for (i = 1; i <= NF; i += 6) { p += $i; f += $(i + 2); s += $(i + 4) } }
    END { printf "all: %d passed, %d failed, %d skipped\n", p, f, s }'
exit $status
