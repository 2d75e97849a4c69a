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
host=x86_64-w64-mingw32

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

# INADDRSZ: a Debian security patch uses the name, which mingw's headers lack.
cmake_flags=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake"
  -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
  -DCARES_STATIC_PIC=OFF "-DCMAKE_C_FLAGS=-O2 -DINADDRSZ=4"
)

# shellcheck source=deb-source.sh
source "$(dirname "$0")/deb-source.sh"
cache_root=$(cache_folder cares)

ensure_deb_src
version=$(source_version c-ares)
if [[ -z $version ]]; then
  log "apt knows no c-ares source package"
  exit 1
fi

recipe_revision=1
compiler_id=$(mingw_compiler_id)
hash=$(printf '%s\n' "$recipe_revision" "$compiler_id" "${cmake_flags[@]}" | sha256sum | cut -c1-12)
target="$cache_root/cares-${version//[^A-Za-z0-9.+-]/_}-$hash"

if [[ -f $target/lib/libcares.a && -f $target/include/ares.h ]]; then
  log "cached: $target"
else
  log "building c-ares $version for $host"
  work=$(mktemp -d "$cache_root/tmp.cares-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  buildlog="$work/build.log"
  (
    cd "$work" &&
      apt-get source -qq --download-only "c-ares=$version" &&
      dpkg-source --no-check -x c-ares_*.dsc src &&
      cmake -S src -B build "${cmake_flags[@]}" -DCMAKE_INSTALL_PREFIX="$work/install" &&
      cmake --build build &&
      cmake --install build
  ) >"$buildlog" 2>&1 || {
    log "the build failed; the end of its log:"
    tail -n 40 "$buildlog" >&2
    exit 1
  }
  mkdir -p "$work/result/lib"
  cp -a "$work/install/include" "$work/result/include"
  cp "$work/install/lib/libcares.a" "$work/result/lib/"
  printf 'c-ares %s\n%s\n' "$version" "$compiler_id" >"$work/result/BUILD-INFO"
  mv -T "$work/result" "$target" 2>/dev/null || [[ -f $target/lib/libcares.a ]]
  log "built: $target"
fi

ln -sfn "$target" "$cache_root/cares-mingw-current"
echo "$target"
