#!/bin/sh
# Installs what building and testing libquarnel needs on Debian 12. Run as root (or with sudo
# available); packages already present are left alone.
set -eu
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
[ $# -eq 0 ] || usage_error setup-debian.sh "takes no arguments" "scripts/setup-debian.sh"

packages="build-essential python3 cmake ninja-build clang clang-format pkg-config zlib1g-dev googletest libgtest-dev
libgmock-dev bubblewrap qemu-user g++-aarch64-linux-gnu valgrind nlohmann-json3-dev libclang-rt-14-dev
golang-go golang-android-soong-dev golang-github-google-blueprint-dev golang-github-golang-protobuf-1-3-dev
blueprint-tools android-libcutils-dev android-liblog-dev android-libbase-dev abigail-tools m4 checkpolicy
libsepol-dev selinux-utils
android-sdk-libsparse-utils e2fsprogs libext2fs-dev liblz4-dev erofs-utils mtools dosfstools help2man
python3-junitparser libxml2-utils python3-jsonschema chromium librsvg2-bin zip"
# The device build's own pieces: Soong and Blueprint's sources (with the protobuf Soong imports
# without declaring it) and bpfmt read Android.bp; AOSP's libcutils and liblog headers and
# Debian's liblog build and load the library as on the platform; libabigail holds its ABI; m4,
# checkpolicy and selinux-utils (sefcontext_compile, selabel_lookup) build and check the example
# SELinux policy of examples/integration inside the platform's own (quarnel-check-policy), and
# libsepol-dev with android-libbase-dev's headers build the platform tests' sepol_wrap.cpp.
# The last line: the simulator reads ext4 images with libext2fs, EROFS's lz4 clusters with
# liblz4 and the rest with its own code (never expanding a sparse image), and its tests build
# images with the platform tools (img2simg, mke2fs, mkfs.erofs, mkfs.vfat); help2man makes its
# man page from --help.
# python3-junitparser reads the matrix's JUnit report in the tests as CI's test reporters do;
# libxml2-utils' xmllint validates it against the schemas CI servers check it with;
# python3-jsonschema validates explain's JSON document against its published schema.
# chromium (headless) and rsvg-convert (librsvg2-bin) render the simulator's --plot SVG in its
# tests, as a browser and as an image viewer or converter draw it.
# zip packs the bugreports the explain tests read as adb bugreport writes them. libzip reads the
# zip that adb bugreport writes, for quarnel-sim explain and its property
# files, with its own checks of the zip's records; the simulator keeps its caps around it.
packages="$packages libzip-dev"
# ccache compiles a source once for the builds that compile it alike (test.sh's host and
# valgrind presets, and the release build the README check makes of a scratch copy).
packages="$packages ccache"

# arm64 through multiarch: zlib to link the library against, the C and C++ runtimes (with
# their loader at its native path) that the cross-built tests need under qemu-aarch64, and
# GoogleTest built for arm64.
arm64_packages="zlib1g-dev:arm64 libc6:arm64 libstdc++6:arm64 libgtest-dev:arm64 libgmock-dev:arm64"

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
