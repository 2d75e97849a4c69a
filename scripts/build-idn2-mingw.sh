#!/usr/bin/env bash
# Builds a static libidn2 for the Windows tree (mingw-w64) from Debian's own
# libidn2 source, the library the Linux tree links, and prints the folder that
# holds it (include/idn2.h and lib/libidn2.a) on standard output. The parts of
# libunistring it needs come from the copy in its source (the mingw toolchain
# has no libunistring), compiled into the same archive.
#
# The build is cached under ${TESSAL_CACHE_DIR:-~/.cache/tessal}/idn2-<version>-<hash>,
# where the hash covers the compiler and every configure flag; idn2-mingw-current
# points at the newest build. A cold build takes about a minute.
set -euo pipefail

log() { echo "build-idn2-mingw: $*" >&2; }

host=x86_64-w64-mingw32

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

configure_flags=(
  --host="$host" CC="$host-gcc-posix" CFLAGS=-O2
  --disable-shared --enable-static --disable-nls --disable-doc --disable-gtk-doc
  --disable-valgrind-tests --disable-gcc-warnings
  --without-libiconv-prefix --without-libunistring-prefix
)

# Built outside the source folder; only the library's own folders (gl,
# unistring, lib), whose generated tables come with the source.
build() {
  mkdir build && cd build &&
    ../src/configure "${configure_flags[@]}" --prefix="$work/install" &&
    make -j"$(nproc)" -C gl &&
    make -j"$(nproc)" -C unistring &&
    make -j"$(nproc)" -C lib &&
    make -C lib install
}

# shellcheck source=deb-source.sh
source "$(dirname "$0")/deb-source.sh"
recipe_revision=1
mingw_library idn2 libidn2 libidn2.a idn2.h build "${configure_flags[@]}"
