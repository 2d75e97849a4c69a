#!/usr/bin/env bash
# Builds a static c-ares for the Windows tree (mingw-w64) from Debian's own
# c-ares source, and prints the folder that holds it (include/ and
# lib/libcares.a) on standard output.
#
# The build is cached under ${TESSAL_CACHE_DIR:-~/.cache/tessal}/cares-<version>-<hash>,
# where the hash covers the compiler and every CMake flag; cares-mingw-current
# points at the newest build. A cold build takes about 15 s.
set -euo pipefail

log() { echo "build-cares-mingw: $*" >&2; }

root=$(cd "$(dirname "$0")/.." && pwd)

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

# INADDRSZ: a Debian security patch uses the name, which mingw's headers lack.
cmake_flags=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake"
  -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
  -DCARES_STATIC_PIC=OFF "-DCMAKE_C_FLAGS=-O2 -DINADDRSZ=4"
)

build() {
  cmake -S src -B build "${cmake_flags[@]}" -DCMAKE_INSTALL_PREFIX="$work/install" &&
    cmake --build build &&
    cmake --install build
}

# shellcheck source=deb-source.sh
source "$(dirname "$0")/deb-source.sh"
recipe_revision=1
mingw_library cares c-ares libcares.a ares.h build "${cmake_flags[@]}"
