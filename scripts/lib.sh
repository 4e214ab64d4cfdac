# Shell helpers shared by the scripts of scripts/ and bench/, sourced (". scripts/lib.sh") from
# the top of the tree after `set -eu`. POSIX sh.

# The parallel jobs of a build or test run: QUARNEL_JOBS, or the cores this process may use.
quarnel_jobs() {
    echo "${QUARNEL_JOBS:-$(nproc)}"
}

# as_root COMMAND...: runs COMMAND as root, through sudo unless the script already is root.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# quiet LOG COMMAND...: runs COMMAND with its output in LOG, shown only when it fails.
quiet() {
    quiet_log=$1
    shift
    "$@" >"$quiet_log" 2>&1 || { cat "$quiet_log"; return 1; }
}

# usage_error SCRIPT MESSAGE USAGE: names what was wrong and the usage, then exits 2.
usage_error() {
    echo "$1: $2" >&2
    echo "usage: $3" >&2
    exit 2
}

# need_count SCRIPT OPTION VALUE USAGE: fails unless VALUE is a whole number of at least 1.
need_count() {
    case "$3" in
        '' | *[!0-9]* | 0 | 0*) usage_error "$1" "$2 needs a whole number above 0, not '$3'" "$4" ;;
    esac
}

# build_preset PRESET LOG [TARGET...]: configures and builds the CMakePresets.json preset
# PRESET (build/PRESET), its output in LOG and shown only on failure.
build_preset() {
    build_preset_name=$1 build_preset_log=$2
    shift 2
    mkdir -p "build/$build_preset_name"
    quiet "$build_preset_log" cmake --preset "$build_preset_name" || return 1
    if [ $# -gt 0 ]; then
        quiet "$build_preset_log" cmake --build --preset "$build_preset_name" -j "$(quarnel_jobs)" \
            --target "$@"
    else
        quiet "$build_preset_log" cmake --build --preset "$build_preset_name" -j "$(quarnel_jobs)"
    fi
}

# make_scratch: sets scratch to a fresh temporary directory, removed when the script exits on
# any path (an error under set -e, an interrupt, a plain exit). Call it once, in the script's own
# shell (not in a command substitution, whose traps would end with it).
make_scratch() {
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# need_gnuplot: installs Debian's gnuplot-nox when gnuplot is missing (the benchmarks plot with it).
need_gnuplot() {
    command -v gnuplot >/dev/null 2>&1 && return 0
    echo "bench: installing gnuplot-nox"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends gnuplot-nox >/dev/null
}

# bench_setup SCRIPT [--quick]: the benchmark scripts' common start. Sets quick ("" or
# "--quick") and dir (build/bench), makes sure gnuplot is there and builds the bench preset.
bench_setup() {
    bench_script=$1
    shift
    bench_usage="$bench_script [--quick]"
    quick=""
    case "$#:${1:-}" in
        0:) ;;
        1:--quick) quick=--quick ;;
        1:-h | 1:--help) echo "usage: $bench_usage"; exit 0 ;;
        *) usage_error "$bench_script" "unexpected arguments: $*" "$bench_usage" ;;
    esac
    need_gnuplot
    dir=build/bench
    if ! build_preset bench "$dir.log"; then
        echo "bench: the build failed (log: $dir.log)" >&2
        exit 1
    fi
}
