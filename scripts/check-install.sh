#!/bin/sh
# Installs a libquarnel build and builds the example consumer against the installed tree, once
# through find_package(quarnel) and once through pkg-config, then runs both builds; where the
# build has quarnel-sim, runs the installed one too.
#
#   check-install.sh NAME BUILD_DIR CC [TOOLCHAIN_FILE EMULATOR]
#
# CC is the C compiler of the pkg-config build. With a toolchain file the consumer is
# cross-built and run under EMULATOR.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh

usage="check-install.sh NAME BUILD_DIR CC [TOOLCHAIN_FILE EMULATOR]"
[ $# -eq 3 ] || [ $# -eq 5 ] || usage_error check-install.sh "takes 3 or 5 arguments, not $#" "$usage"
name=$1 build=$2 cc=$3 toolchain=${4:-} emulator=${5:-}
[ -f "$build/CMakeCache.txt" ] || usage_error check-install.sh "$build is no CMake build tree" "$usage"
[ -z "$toolchain" ] || [ -f "$toolchain" ] ||
    usage_error check-install.sh "no toolchain file $toolchain" "$usage"
prefix=$PWD/build/install-$name
work=$PWD/build/consumer-$name
jobs=$(quarnel_jobs)

rm -rf "$prefix" "$work"
mkdir -p "$work"
quiet "$work/install.log" cmake --install "$build" --prefix "$prefix"
# The stand-ins live in a directory of their own, never beside a system's libcutils and liblog.
for lib in libcutils.so liblog.so; do
    if [ -e "$prefix/lib/$lib" ] || [ ! -f "$prefix/lib/quarnel-host/$lib" ]; then
        echo "$name install: $lib is not in lib/quarnel-host alone"
        exit 1
    fi
done

set --
[ -z "$toolchain" ] || set -- -DCMAKE_TOOLCHAIN_FILE="$PWD/$toolchain"
quiet "$work/cmake.log" cmake -S examples/consumer -B "$work/find_package" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" "$@"
quiet "$work/cmake.log" cmake --build "$work/find_package" -j "$jobs"

# As a Makefile or a shell user builds it: only what quarnel.pc says, plus where to find it.
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
mkdir -p "$work/pkg-config"
# shellcheck disable=SC2046 # pkg-config prints separate flags
quiet "$work/cc.log" "$cc" -std=c11 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags quarnel) \
    examples/consumer/consumer.c -o "$work/pkg-config/quarnel_consumer" \
    $(pkg-config --libs quarnel) -Wl,-rpath,"$(pkg-config --variable=libdir quarnel)"

# What the consumer must print of the table: the size of the installed library's own symbol,
# which the installed header's records (their count and layout, as the compiler reads them) must
# make up.
map_bytes=$("${CMAKE_READELF:-readelf}" --dyn-syms -W "$prefix/lib/libquarnel.so" |
    awk '$8 == "sahara_map_arr" { print $3 }')
case "$map_bytes" in
    '' | *[!0-9]*) echo "$name install: cannot read the image map's size"; exit 1 ;;
esac
map_line="sahara_map_arr: [0-9]+ records, $map_bytes bytes"

# The stand-ins answer as the device would with secure hardware: sec.elf becomes kiv.sec, and
# the library logs it.
printf 'ro.boot.secure_hardware=1\n' >"$work/build.prop"
status=0
for way in find_package pkg-config; do
    out="$work/$way.out"
    if QUARNEL_PROPERTY_FILE="$work/build.prop" $emulator "$work/$way/quarnel_consumer" >"$out" 2>&1 &&
        grep -qxE "$map_line" "$out" &&
        grep -qx 'image argument: 42:/vendor/firmware_mnt/image/sdx55m/kiv.sec' "$out" &&
        grep -q ' I libquarnel: Updated fuse file: ' "$out"; then
        echo "$name consumer via $way: ok"
    else
        cat "$out"
        echo "$name consumer via $way: FAILED"
        status=1
    fi
done

# The simulator, where the build has it: --version, and the installed example booted from a copy
# of the prefix, in a directory outside the source and build trees.
if [ -x "$prefix/bin/quarnel-sim" ]; then
    make_scratch
    outside=$scratch
    cp -a "$prefix" "$outside/prefix"
    out="$work/quarnel-sim.out"
    if (cd "$outside" && prefix/bin/quarnel-sim --version &&
        XDG_CACHE_HOME="$outside/cache" prefix/bin/quarnel-sim) >"$out" 2>&1 &&
        grep -qx "library     $outside/prefix/lib/libquarnel.so (SONAME libquarnel.so)" "$out" &&
        grep -q '^quarnel-sim: booting prefix/share/quarnel-sim/example (the bundled example)' "$out" &&
        grep -q '^result      0: booted' "$out" &&
        [ -s "$prefix/share/man/man1/quarnel-sim.1" ]; then
        echo "$name quarnel-sim installed: ok"
    else
        cat "$out"
        [ -s "$prefix/share/man/man1/quarnel-sim.1" ] || echo "no man page: $prefix/share/man/man1/quarnel-sim.1"
        echo "$name quarnel-sim installed: FAILED"
        status=1
    fi
fi
exit $status
