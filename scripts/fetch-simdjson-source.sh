#!/usr/bin/env bash
# Unpacks Debian's own simdjson source (with its patches) for the Windows tree,
# which compiles the library's single source file (singleheader/simdjson.cpp)
# itself, and prints the folder on standard output. Cached under
# ${TESSAL_CACHE_DIR:-~/.cache/tessal}/simdjson-<version>; simdjson-source-current
# points at the newest. Needs root (or sudo) only when the deb-src entry is
# missing.
set -euo pipefail

log() { echo "fetch-simdjson-source: $*" >&2; }
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
# shellcheck source=deb-source.sh
source "$(dirname "$0")/deb-source.sh"
unpack_source simdjson "$(cache_folder simdjson)" singleheader/simdjson.cpp
