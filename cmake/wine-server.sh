#!/bin/sh
# Starts and stops the one wine server that a run of the Windows suite
# uses, on the prefix WINEPREFIX names (~/.wine when unset):
#   wine-server.sh start WINE   a persistent server, and the prefix booted
#                               (made on first use); nothing when a server
#                               runs on the prefix already
#   wine-server.sh stop WINE    the server and wine's services ended
# The server and the services that booting starts outlive the command that
# started them, so they are started detached, on no terminal and with
# their output sent away: begun by a test instead, they would hold CTest's
# pipes open and keep it waiting after every test. The server stays for
# 10 minutes after the last program ends, so that one left behind by a run
# cut short goes away by itself.
set -u
action=$1 wine=$2
wineserver=$(dirname "$(command -v "$wine")")/wineserver
command -v "$wineserver" >/dev/null 2>&1 || wineserver=wineserver
prefix=${WINEPREFIX:-$HOME/.wine}
case "$action" in
start)
  mkdir -p "$prefix" || exit 1
  # -k asks a running server to end and fails when there is none; the
  # server's socket is the lock of the prefix, so a running server is
  # told by trying to start a second one.
  if "$wineserver" -p600 </dev/null >/dev/null 2>&1; then
    # A failed boot leaves wine to boot on the first program it runs.
    "$wine" wineboot -i </dev/null >/dev/null 2>&1 || echo "wine-server: wineboot failed on $prefix" >&2
  fi
  echo "wine-server: a server runs on $prefix"
  ;;
stop)
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w
  echo "wine-server: stopped on $prefix"
  ;;
*)
  echo "usage: wine-server.sh start|stop WINE" >&2
  exit 2
  ;;
esac
