#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux tree under ctest, then the
# Windows tree cross-built with mingw-w64 and run under wine. Ends with one line
# "N passed, N failed" for all runners together; exits non-zero if any failed.
#
# TESSAL_TEST_WINDOWS=0 skips the Windows leg, TESSAL_TEST_LINUX=0 the Linux one,
# TESSAL_TEST_FUZZ=0 the fuzz smoke run, TESSAL_TEST_PAGE=0 the page's tests,
# TESSAL_TEST_E2E=0 the browser tests, TESSAL_TEST_TSAN=0 the ThreadSanitizer leg
# (quicker local loops).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
windows=${TESSAL_TEST_WINDOWS:-1}
linux=${TESSAL_TEST_LINUX:-1}
fuzz=${TESSAL_TEST_FUZZ:-1}
page=${TESSAL_TEST_PAGE:-1}
e2e=${TESSAL_TEST_E2E:-1}
tsan=${TESSAL_TEST_TSAN:-1}
./scripts/setup.sh || exit 1

reports="$root/build/reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0

# One style for the whole tree: a formatting difference fails the run.
mkdir -p "$reports/format"
if ./scripts/check-format.sh; then format_failure=""; else format_failure=',"failures":[{"failure":"clang-format"}]'; status=1; fi
printf '{"testsuites":[{"name":"format","testsuite":[{"name":"clang-format","status":"RUN","result":"COMPLETED"%s}]}]}\n' \
  "$format_failure" >"$reports/format/check_format.json"

# The layers of src/: the include graph by layer, failing on an edge that runs
# back up (the build enforces the same order through each layer's library).
mkdir -p "$reports/layers"
if python3 tools/layers.py; then layers_failure=""; else layers_failure=',"failures":[{"failure":"layers"}]'; status=1; fi
printf '{"testsuites":[{"name":"layers","testsuite":[{"name":"layer-graph","status":"RUN","result":"COMPLETED"%s}]}]}\n' \
  "$layers_failure" >"$reports/layers/layers.json"

# Compiler cache: a later run on the same machine (even from another clone,
# thanks to the base directory) recompiles only what changed.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

stamp() { date +%s; }
started=$(stamp)

