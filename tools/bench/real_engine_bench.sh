#!/usr/bin/env bash
# Times the proxy-mode connect over the real sing-box beside the engine's own
# check and start on the same document, in one run (real_engine_bench, inside
# a network namespace of its own: needs root).
#
#   tools/bench/real_engine_bench.sh SING_BOX [BUILD_DIR]   (default build/linux)
#
# SING_BOX is the engine to measure (for example build/engine/linux/sing-box);
# the build tree is configured with it as TESSAL_REAL_SINGBOX.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
engine=$(realpath "${1:?usage: real_engine_bench.sh SING_BOX [BUILD_DIR]}")
build=${2:-$root/build/linux}
cmake -S "$root" -B "$build" -DTESSAL_REAL_SINGBOX="$engine" >/dev/null
cmake --build "$build" -j 4 --target real_engine_bench >/dev/null
uptime
"$build/tests/real_engine/real_engine_bench" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>&1 | grep -v '^\[20'
