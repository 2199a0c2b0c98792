#!/bin/sh
# Runs a Windows test program under wine as uid and gid 65534 when the
# suite runs as root, for the tests of refused rights: wine keeps the
# read-only attribute as the file's Unix mode bits, which root may ignore.
#   as_another_user.sh PROGRAM [ARG...]
# That user may be unable to reach the build tree (a clone in root's home
# directory, say), so the program, and the DLLs beside it, are staged in a
# fresh directory below TMPDIR (/tmp) that belongs to that user, with the
# emulator script, a wine prefix and a wine server of that user's own; all
# of it is gone afterwards. When the user cannot reach even that directory
# or run wine, the test is skipped (status 77) with a message saying why.
# Run as anyone else, the program simply runs.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../cmake/wine-run.sh
if [ "$(id -u)" != 0 ]; then
  exec sh "$wine_run" wine "$@"
fi
program=$1
shift
skip() {
  echo "SKIP: $*; the read-only attribute is not checked as another user"
  exit 77
}
command -v setpriv >/dev/null 2>&1 || skip "setpriv (util-linux) is missing"
work=$(mktemp -d "${TMPDIR:-/tmp}/keyrow-as-another-user.XXXXXX")
cleanup() {
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/program" "$work/prefix" "$work/home"
cp "$program" "$work/program/"
for dll in "$(dirname "$program")"/*.dll; do
  [ -e "$dll" ] && cp "$dll" "$work/program/"
done
cp "$wine_run" "$work/wine-run.sh"
chown -R 65534:65534 "$work"
chmod 700 "$work"
as_user() {
  (cd "$work/program" && setpriv --reuid=65534 --regid=65534 --clear-groups \
    env HOME="$work/home" WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$@")
}
as_user test -r "$work/program/$(basename "$program")" \
  || skip "uid 65534 cannot reach $work (a directory above it is closed to that user)"
as_user sh -c 'command -v wine >/dev/null' || skip "uid 65534 finds no wine"
# Started with its output sent away, like the suite's own server.
as_user wineserver -p >/dev/null 2>&1 </dev/null
as_user wine wineboot -i >/dev/null 2>&1 </dev/null || true
status=0
as_user sh "$work/wine-run.sh" wine "$work/program/$(basename "$program")" "$@" || status=$?
as_user wineserver -k >/dev/null 2>&1 || true
as_user wineserver -w || true
exit $status
