#!/usr/bin/env bash
# Runs a program of the Windows build under Wine, in the Wine prefix of the
# slot that CTest gave the test (its RESOURCE_GROUPS ask for one "wine"
# slot). Every process of one prefix shares one wineserver, and with it the
# machine-wide named objects such as the presence event, so tests in
# different slots run side by side without seeing each other's, while the
# processes of one test (a holder and a prober, say) share one prefix.
#
# A slot's prefix is copied once from the booted template prefix
# (KOLVANE1_WINE_TEMPLATE), its system folder hard-linked: no test writes
# there, and it is most of the prefix's size. Run outside CTest's slots (one
# test by hand, the README's commands), it uses WINEPREFIX as it is.
#
#   wine-slot.sh PROGRAM ARGS...      runs PROGRAM under Wine
#   wine-slot.sh wineserver ARGS...   the slot's server: -k ends it, so that
#                                     the next program starts a fresh one
set -euo pipefail

slot=${CTEST_RESOURCE_GROUP_0_WINE:-}
if [ -n "$slot" ] && [ -n "${KOLVANE1_WINE_SLOTS:-}" ] && [ -n "${KOLVANE1_WINE_TEMPLATE:-}" ]; then
  id=${slot#id:}
  id=${id%%,*}
  prefix=$KOLVANE1_WINE_SLOTS/$id
  if [ ! -f "$prefix/.kolvane1-slot" ]; then
    mkdir -p "$KOLVANE1_WINE_SLOTS"
    (
      flock 9
      template=$KOLVANE1_WINE_TEMPLATE
      if [ ! -f "$template/system.reg" ]; then
        WINEPREFIX=$template wineboot -i >"$KOLVANE1_WINE_SLOTS/wineboot.log" 2>&1 9>&-
      fi
      # The registry reaches the disk when the template's server ends.
      WINEPREFIX=$template wineserver -w 9>&-
      if [ ! -f "$prefix/.kolvane1-slot" ]; then
        rm -rf "$prefix" "$prefix.new"
        mkdir -p "$prefix.new"
        tar -C "$template" --exclude=./drive_c/windows/system32 -cf - . | tar -C "$prefix.new" -xf -
        cp -al "$template/drive_c/windows/system32" "$prefix.new/drive_c/windows/"
        touch "$prefix.new/.kolvane1-slot"
        mv "$prefix.new" "$prefix"
      fi
    ) 9>"$KOLVANE1_WINE_SLOTS/.lock" </dev/null >&2
  fi
  export WINEPREFIX=$prefix
  if [ "${1:-}" = wineserver ]; then
    shift
    exec wineserver "$@"
  fi
  # One session per slot that outlives the pauses between its tests, started
  # here with no terminal or pipe of the test's: the session's own processes
  # (services, desktop) live as long as its server and keep whatever output
  # the first program of the session had, so a test reading a program's
  # output through a pipe would wait for the server's end. A server kept
  # alive also spares each test the session's start, and the "connection
  # reset" of a client that connects just as an idle server leaves. It ends
  # by itself once the slot has been idle for 30 seconds.
  (
    flock 8
    # The lock is the open file: the server and the session must not
    # inherit it, or it would be held for as long as they live.
    if wineserver -p30 </dev/null >/dev/null 2>&1 8>&-; then
      wine cmd /c exit </dev/null >/dev/null 2>&1 8>&- || true
    fi
  ) 8>"$prefix/.kolvane1-session"
fi
if [ "${1:-}" = wineserver ]; then
  shift
  exec wineserver "$@"
fi
exec wine "$@"
