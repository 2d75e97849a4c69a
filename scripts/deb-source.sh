# Shared by the scripts that build a mingw library from Debian's own source:
# the cache folder, the compiler's identity for cache keys, a deb-src entry for
# apt, the version of a source package and the cached build itself. Source it
# after defining log() and sudo_cmd.

# The cache folder (made if missing), with work folders of builds stopped
# half-way cleared; $1 names the library ("curl").
cache_folder() {
  local folder=${TESSAL_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-}/.cache}/tessal}
  if [[ -z "${HOME:-}" && -z "${TESSAL_CACHE_DIR:-}" && -z "${XDG_CACHE_HOME:-}" ]]; then
    folder="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/deps"
  fi
  mkdir -p "$folder"
  find "$folder" -maxdepth 1 -name "tmp.$1-*" -mmin +120 -exec rm -rf {} + 2>/dev/null || true
  echo "$folder"
}

# The mingw compiler and runtime versions, for cache keys.
mingw_compiler_id() {
  x86_64-w64-mingw32-gcc-posix --version | head -n 1
  dpkg-query -W -f='${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev 2>/dev/null || true
}

# apt-get update that waits while another package run holds apt's locks (up
# to 15 minutes), instead of failing at once.
apt_update() {
  local tries=0 output
  while true; do
    if output=$("${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq 2>&1); then
      [[ -n $output ]] && printf '%s\n' "$output" >&2
      return 0
    fi
    if [[ $output != *"Could not get lock"* ]] || ((++tries >= 180)); then
      printf '%s\n' "$output" >&2
      return 1
    fi
    sleep 5
  done
}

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
  apt_update
}

# The version apt would fetch of source package $1, e.g. 7.88.1-10+deb12u15;
# empty when apt knows none (after one apt-get update).
source_version() {
  local package=$1 version
  version=$(source_version_once "$package")
  if [[ -z $version ]]; then
    apt_update
    version=$(source_version_once "$package")
  fi
  echo "$version"
}
source_version_once() {
  apt-get source --print-uris "$1" 2>/dev/null | sed -n "s/^'[^']*\/$1_\([^']*\)\.dsc'.*/\1/p" | head -n 1 | sed 's/%2[bB]/+/g; s/%3[aA]/:/g'
}

# Unpacks Debian's source of package $1 (with its patches) into the cache
# folder $2 as "$1-<version>", unless one is there already that holds the file
# $3 (a path inside the source), and prints the folder; "$1-source-current"
# points at it. The newest source first; when a mirror lacks it (security pool
# files are not always mirrored), the release's own.
unpack_source() {
  local package=$1 cache_root=$2 marker=$3 cached target work fetched="" request dsc version
  ensure_deb_src
  cached=$(ls -d "$cache_root/$package"-[0-9]* 2>/dev/null | sort -V | tail -n 1 || true)
  if [[ -n $cached && -f $cached/$marker ]]; then
    target=$cached
    log "cached: $target"
  else
    work=$(mktemp -d "$cache_root/tmp.$package-XXXXXX")
    for request in "$package" "$package/bookworm"; do
      if (cd "$work" && apt-get source -qq --download-only "$request") >"$work/fetch.log" 2>&1; then
        fetched=$request
        break
      fi
      rm -f "$work/$package"_*
    done
    if [[ -z $fetched ]]; then
      log "fetching the source failed:"
      tail -n 20 "$work/fetch.log" >&2
      rm -rf "$work"
      return 1
    fi
    dsc=$(ls "$work/$package"_*.dsc)
    version=$(basename "$dsc" .dsc)
    version=${version#"$package"_}
    if ! (cd "$work" && dpkg-source --no-check -x "$dsc" src) >>"$work/fetch.log" 2>&1; then
      log "unpacking the source failed:"
      tail -n 20 "$work/fetch.log" >&2
      rm -rf "$work"
      return 1
    fi
    target="$cache_root/$package-${version//[^A-Za-z0-9.+-]/_}"
    mv -T "$work/src" "$target" 2>/dev/null || [[ -f $target/$marker ]]
    rm -rf "$work"
    log "unpacked $fetched: $target"
  fi
  ln -sfn "$target" "$cache_root/$package-source-current"
  echo "$target"
}

# Builds the static library lib/$3 from Debian's source package $2 for the
# Windows tree, unless a build with the same key is cached, and prints the
# folder that holds it (include/ and lib/); "$1-mingw-current" points at it.
# $1 names the library in the cache ("curl"); $4 is a header under include/
# that a whole build holds; $5 a command, run from the work folder with the
# source unpacked in src/, that builds it and installs into "$work/install";
# the rest (the flags) go into the key with the recipe's revision
# ($recipe_revision, 1 when unset), the compiler and the runtime.
mingw_library() {
  local name=$1 package=$2 archive=$3 header=$4 build=$5
  shift 5
  local cache_root version compiler_id hash target buildlog
  cache_root=$(cache_folder "$name")
  ensure_deb_src
  version=$(source_version "$package")
  if [[ -z $version ]]; then
    log "apt knows no $package source package"
    return 1
  fi
  compiler_id=$(mingw_compiler_id)
  hash=$(printf '%s\n' "${recipe_revision:-1}" "$compiler_id" "$@" | sha256sum | cut -c1-12)
  target="$cache_root/$name-${version//[^A-Za-z0-9.+-]/_}-$hash"

  if [[ -f $target/lib/$archive && -f $target/include/$header ]]; then
    log "cached: $target"
  else
    log "building $package $version for the Windows tree"
    # Global, for the exit trap.
    work=$(mktemp -d "$cache_root/tmp.$name-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    buildlog="$work/build.log"
    # One chain, so that the first failing step stops it (set -e does not act
    # inside a list that ends in ||).
    (
      cd "$work" &&
        apt-get source -qq --download-only "$package=$version" &&
        dpkg-source --no-check -x "$package"_*.dsc src &&
        "$build"
    ) >"$buildlog" 2>&1 || {
      log "the build failed; the end of its log:"
      tail -n 40 "$buildlog" >&2
      return 1
    }
    mkdir -p "$work/result/lib"
    cp -a "$work/install/include" "$work/result/include"
    cp "$work/install/lib/$archive" "$work/result/lib/"
    printf '%s %s\n%s\n' "$package" "$version" "$compiler_id" >"$work/result/BUILD-INFO"
    # Another run may have finished the same build meanwhile; either copy is good.
    mv -T "$work/result" "$target" 2>/dev/null || [[ -f $target/lib/$archive ]]
    log "built: $target"
  fi

  ln -sfn "$target" "$cache_root/$name-mingw-current"
  echo "$target"
}
