#!/bin/sh
# The main job: builds libquarnel and quarnel-sim for this machine (the release preset, in
# build/release), then boots the bundled example phone (examples/device) in the simulator.
# Arguments go to quarnel-sim, which checks them:
#   ./scripts/run-example.sh --no-port --time-scale 100   # a modem whose port never comes up
#   ./scripts/run-example.sh matrix                        # which archive each SKU gets
#   ./scripts/run-example.sh --help
# The exit status is quarnel-sim's: the result of mdm_img_transfer for a boot.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib.sh

if ! build_preset release build/release/build.log; then
    echo "run-example: the build failed (log: build/release/build.log)" >&2
    exit 1
fi
exec build/release/tools/sim/quarnel-sim "$@"
