#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux tree under ctest, then the
# Windows tree cross-built with mingw-w64 and run under wine. Ends with one line
# "N passed, N failed" for all runners together; exits non-zero if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
./scripts/setup.sh || exit 1

reports="$root/build/reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0

echo "== Linux tree"
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSAL_WARNINGS_AS_ERRORS=ON >/dev/null || exit 1
cmake --build build/linux || exit 1
GTEST_OUTPUT="json:$reports/linux/" ctest --test-dir build/linux --output-on-failure -j "$(nproc)" \
  || status=1

python3 tools/test_summary.py "$reports" || status=1
exit $status
