# Shared by the scripts that build from Debian's own source packages: the
# cache folder and a deb-src entry for apt-get source. Sourced, not run.

cache_root=${TESSAL_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-}/.cache}/tessal}
if [[ -z "${HOME:-}" && -z "${TESSAL_CACHE_DIR:-}" && -z "${XDG_CACHE_HOME:-}" ]]; then
  cache_root="$(cd "$(dirname "$0")/.." && pwd)/build/deps"
fi
mkdir -p "$cache_root"

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

# A deb-src copy of the machine's Debian entries, in a file of its own.
deb_src_file=/etc/apt/sources.list.d/tessal-deb-src.sources
ensure_deb_src() {
  if [[ -f $deb_src_file ]] || grep -rqs '^deb-src\|^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 0
  fi
  local entries=""
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    entries=$(sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources)
  elif [[ -f /etc/apt/sources.list ]]; then
    entries=$(sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list)
    deb_src_file=/etc/apt/sources.list.d/tessal-deb-src.list
  fi
  if [[ -z $entries ]]; then
    deb_source_log "no Debian apt entry found to copy as deb-src"
    return 1
  fi
  deb_source_log "adding $deb_src_file"
  printf '%s\n' "$entries" | "${sudo_cmd[@]}" tee "$deb_src_file" >/dev/null
  "${sudo_cmd[@]}" apt-get update -qq
}

deb_source_log() { echo "${DEB_SOURCE_LOG_PREFIX:-deb-source}: $*" >&2; }

# The version apt would fetch of a source package, e.g. 7.88.1-10+deb12u15.
source_version() {
  local package=$1
  apt-get source --print-uris "$package" 2>/dev/null |
    sed -n "s/^'[^']*\/${package}_\([^']*\)\.dsc'.*/\1/p" | head -n 1 | sed 's/%2[bB]/+/g; s/%3[aA]/:/g'
}
