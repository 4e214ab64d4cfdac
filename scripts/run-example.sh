#!/bin/sh
# Builds libquarnel for this machine, installs it under ./install and shows what it exports.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARNEL_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX="$PWD/install" >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
cmake --install build/release >/dev/null
lib=build/release/src/libquarnel.so
echo "libquarnel.so exports:"
nm -D --defined-only "$lib" | awk '{print "  " $3 " (" ($2 == "T" ? "function" : "data") ")"}'
echo "needs:"
readelf -d "$lib" | awk '/NEEDED/ {print "  " $5}' | tr -d '[]'
