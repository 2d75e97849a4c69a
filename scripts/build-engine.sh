#!/usr/bin/env bash
# Builds the real engine and tunnel helper from their own packages and places
# them in the tree:
#   build/engine/linux/sing-box          sing-box for Linux (Go module)
#   build/engine/windows/sing-box.exe    sing-box for Windows (GOOS=windows)
#   build/engine/linux/tun2proxy-bin     tun2proxy for Linux (crate)
#
# Each build is cached under ${TESSAL_CACHE_DIR:-~/.cache/tessal}/engine, keyed
# by the version, the build tags, the linker flags and the toolchain's version,
# so a warm run only copies the files. A cold sing-box build takes about half a
# minute with a warm Go build cache, a few minutes without.
#
# TESSAL_ENGINE_PARTS picks what to build (default "linux windows tun2proxy").
# TESSAL_GO names the go command to use (default: go on PATH). A Go older than
# 1.23 (Debian 12 has 1.19) is replaced by a toolchain fetched through the Go
# module proxy. Without Go or cargo the part that needs it is not built: the
# script says why, builds the rest and exits non-zero.
set -uo pipefail

log() { echo "build-engine: $*" >&2; }

cd "$(dirname "$0")/.."
root=$(pwd)
out="$root/build/engine"

singbox_version=1.12.25
singbox_module=github.com/sagernet/sing-box/cmd/sing-box
singbox_tags=with_clash_api,with_quic,with_utls,with_gvisor
singbox_ldflags="-s -w -buildid= -checklinkname=0 -X github.com/sagernet/sing-box/constant.Version=$singbox_version"
# The toolchain fetched when the machine's Go is too old for the engine.
fallback_go=go1.24.5
tun2proxy_version=0.8.7
parts=${TESSAL_ENGINE_PARTS:-linux windows tun2proxy}

cache_root=${TESSAL_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-}/.cache}/tessal}
if [[ -z "${HOME:-}" && -z "${TESSAL_CACHE_DIR:-}" && -z "${XDG_CACHE_HOME:-}" ]]; then
  cache_root="$root/build/deps"
fi
cache_root="$cache_root/engine"
mkdir -p "$cache_root"
find "$cache_root" -maxdepth 1 -name 'tmp.*' -mmin +120 -exec rm -rf {} + 2>/dev/null || true

failed=0

# Copies $1 to $2 unless $2 already holds the same bytes.
place() {
  mkdir -p "$(dirname "$2")"
  if ! cmp -s "$1" "$2"; then
    cp "$1" "$2.tmp.$$" && chmod 755 "$2.tmp.$$" && mv -f "$2.tmp.$$" "$2"
  fi
  log "placed $2"
}

