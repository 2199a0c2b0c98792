#!/bin/sh
# recordfile's manual page held to the program it describes:
#   recordfile_man_page_test.sh PROGRAM PAGE
# Each command and option that the program's usage names is in the page's
# synopsis, and each command of the synopsis is one the program has; each
# exit status that --help lists has its entry in the page; and man renders
# the page without a warning, where man is installed.
set -eu
program=$1 page=$2
fail() {
  echo "$*"
  exit 1
}
help=$("$program" --help) || fail "recordfile --help failed"
usage=$(echo "$help" | sed -n 's/^\(usage:\)\{0,1\} *recordfile \([^ ]*\).*/\2/p' | sort -u)
[ -n "$usage" ] || fail "recordfile --help shows no usage"
for word in $usage; do
  case "$word" in
  --*) grep -qF -- "$(echo "$word" | sed 's/-/\\-/g')" "$page" || fail "the page does not name $word" ;;
  # A placeholder such as COMMAND, set in italics after the program's name.
  [A-Z]*) grep -qx "\.I $word" "$page" || fail "the page's synopsis has no $word" ;;
  *) grep -qx "\.B recordfile $word" "$page" || fail "the page's synopsis has no recordfile $word" ;;
  esac
done
for word in $(sed -n 's/^\.B recordfile \([^ ]*\)$/\1/p' "$page"); do
  echo "$usage" | grep -qx -- "$word" || fail "the page names recordfile $word, which the program does not have"
done
# The options of the commands, as "[--json]" in the usage.
for option in $(echo "$help" | grep -o '\[--[a-z-]*\]' | tr -d '[]' | sort -u); do
  grep -qF -- "$(echo "$option" | sed 's/-/\\-/g')" "$page" || fail "the page does not name $option"
done
# "Exit status: 0 done, 1 ..., 2 usage."
statuses=$(echo "$help" | sed -n '/^Exit status:/,/\.$/p' | tr '\n' ' ' | grep -o '[0-9][0-9]* [a-z]' | cut -d' ' -f1)
[ -n "$statuses" ] || fail "recordfile --help lists no exit status"
exit_section=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH [^E]/p' "$page")
for status in $statuses; do
  echo "$exit_section" | grep -qx "\.B $status" || fail "the page's EXIT STATUS has no entry for $status"
done
if command -v man >/dev/null 2>&1; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot render the page: $warnings"
  [ -z "$warnings" ] || fail "man warns of the page: $warnings"
fi
echo "the page describes the commands, options and exit statuses of recordfile --help"
