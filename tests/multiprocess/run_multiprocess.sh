#!/usr/bin/env bash
# Multi-process tests of the extension: several client processes (the probe,
# built as "ostracl") on one machine at once.
#
#   run_multiprocess.sh MODE PROBE HOLDER WORKDIR [EMULATOR]
#
# MODE: race     two processes start at the same moment: exactly one holds
#                the presence object and registers and surveys, the other
#                stays passive (several rounds)
#       held     another program holds the presence name: every client
#                process stays passive; once it lets go, the next one serves
#       log      several processes write many log lines at once: every line
#                whole and well formed, none interleaved, none lost
#       badlog   a process whose log cannot be opened loses its messages and
#                goes on, and the log mutex stays free for the others
#       holding  a process whose registration for 63 failed keeps the
#                presence object: the next client process stays passive
#       mutex    while another process owns the log mutex, a writer waits;
#                once it is released, the writer's lines follow
#       neighbour  (POSIX) another local user owns the shared runtime folder
#                and deletes every file in it while a client serves: the
#                next client process still stays passive. Needs root to act
#                as that user (nobody); otherwise it is skipped (exit 77).
# EMULATOR: the command that runs a program of the Windows build under Wine.
set -uo pipefail

mode=$1 probe=$2 holder=$3 work=$4 emulator=${5:-}
rm -rf "$work" && mkdir -p "$work"
export KOLVANE1_RUNTIME_DIR=$work/runtime
mkdir -p "$KOLVANE1_RUNTIME_DIR"

fail() { echo "FAIL: $*" >&2; exit 1; }

# A path as the probe sees it.
native_path() {
  if [ -n "$emulator" ]; then "$emulator" winepath -w "$1" 2>/dev/null; else printf '%s' "$1"; fi
}

run() {  # program args...
  if [ -n "$emulator" ]; then "$emulator" "$@"; else "$@"; fi
}

wait_files() {  # seconds file...
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  for f in "$@"; do
    while [ ! -e "$f" ]; do
      [ $SECONDS -lt $deadline ] || return 1
      sleep 0.02
    done
  done
}

wait_pids() {  # pid... ; fails when one exits non-zero
  local rc=0
  for pid in "$@"; do wait "$pid" || rc=1; done
  return $rc
}

race_round() {  # round
  local dir=$work/race$1
  mkdir -p "$dir/data1" "$dir/data2"
  local barrier=$dir/go release=$dir/release
  local pids=()
  for i in 1 2; do
    run "$probe" entry "$(native_path "$barrier")" "$(native_path "$dir/result$i")" \
      "$(native_path "$release")" "$(native_path "$dir/data$i")" &
    pids+=($!)
  done
  # Both processes are up and polling: open the barrier for both at once.
  sleep "${STARTUP_DELAY:-0.3}"
  : >"$barrier"
  wait_files 90 "$dir/result1" "$dir/result2" || { : >"$release"; fail "round $1: no result"; }
  : >"$release"
  wait_pids "${pids[@]}" || fail "round $1: a probe failed"
  local active="result=0 presence=1 registrations=3 surveys=1"
  local passive="result=0 presence=0 registrations=0 surveys=0"
  local r1 r2
  r1=$(tr -d '\r' <"$dir/result1") r2=$(tr -d '\r' <"$dir/result2")
  echo "round $1: [$r1] [$r2]"
  if ! { [ "$r1" = "$active" ] && [ "$r2" = "$passive" ]; } &&
     ! { [ "$r1" = "$passive" ] && [ "$r2" = "$active" ]; }; then
    fail "round $1: expected one active and one passive process"
  fi
}

check_log() {  # log-file tag:count...
  local log=$1; shift
  [ -s "$log" ] || fail "no log at $log"
  local lines
  lines=$(wc -l <"$log")
  if [ -n "$emulator" ]; then
    # Text mode on Windows: every line ends with CR LF.
    local bare
    bare=$(grep -c -v $'\r$' "$log")
    [ "$bare" -eq 0 ] || fail "$bare lines without CR LF"
  else
    ! grep -q $'\r' "$log" || fail "CR in a POSIX log"
  fi
  local clean=$work/log.clean
  tr -d '\r' <"$log" >"$clean"
  # One pass over the log: the stamp, two blanks, then either the start line
  # or "TAG line I FILLER" whose filler is TAG repeated to the length the
  # probe gives that tag (4070 + its character code % 8). A torn or mixed
  # line cannot pass for a whole one. Lines of one tag must come in order.
  local expected=""
  for want in "$@"; do expected="$expected ${want}"; done
  awk -v expected="$expected" '
    BEGIN {
      n = split(expected, tags, " ")
      for (i = 1; i <= n; i++) { split(tags[i], kv, ":"); want[kv[1]] = kv[2] + 0; next_[kv[1]] = 0 }
      for (c = 65; c <= 90; c++) code[sprintf("%c", c)] = c
    }
    {
      stamp = substr($0, 1, 15)
      if (stamp !~ /^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9] [0-9][0-9][0-9][0-9][0-9][0-9]$/ ||
          substr($0, 16, 2) != "  ") { bad++; if (bad <= 3) print "malformed: " substr($0, 1, 80); next }
      rest = substr($0, 18)
      if (rest == "Ostra is starting.") next
      if (!match(rest, /^[A-Z] line [0-9]+ /)) { bad++; if (bad <= 3) print "malformed: " substr($0, 1, 80); next }
      tag = substr(rest, 1, 1)
      split(substr(rest, 1, RLENGTH), words, " ")
      filler = substr(rest, RLENGTH + 1)
      other = filler
      gsub(tag, "", other)
      if (!(tag in want) || length(filler) != 4070 + code[tag] % 8 || other != "") {
        bad++; if (bad <= 3) print "torn or mixed: " substr($0, 1, 80); next
      }
      if (words[3] + 0 != next_[tag]) { disorder++; if (disorder <= 3) print "out of order: " tag " " words[3] }
      next_[tag]++
    }
    END {
      for (t in want) if (next_[t] != want[t]) { print "tag " t ": " next_[t] " whole lines, expected " want[t]; bad++ }
      exit (bad + disorder > 0) ? 1 : 0
    }' "$clean" || fail "the log is not made of whole, ordered lines"
  echo "log: $lines lines, all well formed"
}

