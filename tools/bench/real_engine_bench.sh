#!/usr/bin/env bash
# Times the proxy-mode connect over the real sing-box as the user waits for it
# (the page's call until Connected), the first connect after each launch and
# later ones, beside the engine's own check and start on the same document in
# the same run, and prints Tessal's overhead (real_engine_bench, inside a
# network namespace of its own: needs root).
#
#   tools/bench/real_engine_bench.sh SING_BOX [BUILD_DIR]   (default build/linux)
#
# SING_BOX is the engine to measure (for example build/engine/linux/sing-box);
# the build tree is configured with it as TESSAL_REAL_SINGBOX. The rounds come
# from the environment: LAUNCHES (10), LATER connects per launch (5),
# ENGINE_ROUNDS of the engine alone after each launch (3), FIRST_AFTER ms
# between the loop's start and the first connect (500); STARTUP_READ=0 leaves
# the engine's digest unread at start-up, as before start-up read it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
engine=$(realpath "${1:?usage: real_engine_bench.sh SING_BOX [BUILD_DIR]}")
build=${2:-$root/build/linux}
cmake -S "$root" -B "$build" -DTESSAL_REAL_SINGBOX="$engine" >/dev/null
cmake --build "$build" -j 4 --target real_engine_bench >/dev/null
uptime
"$build/tests/real_engine/real_engine_bench" --launches "${LAUNCHES:-10}" \
  --later "${LATER:-5}" --engine-rounds "${ENGINE_ROUNDS:-3}" --first-after "${FIRST_AFTER:-500}" \
  --without-startup-read "$((${STARTUP_READ:-1} == 0))"