# "1.26.8" from "go version go1.26.8 linux/amd64"; empty when $1 does not run.
go_version_of() {
  local words
  words=$("$1" version 2>/dev/null) || return 0
  words=${words#go version go}
  echo "${words%% *}"
}

# True when version $1 is at least 1.23.
go_new_enough() {
  local major minor
  IFS=. read -r major minor _ <<<"$1"
  [[ $major =~ ^[0-9]+$ && ${minor:-0} =~ ^[0-9]+$ ]] || return 1
  ((major > 1 || (major == 1 && ${minor:-0} >= 23)))
}

# Fetches $fallback_go through the module proxy with the go command $1 (any
# version that has modules) and prints its go command. A toolchain is itself a
# module (golang.org/toolchain); its zip keeps no executable bits, so the copy
# in the engine cache gets them back.
fetch_toolchain() {
  local old_go=$1 host target work dir
  host="$("$old_go" env GOHOSTOS)-$("$old_go" env GOHOSTARCH)"
  target="$cache_root/toolchain-$fallback_go.$host"
  if [[ -x $target/bin/go ]]; then
    echo "$target/bin/go"
    return 0
  fi
  log "Go $(go_version_of "$old_go") is older than the engine needs (1.23); fetching $fallback_go through the module proxy"
  work=$(mktemp -d "$cache_root/tmp.toolchain-XXXXXX")
  if ! dir=$(cd "$work" && "$old_go" mod init fetch >/dev/null 2>&1 &&
    GOFLAGS=-mod=mod "$old_go" mod download -json "golang.org/toolchain@v0.0.1-$fallback_go.$host" |
    sed -n 's/^[[:space:]]*"Dir": "\(.*\)",\{0,1\}$/\1/p'); then
    dir=""
  fi
  if [[ -z $dir || ! -f $dir/bin/go ]]; then
    rm -rf "$work"
    log "could not fetch the Go toolchain $fallback_go"
    return 1
  fi
  cp -R "$dir" "$work/go" && chmod -R u+w "$work/go" &&
    chmod +x "$work/go/bin/"* "$work/go/pkg/tool/"*/* || {
    rm -rf "$work"
    return 1
  }
  mv -T "$work/go" "$target" 2>/dev/null || [[ -x $target/bin/go ]]
  rm -rf "$work"
  echo "$target/bin/go"
}

# The go command for the engine, or nothing (with the reason logged).
find_go() {
  local go_cmd=${TESSAL_GO:-}
  if [[ -z $go_cmd ]]; then
    go_cmd=$(command -v go || true)
    [[ -z $go_cmd && -x /usr/local/go/bin/go ]] && go_cmd=/usr/local/go/bin/go
  fi
  if [[ -z $go_cmd ]]; then
    log "no Go found (sing-box $singbox_version needs Go 1.23 or newer, or any Go to fetch one with)"
    return 1
  fi
  if go_new_enough "$(go_version_of "$go_cmd")"; then
    echo "$go_cmd"
  else
    fetch_toolchain "$go_cmd"
  fi
}

# Builds sing-box for $2/$3 (GOOS/GOARCH) with go command $1 into the cache and
# places it as $4.
build_singbox() {
  local go_cmd=$1 goos=$2 goarch=$3 dest=$4 exe="" go_id hash target work
  [[ $goos == windows ]] && exe=.exe
  go_id=$(GOTOOLCHAIN=local "$go_cmd" version)
  hash=$(printf '%s\n' "$singbox_version" "$singbox_tags" "$singbox_ldflags" "$go_id" "$goos/$goarch" |
    sha256sum | cut -c1-12)
  target="$cache_root/sing-box-$singbox_version-$goos-$goarch-$hash"
  if [[ ! -f $target/sing-box$exe ]]; then
    log "building sing-box $singbox_version for $goos/$goarch with $go_id"
    work=$(mktemp -d "$cache_root/tmp.sing-box-XXXXXX")
    # go install builds a module at a version; a cross-built program cannot go
    # to GOBIN, so GOPATH points into the work folder (the module cache stays).
    local modcache
    modcache=$("$go_cmd" env GOMODCACHE)
    if ! (env -u GOBIN GOPATH="$work/gopath" GOMODCACHE="$modcache" GOOS=$goos GOARCH=$goarch \
      CGO_ENABLED=0 GOTOOLCHAIN=local GOFLAGS=-buildvcs=false \
      "$go_cmd" install -tags "$singbox_tags" -trimpath -ldflags "$singbox_ldflags" \
      "$singbox_module@v$singbox_version" >"$work/build.log" 2>&1 &&
      mv "$(find "$work/gopath/bin" -name "sing-box$exe" -type f | head -n 1)" "$work/sing-box$exe"); then
      log "the sing-box build for $goos/$goarch failed; the end of its log:"
      tail -n 30 "$work/build.log" >&2
      rm -rf "$work"
      return 1
    fi
    mkdir -p "$work/result"
    mv "$work/sing-box$exe" "$work/result/"
    printf 'sing-box %s\n%s\n%s\n%s\n' "$singbox_version" "$singbox_tags" "$singbox_ldflags" "$go_id" \
      >"$work/result/BUILD-INFO"
    # Another run may have finished the same build meanwhile; either copy is good.
    mv -T "$work/result" "$target" 2>/dev/null || [[ -f $target/sing-box$exe ]]
    rm -rf "$work"
  else
    log "cached: $target"
  fi
  place "$target/sing-box$exe" "$dest"
}

# Builds tun2proxy-bin with cargo into the cache and places it as $1.
build_tun2proxy() {
  local dest=$1 cargo_cmd rust_id hash target
  cargo_cmd=$(command -v cargo || true)
  [[ -z $cargo_cmd && -x ${HOME:-}/.cargo/bin/cargo ]] && cargo_cmd=$HOME/.cargo/bin/cargo
  if [[ -z $cargo_cmd ]]; then
    log "no cargo found: tun2proxy $tun2proxy_version is not built. TUN mode needs tun2proxy-bin" \
      "$tun2proxy_version beside the program (build it elsewhere with" \
      "'cargo install tun2proxy --version $tun2proxy_version --locked' and copy bin/tun2proxy-bin)"
    return 1
  fi
  rust_id=$("$cargo_cmd" --version 2>/dev/null; rustc --version 2>/dev/null || true)
  hash=$(printf '%s\n' "$tun2proxy_version" "$rust_id" | sha256sum | cut -c1-12)
  target="$cache_root/tun2proxy-$tun2proxy_version-$hash"
  if [[ ! -x $target/bin/tun2proxy-bin ]]; then
    log "building tun2proxy $tun2proxy_version with $(head -n 1 <<<"$rust_id")"
    local buildlog="$cache_root/tun2proxy-build.log"
    if ! "$cargo_cmd" install tun2proxy --version "$tun2proxy_version" --locked --root "$target" \
      --target-dir "$cache_root/cargo-target" >"$buildlog" 2>&1; then
      log "the tun2proxy build failed; the end of its log:"
      tail -n 30 "$buildlog" >&2
      return 1
    fi
  else
    log "cached: $target"
  fi
  place "$target/bin/tun2proxy-bin" "$dest"
}

go_cmd=""
if [[ " $parts " == *" linux "* || " $parts " == *" windows "* ]]; then
  go_cmd=$(find_go) || {
    go_cmd=""
    failed=1
    log "the engine is not built: place sing-box $singbox_version (built with tags $singbox_tags) beside the program"
  }
fi
if [[ -n $go_cmd ]]; then
  if [[ " $parts " == *" linux "* ]]; then
    build_singbox "$go_cmd" linux "$("$go_cmd" env GOHOSTARCH)" "$out/linux/sing-box" || failed=1
  fi
  if [[ " $parts " == *" windows "* ]]; then
    build_singbox "$go_cmd" windows amd64 "$out/windows/sing-box.exe" || failed=1
  fi
fi
if [[ " $parts " == *" tun2proxy "* ]]; then
  build_tun2proxy "$out/linux/tun2proxy-bin" || failed=1
fi
exit $failed
