#!/usr/bin/env bash
# Times detecting and parsing a 1,000-server subscription (Base64 link list and
# sing-box outbound list) in one session: the C++ parser (subscription_bench,
# Release build) and, on the same two documents, the reference script
# tools/bench/parse_links.py.
#
#   tools/bench/subscription_bench.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build/release}
if [[ ! -x $build/src/subscription/subscription_bench ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAL_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" subscription_bench >/dev/null
fi
documents=$(mktemp -d)
trap 'rm -rf "$documents"' EXIT
"$build/src/subscription/subscription_bench" --dump_documents="$documents" \
  --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
python3 "$root/tools/bench/parse_links.py" --iterations 200 \
  "$documents/base64-1000.txt" "$documents/singbox-1000.json"
