#!/usr/bin/env bash
# Unpacks Debian's own simdjson source (with its patches) for the Windows tree,
# which compiles the library's single source file (singleheader/simdjson.cpp)
# itself, and prints the folder on standard output. Cached under ${TESSAL_CACHE_DIR:-~/.cache/tessal}/simdjson-<version>;
# simdjson-source-current points at the newest. Needs root (or sudo) only when
# the deb-src entry is missing.
set -euo pipefail

log() { echo "fetch-simdjson-source: $*" >&2; }
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
# shellcheck source=deb-source.sh
source "$(dirname "$0")/deb-source.sh"
cache_root=$(cache_folder simdjson)

ensure_deb_src
# The newest source first; when a mirror lacks it (security pool files are not
# always mirrored), the release's own.
cached=$(ls -d "$cache_root"/simdjson-[0-9]* 2>/dev/null | sort -V | tail -n 1 || true)
if [[ -n $cached && -f $cached/singleheader/simdjson.cpp ]]; then
  target=$cached
  log "cached: $target"
else
  work=$(mktemp -d "$cache_root/tmp.simdjson-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  fetched=""
  for request in simdjson simdjson/bookworm; do
    if (cd "$work" && apt-get source -qq --download-only "$request") >"$work/fetch.log" 2>&1; then
      fetched=$request
      break
    fi
    rm -f "$work"/simdjson_*
  done
  if [[ -z $fetched ]]; then
    log "fetching the source failed:"
    tail -n 20 "$work/fetch.log" >&2
    exit 1
  fi
  dsc=$(ls "$work"/simdjson_*.dsc)
  version=$(basename "$dsc" .dsc)
  version=${version#simdjson_}
  (cd "$work" && dpkg-source --no-check -x "$dsc" src) >>"$work/fetch.log" 2>&1 || {
    log "unpacking the source failed:"
    tail -n 20 "$work/fetch.log" >&2
    exit 1
  }
  target="$cache_root/simdjson-${version//[^A-Za-z0-9.+-]/_}"
  mv -T "$work/src" "$target" 2>/dev/null || [[ -f $target/singleheader/simdjson.cpp ]]
  log "unpacked $fetched: $target"
fi

ln -sfn "$target" "$cache_root/simdjson-source-current"
echo "$target"
