#!/usr/bin/env bash
# Unpacks Debian's own brotli source (with its patches) for the Windows tree,
# which compiles the decoder's C files itself, and prints the folder on standard
# output. Cached under ${TESSAL_CACHE_DIR:-~/.cache/tessal}/brotli-<version>;
# brotli-source-current points at the newest. Needs root (or sudo) only when
# the deb-src entry is missing.
set -euo pipefail

log() { echo "fetch-brotli-source: $*" >&2; }
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
# shellcheck source=deb-source.sh
source "$(dirname "$0")/deb-source.sh"
# Only the decoder is used, on data the build itself compressed.
unpack_source brotli "$(cache_folder brotli)" c/dec/decode.c
