#!/bin/sh
# Installs what building and testing libquarnel needs on Debian 12. Run as root (or with sudo
# available); packages already present are left alone.
set -eu

packages="build-essential cmake ninja-build clang pkg-config zlib1g-dev googletest libgtest-dev
libgmock-dev bubblewrap qemu-user g++-aarch64-linux-gnu valgrind nlohmann-json3-dev libclang-rt-14-dev
help2man"
# arm64 through multiarch: zlib to link the library against, and the C and C++ runtimes (with
# their loader at its native path) that the cross-built tests need under qemu-aarch64.
arm64_packages="zlib1g-dev:arm64 libc6:arm64 libstdc++6:arm64"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=""
for p in $packages $arm64_packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -n "$missing" ] || exit 0

echo "setup: installing$missing"
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root dpkg --add-architecture arm64
fi
as_root apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends $missing >/dev/null
