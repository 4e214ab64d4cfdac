#!/bin/sh
# The main job: builds libquarnel and quarnel-sim for this machine, then boots the bundled
# example phone (examples/device) in the simulator. Arguments go to quarnel-sim:
#   ./scripts/run-example.sh --no-port --time-scale 100   # a modem whose port never comes up
#   ./scripts/run-example.sh matrix                        # which archive each SKU gets
#   ./scripts/run-example.sh --help
# The exit status is quarnel-sim's: the result of mdm_img_transfer for a boot.
set -eu
cd "$(dirname "$0")/.."
build=build/release
mkdir -p "$build"
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARNEL_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$(nproc)"; } >"$build/build.log" 2>&1; then
    cat "$build/build.log"
    echo "run-example: the build failed (log: $build/build.log)" >&2
    exit 1
fi
exec "$build/tools/sim/quarnel-sim" "$@"
