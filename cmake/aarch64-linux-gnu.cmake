# Cross build for the phone's ABI (LP64 arm64) with Debian's aarch64-linux-gnu toolchain:
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The arm64 libraries come from Debian multiarch (dpkg --add-architecture arm64; zlib1g-dev:arm64
# and libstdc++6:arm64), so they sit in /usr/lib/aarch64-linux-gnu and /usr/include, where the
# cross compiler already looks. No sysroot or find root path is set: with one, CMake would
# search for zlib under it and miss the multiarch directory.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Test programs run under user-mode emulation, without -L: the arm64 loader and libraries are
# at their native multiarch paths, and qemu 7.2 with -L hangs in the forked child of a
# dynamically linked program, which is every launch of the transfer tool.
find_program(QUARNEL_QEMU_AARCH64 qemu-aarch64)
if(QUARNEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUARNEL_QEMU_AARCH64})
endif()
