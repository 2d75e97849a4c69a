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
# A release program checks the engine against a digest fixed into it: the
# shipped one's (TESSAL_SINGBOX_SHA256) or, with the tests configured, the
# stand-in's.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAL_BUILD_TESTS=ON \
  -DTESSAL_BUILD_BENCHMARKS=OFF "${launcher[@]}" >/dev/null
cmake --build build/release --target tessal
exec ./build/release/src/lib/tessal "$@"