case $mode in
  race)
    for round in $(seq 1 "${ROUNDS:-8}"); do race_round "$round"; done
    ;;
  held)
    "${emulator:-env}" "$holder" presence "$(native_path "$work/held")" "$(native_path "$work/let-go")" &
    holder_pid=$!
    wait_files 60 "$work/held" || fail "the holder did not take the name"
    mkdir -p "$work/data"
    : >"$work/go"
    pids=()
    for i in 1 2 3; do
      run "$probe" entry "$(native_path "$work/go")" "$(native_path "$work/result$i")" \
        "$(native_path "$work/release")" "$(native_path "$work/data")" &
      pids+=($!)
    done
    wait_files 90 "$work/result1" "$work/result2" "$work/result3" || { : >"$work/release"; : >"$work/let-go"; fail "no result"; }
    : >"$work/release"
    wait_pids "${pids[@]}" || fail "a probe failed"
    for i in 1 2 3; do
      r=$(tr -d '\r' <"$work/result$i")
      echo "held: [$r]"
      [ "$r" = "result=0 presence=0 registrations=0 surveys=0" ] || fail "process $i did not stay passive"
    done
    : >"$work/let-go"
    wait "$holder_pid" || fail "the holder failed"
    # The name is free again: the next client process serves.
    rm -f "$work/release"
    run "$probe" entry "$(native_path "$work/go")" "$(native_path "$work/result4")" \
      "$(native_path "$work/release")" "$(native_path "$work/data")" &
    pid=$!
    wait_files 60 "$work/result4" || { : >"$work/release"; fail "no result after release"; }
    : >"$work/release"
    wait "$pid" || fail "the last probe failed"
    r=$(tr -d '\r' <"$work/result4")
    echo "after release: [$r]"
    [ "$r" = "result=0 presence=1 registrations=3 surveys=1" ] || fail "the next process did not serve"
    ;;
  log)
    mkdir -p "$work/data"
    count=${LINES_PER_PROCESS:-400}
    tags=(A B C D E F)
    pids=()
    for tag in "${tags[@]}"; do
      run "$probe" log "$(native_path "$work/go")" "$(native_path "$work/done$tag")" \
        "$(native_path "$work/release")" "$(native_path "$work/data")" "$count" "$tag" &
      pids+=($!)
    done
    sleep "${STARTUP_DELAY:-0.3}"
    : >"$work/go"
    files=()
    for tag in "${tags[@]}"; do files+=("$work/done$tag"); done
    wait_files 120 "${files[@]}" || { : >"$work/release"; fail "the writers did not finish"; }
    : >"$work/release"
    wait_pids "${pids[@]}" || fail "a writer failed"
    specs=()
    for tag in "${tags[@]}"; do specs+=("$tag:$count"); done
    check_log "$work/data/kolvane1.log" "${specs[@]}"
    starts=$(grep -c 'Ostra is starting\.' "$work/data/kolvane1.log")
    [ "$starts" -eq "${#tags[@]}" ] || fail "$starts start lines, expected ${#tags[@]}"
    ;;
  badlog)
    mkdir -p "$work/good"
    # The first writer's data folder does not exist: its log cannot be opened.
    : >"$work/go"
    run "$probe" log "$(native_path "$work/go")" "$(native_path "$work/doneA")" \
      "$(native_path "$work/releaseA")" "$(native_path "$work/missing")" 300 A &
    a=$!
    wait_files 60 "$work/doneA" || { : >"$work/releaseA"; fail "the writer with no log did not go on"; }
    [ ! -e "$work/missing" ] || fail "the missing folder was created"
    # It is still alive; the mutex it used must be free for another process.
    run "$probe" log "$(native_path "$work/go")" "$(native_path "$work/doneB")" \
      "$(native_path "$work/releaseB")" "$(native_path "$work/good")" 50 B &
    b=$!
    wait_files 60 "$work/doneB" || { : >"$work/releaseA"; : >"$work/releaseB"; fail "the log mutex was left held"; }
    : >"$work/releaseA"; : >"$work/releaseB"
    wait_pids "$a" "$b" || fail "a writer failed"
    check_log "$work/good/kolvane1.log" B:50
    ;;
  holding)
    mkdir -p "$work/data"
    : >"$work/go"
    run "$probe" entry "$(native_path "$work/go")" "$(native_path "$work/result1")" \
      "$(native_path "$work/release")" "$(native_path "$work/data")" 546 &
    first=$!
    wait_files 60 "$work/result1" || { : >"$work/release"; fail "no result from the first process"; }
    run "$probe" entry "$(native_path "$work/go")" "$(native_path "$work/result2")" \
      "$(native_path "$work/release")" "$(native_path "$work/data")" &
    second=$!
    wait_files 60 "$work/result2" || { : >"$work/release"; fail "no result from the second process"; }
    : >"$work/release"
    wait_pids "$first" "$second" || fail "a probe failed"
    r1=$(tr -d '\r' <"$work/result1") r2=$(tr -d '\r' <"$work/result2")
    echo "holding: [$r1] [$r2]"
    [ "$r1" = "result=546 presence=1 registrations=0 surveys=0" ] || fail "the first process did not keep the presence object"
    [ "$r2" = "result=0 presence=0 registrations=0 surveys=0" ] || fail "the second process did not stay passive"
    ;;
  mutex)
    mkdir -p "$work/data"
    "${emulator:-env}" "$holder" mutex "$(native_path "$work/held")" "$(native_path "$work/let-go")" &
    holder_pid=$!
    wait_files 60 "$work/held" || fail "the holder did not take the mutex"
    : >"$work/go"
    run "$probe" log "$(native_path "$work/go")" "$(native_path "$work/done")" \
      "$(native_path "$work/release")" "$(native_path "$work/data")" 20 C &
    pid=$!
    # The writer must still be waiting after a generous while.
    sleep 2
    if [ -e "$work/done" ]; then : >"$work/let-go"; : >"$work/release"; fail "the writer did not wait for the mutex"; fi
    [ ! -s "$work/data/kolvane1.log" ] || { : >"$work/let-go"; : >"$work/release"; fail "a line was written while the mutex was held"; }
    : >"$work/let-go"
    wait_files 60 "$work/done" || { : >"$work/release"; fail "the writer did not go on after the release"; }
    : >"$work/release"
    wait_pids "$pid" "$holder_pid" || fail "a process failed"
    check_log "$work/data/kolvane1.log" C:20
    ;;
  neighbour)
    if [ "$(id -u)" -ne 0 ]; then
      echo "SKIP: neighbour: acting as a second local user needs root; this runs as $(id -un)"
      exit 77
    fi
    if ! id nobody >/dev/null 2>&1 || ! command -v setpriv >/dev/null; then
      echo "SKIP: neighbour: no user nobody, or no setpriv to become it"
      exit 77
    fi
    as_neighbour() { setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$@"; }
    # The neighbour's folder, as a shared runtime folder is: his, sticky and
    # open to all; under /tmp, so that he can reach it.
    shared=$(mktemp -d /tmp/kolvane1-neighbour.XXXXXX) || fail "no folder for the neighbour"
    trap 'rm -rf "$shared"' EXIT
    chown nobody "$shared" && chmod 1777 "$shared" || fail "cannot give the folder to nobody"
    export KOLVANE1_RUNTIME_DIR=$shared
    mkdir -p "$work/data1" "$work/data2"
    : >"$work/go"
    run "$probe" entry "$(native_path "$work/go")" "$(native_path "$work/result1")" \
      "$(native_path "$work/release1")" "$(native_path "$work/data1")" &
    first=$!
    wait_files 60 "$work/result1" || { : >"$work/release1"; fail "no result from the first process"; }
    r1=$(tr -d '\r' <"$work/result1")
    [ "$r1" = "result=0 presence=1 registrations=3 surveys=1" ] || { : >"$work/release1"; fail "the first process did not serve: [$r1]"; }
    [ -n "$(ls -A "$shared")" ] || { : >"$work/release1"; fail "the client left nothing in the runtime folder to delete"; }
    echo "before: $(ls -A "$shared" | tr '\n' ' ')"
    as_neighbour find "$shared" -mindepth 1 -delete
    [ -z "$(ls -A "$shared")" ] || { : >"$work/release1"; fail "the neighbour could not empty his folder"; }
    run "$probe" entry "$(native_path "$work/go")" "$(native_path "$work/result2")" \
      "$(native_path "$work/release2")" "$(native_path "$work/data2")" &
    second=$!
    wait_files 60 "$work/result2" || { : >"$work/release1"; : >"$work/release2"; fail "no result from the second process"; }
    : >"$work/release1"; : >"$work/release2"
    wait_pids "$first" "$second" || fail "a probe failed"
    r2=$(tr -d '\r' <"$work/result2")
    echo "neighbour: [$r1] [$r2]"
    [ "$r2" = "result=0 presence=0 registrations=0 surveys=0" ] || fail "a second client serves beside the first"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
echo "PASS: $mode"
