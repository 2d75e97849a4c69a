# Shared by the scripts that build a mingw library from Debian's own source:
# a deb-src entry for apt and the version of a source package. Source it after
# defining log() and sudo_cmd.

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
    log "no Debian apt entry found to copy as deb-src"
    return 1
  fi
  log "adding $deb_src_file"
  printf '%s\n' "$entries" | "${sudo_cmd[@]}" tee "$deb_src_file" >/dev/null
  "${sudo_cmd[@]}" apt-get update -qq
}

# The version apt would fetch of source package $1, e.g. 7.88.1-10+deb12u15;
# empty when apt knows none (after one apt-get update).
source_version() {
  local package=$1 version
  version=$(source_version_once "$package")
  if [[ -z $version ]]; then
    "${sudo_cmd[@]}" apt-get update -qq
    version=$(source_version_once "$package")
  fi
  echo "$version"
}
source_version_once() {
  apt-get source --print-uris "$1" 2>/dev/null | sed -n "s/^'[^']*\/$1_\([^']*\)\.dsc'.*/\1/p" | head -n 1 | sed 's/%2[bB]/+/g; s/%3[aA]/:/g'
}
