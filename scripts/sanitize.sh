#!/usr/bin/env bash
# Builds the Linux tree with a sanitizer and runs its tests under ctest.
#
#   scripts/sanitize.sh thread       ThreadSanitizer in build/tsan, every test
#   scripts/sanitize.sh address      AddressSanitizer with UBSan in build/asan, every test
#   scripts/sanitize.sh thread -R '^runtime_tests$'    the arguments after the kind go to ctest
#
# TESSAL_SANITIZE_TARGETS="a b": builds only these targets (and what they run).
# TESSAL_SANITIZE_REPORTS=<folder>: where GoogleTest's JSON reports and ctest's
# JUnit file go, for tools/test_summary.py (build/reports/linux-tsan or
# build/reports/linux-asan by default).
# TESSAL_SANITIZE_JOBS: parallel compile jobs and tests (the core count by default).
# TESSAL_SANITIZE_LEAKS=0: address without LeakSanitizer's check at each exit.
# TESSAL_ENGINE_DIR: where the real sing-box and tun2proxy-bin are looked for
# (build/engine/linux by default); found there, the real_engine tests run too.
#
# Every sanitizer report goes to a file under <tree>/sanitizer-logs, also one
# of a program a test started (the stand-ins), whose standard error the test
# may read or drop: each file is printed and the run fails with one failed
# case "sanitizer-logs" in the reports.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
kind=${1:-}
shift || true
case $kind in
  thread) tree=build/tsan option=TESSAL_SANITIZE_THREAD name=linux-tsan ;;
  address) tree=build/asan option=TESSAL_SANITIZE_ADDRESS name=linux-asan ;;
  *)
    echo "usage: scripts/sanitize.sh thread|address [ctest arguments...]" >&2
    exit 2
    ;;
esac
jobs=${TESSAL_SANITIZE_JOBS:-$(nproc)}
reports=${TESSAL_SANITIZE_REPORTS:-$root/build/reports/$name}
engine_dir=${TESSAL_ENGINE_DIR:-$root/build/engine/linux}

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
real_engine=()
for part in sing-box:TESSAL_REAL_SINGBOX tun2proxy-bin:TESSAL_REAL_TUN2PROXY; do
  file="$engine_dir/${part%%:*}"
  if [[ -x $file ]]; then real_engine+=("-D${part#*:}=$file"); else real_engine+=("-D${part#*:}="); fi
done

cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSAL_WARNINGS_AS_ERRORS=ON \
  -D"$option"=ON "${real_engine[@]}" "${launcher[@]}" >/dev/null || exit 1
targets=()
if [[ -n ${TESSAL_SANITIZE_TARGETS:-} ]]; then
  read -ra names <<<"$TESSAL_SANITIZE_TARGETS"
  targets=(--target "${names[@]}")
fi
cmake --build "$tree" -j "$jobs" "${targets[@]}" || exit 1

logs="$root/$tree/sanitizer-logs"
rm -rf "$reports" "$logs"
mkdir -p "$reports" "$logs"
# Reports go to files named <kind>.<pid>; UBSan's findings stop the process
# (-fno-sanitize-recover), AddressSanitizer's always do.
# GLib's own calls into the C library are left out
# (tools/sanitizers/tsan-suppressions.txt).
export TSAN_OPTIONS="log_path=$logs/tsan second_deadlock_stack=1 \
suppressions=$root/tools/sanitizers/tsan-suppressions.txt ${TSAN_OPTIONS:-}"
# LeakSanitizer checks every process's end (TESSAL_SANITIZE_LEAKS=0 leaves it
# out); what the desktop's libraries keep for the process's life is left out
# by the functions that make it (tools/sanitizers/lsan-suppressions.txt).
# GLib 2.74 carves its small blocks out of slabs it keeps referenced, which
# hides a lost one from the check: each is its own allocation here.
export ASAN_OPTIONS="log_path=$logs/asan detect_leaks=${TESSAL_SANITIZE_LEAKS:-1} ${ASAN_OPTIONS:-}"
if [[ $kind == address ]]; then export G_SLICE=always-malloc; fi
export LSAN_OPTIONS="suppressions=$root/tools/sanitizers/lsan-suppressions.txt print_suppressions=0 \
${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="log_path=$logs/ubsan print_stacktrace=1 ${UBSAN_OPTIONS:-}"
# A virtual display for the GTK host's test (it skips without one).
display=()
if command -v xvfb-run >/dev/null; then display=(xvfb-run -a -s "-screen 0 1280x800x24"); fi
status=0
GTEST_OUTPUT="json:$reports/" "${display[@]}" ctest --test-dir "$tree" --output-on-failure -j "$jobs" \
  --output-junit "$reports/ctest-junit.xml" "$@" || status=1

found=("$logs"/*)
[[ -e ${found[0]} ]] || found=()
if ((${#found[@]} > 0)); then
  for log in "${found[@]}"; do
    echo "== Sanitizer report $log"
    cat "$log"
  done
  failure=",\"failures\":[{\"failure\":\"${#found[@]} sanitizer reports in $logs\"}]"
  status=1
else
  failure=""
fi
printf '{"testsuites":[{"name":"%s","testsuite":[{"name":"sanitizer-logs","status":"RUN","result":"COMPLETED"%s}]}]}\n' \
  "$name" "$failure" >"$reports/sanitizer_logs.json"
exit $status
