#!/bin/sh
# Runs a Windows test program under wine as uid and gid 65534 when the
# suite runs as root, for the tests of refused rights: wine keeps the
# read-only attribute as the file's Unix mode bits, which root may ignore.
# That user gets a wine prefix and a wine server of its own below WORK_DIR,
# both gone afterwards. Run as anyone else, the program simply runs.
#   as_another_user.sh WORK_DIR PROGRAM [ARG...]
set -eu
work=$1
shift
# wine through the script the suite's emulator is, which runs a program
# once more when wine failed to start it.
wine_run="$(dirname "$0")/../../cmake/wine-run.sh"
if [ "$(id -u)" != 0 ]; then
  exec sh "$wine_run" wine "$@"
fi
rm -rf "$work"
mkdir -p "$work/prefix" "$work/home"
chown -R 65534:65534 "$work"
as_user() {
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env HOME="$work/home" WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$@"
}
# Started with its output sent away, like the suite's own server.
as_user wineserver -p >/dev/null 2>&1 </dev/null
as_user wine wineboot -i >/dev/null 2>&1 </dev/null
status=0
as_user sh "$wine_run" wine "$@" || status=$?
as_user wineserver -k >/dev/null 2>&1 || true
as_user wineserver -w
rm -rf "$work"
exit $status
