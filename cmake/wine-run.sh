#!/bin/sh
# Runs a Windows program under wine for CMake and CTest (the windows
# preset's emulator):
#   wine-run.sh WINE PROGRAM [ARG...]
# Now and then, on a busy machine, wine fails to run a program at all: its
# client loses the wine server (it writes "wine client error:..." on
# standard error, such as "wine client error:0: recvmsg: Connection reset
# by peer", and the program dies), or the run ends at once with a failing
# status and not a byte of output, where every program this project runs
# under wine writes something (a test program its header and results, a
# test list, an example its lines). Such a run is made once more, the
# program's output from the failed run dropped. A program that wine ran, and
# that failed, fails as it did: a failing test is never run again. Each
# run made again is named on standard error and, when WINEPREFIX is set, in
# wine-retries.log beside the prefix, for .ci/run to report. The output is
# held back until the program ends, to be told empty or wine's own.
set -u
wine=$1
shift
out=$(mktemp) && err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT
"$wine" "$@" >"$out" 2>"$err"
status=$?
why=
if [ "$status" -ne 0 ]; then
  if grep -q '^wine client error:' "$err"; then
    why="wine lost its server ($(grep -m 1 '^wine client error:' "$err"))"
  elif [ ! -s "$out" ] && [ ! -s "$err" ]; then
    why="no output"
  fi
fi
if [ -n "$why" ]; then
  note="wine-run: $* ended with status $status, $why; run once more"
  echo "$note" >&2
  if [ -n "${WINEPREFIX:-}" ]; then
    echo "$note" >>"$WINEPREFIX/../wine-retries.log" 2>/dev/null || true
  fi
  "$wine" "$@" >"$out" 2>"$err"
  status=$?
fi
cat "$out"
cat "$err" >&2
exit "$status"
