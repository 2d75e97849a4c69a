#!/usr/bin/env bash
# Sets up, builds and runs Tessal (the Linux tree).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
TESSAL_SETUP_WINDOWS=0 ./scripts/setup.sh
# The page's build output (ui/dist) is what the window shows.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm --prefix ui ci --no-audit --no-fund --loglevel=error
npm --prefix ui run build --silent
# The compiler cache, as the test command uses it.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The real engine and tunnel helper, built from their packages (cached; see
# scripts/build-engine.sh). Without Go or cargo the program still builds: a
# sing-box (or tun2proxy-bin) placed in build/engine/linux/ by hand is used
# instead.
TESSAL_ENGINE_PARTS="linux tun2proxy" ./scripts/build-engine.sh ||
  echo "run: the engine build did not finish; using what build/engine/linux holds" >&2
engine_dir="$root/build/engine/linux"
digest_of() { if [[ -f $1 ]]; then sha256sum "$1" | cut -d' ' -f1; fi; }
singbox_digest=$(digest_of "$engine_dir/sing-box")
tun2proxy_digest=$(digest_of "$engine_dir/tun2proxy-bin")
# A release program runs only an engine whose digest was fixed into it. With
# both digests known it is built as shipped; otherwise with the tests'
# allowance, which runs a missing digest's file unchecked.
tests=OFF
if [[ -z $singbox_digest || -z $tun2proxy_digest ]]; then
  tests=ON
  [[ -n $singbox_digest ]] || echo "run: no sing-box in $engine_dir: Connect will not work" >&2
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAL_BUILD_TESTS=$tests \
  -DTESSAL_BUILD_BENCHMARKS=OFF -DTESSAL_SINGBOX_SHA256="$singbox_digest" \
  -DTESSAL_TUN2PROXY_SHA256_X86_64="$tun2proxy_digest" "${launcher[@]}" >/dev/null
cmake --build build/release --target tessal
# The program looks for them beside itself.
program_dir="$root/build/release/src/lib"
for file in sing-box tun2proxy-bin; do
  if [[ -f $engine_dir/$file ]] && ! cmp -s "$engine_dir/$file" "$program_dir/$file"; then
    cp "$engine_dir/$file" "$program_dir/$file.tmp" && mv -f "$program_dir/$file.tmp" "$program_dir/$file"
  fi
done
exec "$program_dir/tessal" "$@"
