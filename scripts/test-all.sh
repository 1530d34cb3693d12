#!/usr/bin/env bash
# Every test: the native suite three times (plain, ASan+UBSan with the fuzz
# targets run for a short while, TSan) and the Windows suite under Wine.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}

# Any sanitizer report ends the process with a failure status, and the log
# scan below catches a report whose process chose to exit 0 all the same.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:halt_on_error=1:detect_leaks=1:exitcode=86}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:exitcode=86}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:exitcode=86:second_deadlock_stack=1}

failed=()
summary=()

run_suite() {  # preset
  local preset=$1 log=build/test-$1.log
  mkdir -p build
  echo "== $preset: configure and build"
  if ! { cmake --preset "$preset" >/dev/null && cmake --build "build/$preset" -j"$JOBS"; } >"build/build-$preset.log" 2>&1; then
    tail -n 40 "build/build-$preset.log"
    echo "== $preset: BUILD FAILED (log: build/build-$preset.log)"
    failed+=("$preset (build)")
    return
  fi
  echo "== $preset: test"
  local rc=0
  ctest --preset "$preset" -j"$JOBS" --timeout 600 2>&1 | tee "$log" || rc=$?
  [ "${PIPESTATUS[0]}" -eq 0 ] || rc=1
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|WARNING: ThreadSanitizer' "$log"; then
    echo "== $preset: sanitizer report found in the test output"
    rc=1
  fi
  summary+=("$preset: $(grep -E 'tests passed|tests failed' "$log" | tail -n1)")
  [ $rc -eq 0 ] || failed+=("$preset")
}

run_suite native
run_suite native-asan
run_suite native-tsan

# Windows: a throwaway Wine prefix under the build folder.
export WINEDEBUG=-all
export WINEPREFIX=$PWD/build/win32/wineprefix
mkdir -p build/win32
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== win32: creating the Wine prefix $WINEPREFIX"
  wineboot -i >build/wineboot.log 2>&1 || { cat build/wineboot.log; failed+=("win32 (wine prefix)"); }
fi
run_suite win32
wineserver -k >/dev/null 2>&1 || true

echo
echo "== summary"
for line in "${summary[@]}"; do echo "   $line"; done
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all suites passed"