cleanup() {
  if [[ -n ${engine_job:-} ]]; then kill -- "-$engine_job" 2>/dev/null || true; fi
  if [[ -n ${curl_job:-} ]]; then kill -- "-$curl_job" 2>/dev/null || true; fi
  if [[ -n ${cares_job:-} ]]; then kill -- "-$cares_job" 2>/dev/null || true; fi
  if [[ -n ${idn2_job:-} ]]; then kill -- "-$idn2_job" 2>/dev/null || true; fi
  if [[ -n ${WINEPREFIX:-} ]]; then wineserver -k </dev/null >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

# The real engine and tunnel helper (cached; about a minute when cold with warm
# Go and cargo caches) are built in a session of their own while the page
# builds; the Linux tree then runs the tests labelled real_engine with them.
# Without Go or cargo they are left out (the build's log says why).
engine_job=""
if [[ $linux == 1 || $windows == 1 ]]; then
  mkdir -p build
  engine_parts=""
  [[ $linux == 1 ]] && engine_parts="linux tun2proxy"
  [[ $windows == 1 ]] && engine_parts="$engine_parts windows"
  TESSAL_ENGINE_PARTS=$engine_parts setsid ./scripts/build-engine.sh >build/engine.log 2>&1 </dev/null &
  engine_job=$!
fi
# Waits for the engine build; prints its log once.
await_engine() {
  if [[ -n $engine_job ]]; then
    if ! wait "$engine_job"; then
      if command -v go >/dev/null && command -v cargo >/dev/null; then
        # With both toolchains present a failed build is a fault, not a gap.
        echo "== The real engine build failed"
        mkdir -p "$reports/engine"
        printf '{"testsuites":[{"name":"engine","testsuite":[{"name":"build-engine","status":"RUN","result":"COMPLETED","failures":[{"failure":"build-engine"}]}]}]}\n' \
          >"$reports/engine/build_engine.json"
        status=1
      else
        echo "== The real engine build did not finish (no go or cargo here); its tests are left out"
      fi
    fi
    engine_job=""
    cat build/engine.log
  fi
}

# The page is built first: the Linux and Windows trees embed its build output
# (ui/dist) in the program, so the hosts and the browser tests serve the real page.
page_built=0
if [[ $page == 1 ]]; then
  started=$(stamp)
  echo "== Page build"
  mkdir -p "$reports/page" "$reports/page-browser"
  # A step that fails without a report of its own counts as one failed case.
  page_failed() {
    printf '{"testsuites":[{"name":"page","testsuite":[{"name":"%s","status":"RUN","result":"COMPLETED","failures":[{"failure":"%s"}]}]}]}\n' \
      "$1" "$1" >"$reports/page/$1.json"
    status=1
  }
  export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
  if ! npm --prefix ui ci --no-audit --no-fund --loglevel=error; then
    page_failed npm-ci
  elif ! npm --prefix ui run build --silent; then
    page_failed page-build
  else
    page_built=1
  fi
  echo "== Page build: $(($(stamp) - started)) s"
fi

# The Windows tree's libcurl, c-ares and libidn2 (cached; minutes when cold,
# mostly one busy core in curl's configure) are made in sessions of their own
# while the Linux tree builds.
curl_job=""
cares_job=""
idn2_job=""
if [[ $windows == 1 ]]; then
  mkdir -p build
  setsid ./scripts/build-curl-mingw.sh >build/curl-mingw.path 2>build/curl-mingw.log </dev/null &
  curl_job=$!
  setsid ./scripts/build-cares-mingw.sh >build/cares-mingw.path 2>build/cares-mingw.log </dev/null &
  cares_job=$!
  setsid ./scripts/build-idn2-mingw.sh >build/idn2-mingw.path 2>build/idn2-mingw.log </dev/null &
  idn2_job=$!
fi

if [[ $linux == 1 ]]; then
  echo "== Linux tree"
  await_engine
  real_engine=()
  for part in sing-box:TESSAL_REAL_SINGBOX tun2proxy-bin:TESSAL_REAL_TUN2PROXY; do
    file="$root/build/engine/linux/${part%%:*}"
    if [[ -x $file ]]; then real_engine+=("-D${part#*:}=$file"); else real_engine+=("-D${part#*:}="); fi
  done
  cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSAL_WARNINGS_AS_ERRORS=ON \
    "${real_engine[@]}" "${launcher[@]}" >/dev/null || exit 1
  cmake --build build/linux || exit 1
  # A virtual display for the GTK host's test (it skips without one).
  display=()
  if command -v xvfb-run >/dev/null; then display=(xvfb-run -a -s "-screen 0 1280x800x24"); fi
  GTEST_OUTPUT="json:$reports/linux/" "${display[@]}" ctest --test-dir build/linux --output-on-failure -j "$jobs" \
    --output-junit "$reports/linux/ctest-junit.xml" \
    || status=1
  # The optimised program, as run.sh builds it, compiled with warnings as
  # errors: GCC warns at -O2 about what the debug tree never sees.
  echo "== Linux optimised build"
  mkdir -p "$reports/linux-release"
  release_failure=""
  if ! cmake -S . -B build/linux-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAL_WARNINGS_AS_ERRORS=ON \
    -DTESSAL_BUILD_BENCHMARKS=OFF "${launcher[@]}" >/dev/null || ! cmake --build build/linux-release --target tessal; then
    release_failure=',"failures":[{"failure":"release-build"}]'
    status=1
  fi
  printf '{"testsuites":[{"name":"linux-release","testsuite":[{"name":"release-build","status":"RUN","result":"COMPLETED"%s}]}]}\n' \
    "$release_failure" >"$reports/linux-release/release_build.json"
  echo "== Linux tree: $(($(stamp) - started)) s"
fi

# The suites where threads meet (the connection flows, the engine, the tunnel
# helper's runner, the processes, the runtime) once more under ThreadSanitizer,
# in build/tsan; scripts/sanitize.sh runs the whole ctest with either sanitizer.
if [[ $linux == 1 && $tsan == 1 ]]; then
  started=$(stamp)
  echo "== Linux ThreadSanitizer leg"
  tsan_suites=(connection_flow_tests sidecar_tests sidecar_commands_tests tun2proxy_tests
    core_process_tests process_tests runtime_tests)
  tsan_pattern="^($(IFS='|'; echo "${tsan_suites[*]}"))\$"
  TESSAL_SANITIZE_TARGETS="${tsan_suites[*]}" TESSAL_SANITIZE_REPORTS="$reports/linux-tsan" \
    ./scripts/sanitize.sh thread -R "$tsan_pattern" || status=1
  echo "== Linux ThreadSanitizer leg: $(($(stamp) - started)) s"
fi

# The browser tests: Debian's chromium against the loopback test host of the
# Linux tree (playwright-core never downloads a browser).
if [[ $linux == 1 && $e2e == 1 ]]; then
  started=$(stamp)
  echo "== Browser tests"
  mkdir -p "$reports/e2e"
  (
    cd tests/e2e &&
      PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error &&
      TESSAL_E2E_JUNIT="$reports/e2e/e2e-junit.xml" TESSAL_E2E_SCREENSHOTS="$reports/e2e" \
        TESSAL_TEST_HOST="$root/build/linux/src/testing/test_host/tessal_test_host" npm test
  ) || status=1
  echo "== Browser tests: $(($(stamp) - started)) s"
fi

if [[ $windows == 1 ]]; then
  started=$(stamp)
  echo "== Windows tree"
  await_engine
  # Waits for a background library build; library_root is the folder it printed.
  await_library() {
    local job=$1 name=$2 job_status=0
    wait "$job" || job_status=$?
    cat "build/$name-mingw.log"
    ((job_status == 0)) || exit 1
    library_root=$(cat "build/$name-mingw.path")
  }
  await_library "$curl_job" curl
  curl_job="" curl_root=$library_root
  await_library "$cares_job" cares
  cares_job="" cares_root=$library_root
  await_library "$idn2_job" idn2
  idn2_job="" idn2_root=$library_root
  brotli_root=$(./scripts/fetch-brotli-source.sh) || exit 1
  simdjson_root=$(./scripts/fetch-simdjson-source.sh) || exit 1
  windows_engine="$root/build/engine/windows/sing-box.exe"
  [[ -f $windows_engine ]] || windows_engine=""
  # Optimised at -O1: about a third quicker to compile than -O2/-O3, and the
  # assertions stay on.
  cmake -S . -B build/windows -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-O1 -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
    -DTESSAL_BUILD_BENCHMARKS=OFF -DTESSAL_WARNINGS_AS_ERRORS=ON \
    -DTESSAL_CURL_MINGW_ROOT="$curl_root" -DTESSAL_CARES_MINGW_ROOT="$cares_root" \
    -DTESSAL_IDN2_MINGW_ROOT="$idn2_root" \
    -DTESSAL_BROTLI_SOURCE_DIR="$brotli_root" -DTESSAL_SIMDJSON_SOURCE_DIR="$simdjson_root" \
    -DTESSAL_REAL_SINGBOX="$windows_engine" \
    "${launcher[@]}" >/dev/null || exit 1
  cmake --build build/windows || exit 1

  # A fresh wine prefix per run. wine's background services would inherit the
  # test's standard handles and keep ctest waiting, so they are started first
  # with all three on /dev/null; cleanup stops the server on exit.
  export WINEPREFIX="$root/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # A server still running for the old prefix would outlive its deletion.
  if [[ -d $WINEPREFIX ]]; then wineserver -k </dev/null >/dev/null 2>&1 || true; fi
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  timeout 300 wine wineboot --init </dev/null >/dev/null 2>&1 || { echo "wineboot failed"; exit 1; }
  # The temp and application-data folders hold letters outside ASCII, inside
  # the ANSI code page and outside it, as a profile named after its user does:
  # wine reads TEMP, TMP and APPDATA from the prefix's registry (not from this
  # environment), and the shell's AppData folder from User Shell Folders.
  ./scripts/wine-unicode-folders.sh || { echo "wine folders failed"; exit 1; }
  # GoogleTest takes a path without a drive letter as relative: give it the
  # Windows name of the reports folder (on wine's Z: drive, which maps "/").
  mkdir -p "$reports/windows"
  windows_reports=$(winepath -w "$reports/windows/" 2>/dev/null) || windows_reports="Z:$reports/windows/"
  GTEST_OUTPUT="json:$windows_reports" ctest --test-dir build/windows --output-on-failure -j "$jobs" \
    -LE 'windowed|real_engine' --output-junit "$reports/windows/ctest-junit.xml" \
    </dev/null || status=1

  # The real engine's tests (label "real_engine") hand it documents that name
  # outside addresses, so they run in a network namespace of their own holding
  # only a loopback device. wine's server and its services start inside it
  # too: wine's network tables come from its services, and the engine's
  # default-interface monitor, seeing the outer namespace's default route,
  # would call InitializeIpInterfaceEntry, which wine 8's iphlpapi.dll lacks,
  # and stop. That needs root here: wine refuses a server of another user.
  if [[ -n $windows_engine ]]; then
    if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
      mkdir -p "$reports/windows-real"
      real_reports=$(winepath -w "$reports/windows-real/" 2>/dev/null) || real_reports="Z:$reports/windows-real/"
      wineserver -k </dev/null >/dev/null 2>&1 || true
      GTEST_OUTPUT="json:$real_reports" TESSAL_REAL_ENGINE_ISOLATED=1 unshare --net -- sh -c '
        ip link set lo up || exit 1
        wineserver -p </dev/null >/dev/null 2>&1
        wine wineboot </dev/null >/dev/null 2>&1
        ctest --test-dir build/windows --output-on-failure -L real_engine --output-junit "$0" </dev/null
        code=$?
        wineserver -k </dev/null >/dev/null 2>&1
        exit $code' "$reports/windows-real/ctest-junit.xml" </dev/null || status=1
    else
      echo "== The Windows tree's real_engine tests need root for a network namespace; left out"
    fi
  fi

  # The tests that open windows and tray icons (label "windowed") run on a
  # virtual display with a wine server of their own: explorer.exe, which draws
  # wine's desktop and notification area, starts inside the display and is
  # stopped with it, or it would outlive Xvfb and break the next run. Without
  # xvfb-run they skip.
  mkdir -p "$reports/windows-windowed"
  windowed_reports=$(winepath -w "$reports/windows-windowed/" 2>/dev/null) ||
    windowed_reports="Z:$reports/windows-windowed/"
  display=()
  if command -v xvfb-run >/dev/null; then display=(xvfb-run -a -s "-screen 0 1280x800x24"); fi
  wineserver -k </dev/null >/dev/null 2>&1 || true
  GTEST_OUTPUT="json:$windowed_reports" "${display[@]}" bash -c '
    wineserver -p </dev/null >/dev/null 2>&1
    wine wineboot </dev/null >/dev/null 2>&1
    ctest --test-dir build/windows --output-on-failure -L windowed --output-junit "$1" </dev/null
    code=$?
    wineserver -k </dev/null >/dev/null 2>&1
    exit $code' windowed "$reports/windows-windowed/ctest-junit.xml" || status=1
  echo "== Windows tree: $(($(stamp) - started)) s"
fi

if [[ $fuzz == 1 ]]; then
  started=$(stamp)
  echo "== Fuzz smoke"
  mkdir -p "$reports/fuzz"
  TESSAL_FUZZ_SECONDS=${TESSAL_FUZZ_SECONDS:-15} \
    TESSAL_FUZZ_REPORT="$reports/fuzz/fuzz_smoke.json" ./scripts/fuzz-smoke.sh || status=1
  echo "== Fuzz smoke: $(($(stamp) - started)) s"
fi

if [[ $page_built == 1 ]]; then
  started=$(stamp)
  echo "== Page tests"
  unit_report="$reports/page/vitest.json"
  browser_report="$reports/page-browser/playwright.json"
  (cd ui && npx vitest run --reporter=dot --reporter=json --outputFile.json="$unit_report") || status=1
  [[ -s $unit_report ]] || page_failed vitest
  # The rules of hooks over every script of the page: one case, failed by any finding.
  if (cd ui && npx eslint --max-warnings=0 .); then
    printf '{"testsuites":[{"name":"page","testsuite":[{"name":"eslint","status":"RUN","result":"COMPLETED"}]}]}\n' \
      >"$reports/page/eslint.json"
  else
    page_failed eslint
  fi
  (cd ui && TESSAL_PLAYWRIGHT_REPORT="$browser_report" npx playwright test) || status=1
  [[ -s $browser_report ]] || page_failed playwright
  echo "== Page tests: $(($(stamp) - started)) s"
fi

python3 tools/test_summary.py "$reports" || status=1
exit $status
