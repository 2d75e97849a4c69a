#!/usr/bin/env bash
# Installs every Debian package that building and testing Tessal needs.
# Idempotent: packages already present are left alone. Run as root or with sudo.
set -euo pipefail

packages=(
  # Build tools and the Linux tree's libraries.
  build-essential cmake ninja-build pkg-config git python3 ccache clang-format
  nlohmann-json3-dev libspdlog-dev libfmt-dev libasio-dev
  libssl-dev libcurl4-openssl-dev libc-ares-dev libsimdjson-dev
  # IDNA (UTS #46) for international server host names.
  libidn2-dev
  # The embedded page: Brotli (the generator uses the encoder, the host the decoder).
  libbrotli-dev
  # The GTK desktop host, and a virtual display to run it in tests.
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb xauth imagemagick
  # The browser tests: Debian's chromium, driven from Node.
  chromium nodejs
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libFuzzer targets (scripts/fuzz-smoke.sh).
  clang libclang-rt-14-dev
  # g++'s sanitizer runtimes (TESSAL_SANITIZE_THREAD, TESSAL_SANITIZE_ADDRESS).
  libtsan2 libasan8 libubsan1
)
if [[ "${TESSAL_SETUP_PAGE:-1}" == 1 ]]; then
  # The page (ui/): Node and npm to build and unit-test it, chromium for its
  # browser tests (never a browser downloaded by a package).
  packages+=(nodejs chromium)
fi
if [[ "${TESSAL_SETUP_WINDOWS:-1}" == 1 ]]; then
  # The cross-built Windows tree and wine to run its tests.
  packages+=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev)
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  # Another package run may hold dpkg's lock (unattended upgrades, a second
  # build): wait for it rather than fail at once.
  lock_wait=(-o DPkg::Lock::Timeout=900)
  "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" install -y -qq \
    --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

if [[ "${TESSAL_SETUP_PAGE:-1}" == 1 ]] && ! command -v npm >/dev/null; then
  # Debian's nodejs leaves npm to a package of its own.
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends npm >/dev/null
fi
