#!/bin/sh
# Runs a Windows program under wine for CMake and CTest (the windows
# preset's emulator):
#   wine-run.sh WINE PROGRAM [ARG...]
# Now and then, on a busy machine, wine fails to start a program at all: the
# run ends at once with a failing status (1, where seen) and not a byte of
# output, where every program this project runs under wine writes
# something (a test program its header and results, a test list, an example
# its lines). Such a run is made once more. A program that fails again, or fails with any output,
# fails as it did. Each run made again is named on standard error and, when
# WINEPREFIX is set, in wine-retries.log beside the prefix, for .ci/run to
# report. The output is held back until the program ends, to be told empty.
set -u
wine=$1
shift
out=$(mktemp) && err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT
"$wine" "$@" >"$out" 2>"$err"
status=$?
if [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  note="wine-run: $* ended with status $status and no output; run once more"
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
