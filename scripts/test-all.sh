#!/usr/bin/env bash
# Every test: the native suite three times (plain, ASan+UBSan with the fuzz
# targets run for a short while, TSan) and the Windows suite under Wine.
#
# The builds run one after another, each on every core; each suite's tests
# start as soon as its build is done and run beside the next build, since
# most tests wait (on processes, kills, Wine) far more than they compute.
# Each suite's output goes to build/test-PRESET.log; a failing suite's
# failures are shown at the end.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
# The Windows suite's kill loops and Wine start-ups wait far more than they
# compute (a kill loop's waits take up to a second each under Wine), so that
# suite runs more tests side by side than there are cores: three to a core,
# at most eight beyond the cores, each in a Wine prefix of its own (one
# slot each). On two cores that is six, which keeps the old route's kill
# loops, some 50 s each, from queueing behind one another.
WINE_JOBS=${WINE_JOBS:-$((JOBS * 3 < JOBS + 8 ? JOBS * 3 : JOBS + 8))}
# The fuzz targets under ASan fuzz two seconds per core each (at most 30):
# the same few seconds of the whole machine on any size of it, so that a
# small machine is not held up by them. Each first replays its whole corpus,
# whatever the time.
FUZZ_SECONDS=${FUZZ_SECONDS:-$((JOBS * 2 < 30 ? JOBS * 2 : 30))}
# The native suites run two tests beyond the cores: some of their tests wait
# (on a held lock, a process, a kill), and a suite left to run alone at the
# end would otherwise leave a core idle behind each of them.
TEST_JOBS=${TEST_JOBS:-$((JOBS + 2))}

# Any sanitizer report ends the process with a failure status, and the log
# scan below catches a report whose process chose to exit 0 all the same.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:halt_on_error=1:detect_leaks=1:exitcode=86}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:exitcode=86}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:exitcode=86:second_deadlock_stack=1}

mkdir -p build
pids=()
presets=()

build() {  # preset [configure option...]
  local preset=$1
  shift
  echo "== $preset: configure and build"
  if ! { cmake --preset "$preset" "$@" >/dev/null && cmake --build "build/$preset" -j"$JOBS"; } >"build/build-$preset.log" 2>&1; then
    tail -n 40 "build/build-$preset.log"
    echo "== $preset: BUILD FAILED (log: build/build-$preset.log)"
    echo "$preset (build)" >"build/test-$preset.result"
    return 1
  fi
}

test_suite() {  # preset jobs: runs in the background, leaves its verdict in a file
  local preset=$1 jobs=$2 log=build/test-$1.log rc=0
  ctest --preset "$preset" -j"$jobs" --timeout 600 >"$log" 2>&1 || rc=1
  if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|WARNING: ThreadSanitizer' "$log"; then
    echo "   sanitizer report found in the test output" >>"$log"
    rc=1
  fi
  local verdict
  verdict=$(grep -E 'tests passed|tests failed' "$log" | tail -n1)
  echo "== $preset: ${verdict:-no result} ($(grep -E '^Total Test time' "$log" | sed 's/.*= *//'))"
  if [ $rc -eq 0 ]; then echo ok >"build/test-$preset.result"; else echo "$preset" >"build/test-$preset.result"; fi
}

suite() {  # preset [jobs [configure option...]]
  local preset=$1 jobs=${2:-$JOBS}
  shift $(($# < 2 ? $# : 2))
  rm -f "build/test-$preset.result"
  presets+=("$preset")
  build "$preset" "$@" || return
  echo "== $preset: testing in the background, $jobs at a time (log: build/test-$preset.log)"
  test_suite "$preset" "$jobs" &
  pids+=($!)
}

# Windows: a throwaway template Wine prefix under the build folder, from
# which each parallel test slot copies a prefix of its own.
wine_template() {
  export WINEDEBUG=-all
  export WINEPREFIX=$PWD/build/win32/wineprefix
  mkdir -p build/win32
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== win32: creating the Wine prefix $WINEPREFIX"
    # The registry is whole on disk once the prefix's server has ended.
    { wineboot -i && wineserver -w; } >build/wineboot.log 2>&1 || { cat build/wineboot.log; return 1; }
  fi
}

suite native "$TEST_JOBS"
if wine_template; then
  # The differential test compares with the native build's program, built above.
  suite win32 "$WINE_JOBS" -DKOLVANE1_WINE_SLOTS="$WINE_JOBS"
else
  presets+=(win32)
  echo "win32 (wine prefix)" >build/test-win32.result
fi
suite native-asan "$TEST_JOBS" -DKOLVANE1_FUZZ_SECONDS="$FUZZ_SECONDS"
suite native-tsan "$TEST_JOBS"
for pid in "${pids[@]}"; do wait "$pid"; done
# The slots' Wine servers would end by themselves once idle; end them now.
for prefix in build/win32/wineprefix build/win32/wine-slots/*/; do
  [ -d "$prefix" ] && WINEPREFIX=$PWD/$prefix wineserver -k >/dev/null 2>&1
done

echo
echo "== summary"
failed=()
for preset in "${presets[@]}"; do
  verdict=$(cat "build/test-$preset.result" 2>/dev/null || echo "$preset (no result)")
  log=build/test-$preset.log
  line=$(grep -E 'tests passed|tests failed' "$log" 2>/dev/null | tail -n1)
  echo "   $preset: ${line:-no tests run}"
  if [ "$verdict" != ok ]; then
    failed+=("$verdict")
    if [ -f "$log" ]; then
      echo "-- $preset: failures (whole output in $log)"
      grep -E -A40 '\*\*\*(Failed|Timeout|Exception)|Not Run' "$log" | head -n 400
      sed -n '/The following tests FAILED/,$p' "$log"
      grep -E 'sanitizer report found' "$log"
    fi
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all suites passed"
