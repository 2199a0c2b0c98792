#!/bin/sh
# Tests cmake/wine-run.sh with a stand-in for wine that fails as wine does
# (its client loses the server; a run that ends with no output) or as a
# program does (a failing test), and counts its runs:
#   wine_run_test.sh WORK_DIR
set -u
work=$1
script=$(cd "$(dirname "$0")/../../cmake" && pwd)/wine-run.sh
rm -rf "$work"
mkdir -p "$work"
# The stand-in plays one scripted run per call: the first call plays the
# first word of $PLAN, the next the second, and so on.
cat >"$work/wine" <<'STANDIN'
#!/bin/sh
count=$(($(cat "$WORK/runs" 2>/dev/null || echo 0) + 1))
echo "$count" >"$WORK/runs"
# shellcheck disable=SC2086 # the plan splits into words
set -- $(echo "$PLAN" | tr , " ")
shift $((count - 1))
case "${1:-pass}" in
pass) echo "[  PASSED  ] 1 test." ;;
fail) echo "[  FAILED  ] 1 test."; exit 1 ;;
silent) exit 1 ;;
client) echo "[ RUN      ] A.B"; echo "wine client error:0: recvmsg: Connection reset by peer" >&2; exit 1 ;;
esac
STANDIN
chmod +x "$work/wine"
status=0
# plan, expected status, expected runs, what it is
while read -r plan want_status want_runs what; do
  rm -f "$work/runs"
  out=$(WORK=$work PLAN=$plan WINEPREFIX= sh "$script" "$work/wine" program.exe 2>&1)
  got_status=$?
  got_runs=$(cat "$work/runs")
  if [ "$got_status" != "$want_status" ] || [ "$got_runs" != "$want_runs" ]; then
    echo "FAILED: $what: status $got_status after $got_runs runs, wanted $want_status after $want_runs"
    echo "$out"
    status=1
  else
    echo "ok: $what"
  fi
done <<'CASES'
pass 0 1 a program that passes runs once
fail 1 1 a failing test is not run again
client,pass 0 2 a run whose wine client lost the server is made again
silent,pass 0 2 a run that ended with no output is made again
client,client 1 2 a second failure of wine fails
client,fail 1 2 a test that fails on the run made again fails
CASES
exit $status
