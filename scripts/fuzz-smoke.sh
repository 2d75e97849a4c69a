#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (address and undefined
# behaviour sanitizers) into build/fuzz and runs each one for a bounded time
# over its committed corpus. Fails on any crash, leak or sanitizer report.
#
#   scripts/fuzz-smoke.sh                 every target, 20 s each
#   TESSAL_FUZZ_SECONDS=300 scripts/fuzz-smoke.sh url_fuzz
#
# With TESSAL_FUZZ_REPORT=<file> it also writes a GoogleTest-style JSON report
# (one case per target) for the test summary.
#
# New inputs found during the run go to build/fuzz/new-corpus/<target>; the
# committed corpus in tests/fuzz/corpus/<target> is only read.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source_dir=${TESSAL_FUZZ_SOURCE_DIR:-$root}
build=${TESSAL_FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${TESSAL_FUZZ_SECONDS:-20}
corpus_root=$root/tests/fuzz/corpus

if ! command -v clang++ >/dev/null; then
  echo "fuzz-smoke: clang++ not found (scripts/setup.sh installs clang and libclang-rt-14-dev)" >&2
  exit 1
fi

instrument="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$source_dir" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$instrument" -DCMAKE_CXX_FLAGS="$instrument" \
  -DTESSAL_FUZZ=ON -DTESSAL_BUILD_TESTS=OFF -DTESSAL_BUILD_BENCHMARKS=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }

if (($# > 0)); then
  targets=("$@")
else
  mapfile -t targets < <(sed -n 's/^tessal_add_fuzzer(\([A-Za-z0-9_]*\).*/\1/p' "$source_dir/tests/fuzz/CMakeLists.txt")
fi
ninja -C "$build" "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=()
passed=()
for target in "${targets[@]}"; do
  corpus=$corpus_root/$target
  new_corpus=$build/new-corpus/$target
  artifacts=$build/artifacts/$target
  log=$build/$target.log
  mkdir -p "$corpus" "$new_corpus" "$artifacts"
  echo "fuzz-smoke: $target for ${seconds}s"
  status=0
  "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$new_corpus" "$corpus" >"$log" 2>&1 || status=$?
  if ((status != 0)) || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
    echo "fuzz-smoke: $target FAILED (exit $status); log: $log" >&2
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$log" >&2 || tail -20 "$log" >&2
    failed+=("$target")
  else
    grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/fuzz-smoke: $target /" || true
    passed+=("$target")
  fi
done

if [[ -n ${TESSAL_FUZZ_REPORT:-} ]]; then
  {
    printf '{"testsuites":[{"name":"fuzz","testsuite":['
    sep=""
    for target in "${passed[@]}"; do
      printf '%s{"name":"%s","status":"RUN","result":"COMPLETED"}' "$sep" "$target"
      sep=","
    done
    for target in "${failed[@]}"; do
      printf '%s{"name":"%s","status":"RUN","result":"COMPLETED","failures":[{"failure":"see %s"}]}' \
        "$sep" "$target" "$build/$target.log"
      sep=","
    done
    printf ']}]}\n'
  } >"$TESSAL_FUZZ_REPORT"
fi

if ((${#failed[@]} > 0)); then
  echo "fuzz-smoke: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz-smoke: ${#targets[@]} targets passed"
