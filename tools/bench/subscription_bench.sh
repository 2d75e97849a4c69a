#!/usr/bin/env bash
# Times detecting and parsing subscription documents (Base64 link list,
# sing-box outbound list and SIP008, 1,000 and 10,000 servers each) in
# interleaved rounds: the C++ parser (subscription_bench, Release build) and,
# on the same documents, the reference scripts tools/bench/parse_links.py
# (Python) and tools/bench/parse_links.mjs (Node). Prints the table of
# docs/benchmarks.md.
#
#   tools/bench/subscription_bench.sh [BUILD_DIR] [--rounds N]   (default build/release-bench)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build/release-bench}
shift || true
if [[ ! -x $build/src/subscription/subscription_bench ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAL_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" --target subscription_bench >/dev/null
fi
python3 "$root/tools/bench/subscription_table.py" "$build/src/subscription/subscription_bench" "$@"
