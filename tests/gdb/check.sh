#!/bin/sh
# check.sh PROGRAM PRINTERS LIBRARY WORKDIR [BUILD]: runs PROGRAM under gdb
# in batch mode to its stop, prints the values there and compares what gdb
# says, line by line, with what the printers promise. PROGRAM linked
# against the shared LIBRARY must get the printers by gdb's auto-load from
# beside it; otherwise they are sourced from PRINTERS, as docs/debugging.md
# says. With BUILD, a shared build is also installed into a scratch prefix,
# and gdb must load the printers for the installed library from the
# prefix's auto-load tree. Status 77 (skipped) when gdb or its Python is
# missing.
set -u
program=$1 printers=$2 library=$3 workdir=$4 build=${5:-}

if ! command -v gdb >/dev/null 2>&1; then
  echo "skipped: gdb is not installed (Debian package gdb)"
  exit 77
fi
if ! gdb -nx -batch -ex 'python import gdb.printing' >/dev/null 2>&1; then
  echo "skipped: this gdb has no Python, which the printers are written in"
  exit 77
fi

rm -rf "$workdir" && mkdir -p "$workdir" && cd "$workdir" || exit 1

case $library in
  *.so*)
    # The safe path admits the build tree, as a user's would admit the
    # install; nothing is sourced.
    load="-iex"
    loadarg="add-auto-load-safe-path $(dirname "$library")"
    how="auto-loaded beside $(basename "$library")"
    ;;
  *)
    load="-ex"
    loadarg="source $printers"
    how="sourced"
    ;;
esac
echo "printers: $how"

gdb -nx -batch "$load" "$loadarg" \
  -ex 'set pagination off' -ex 'set width 0' -ex 'set print pretty off' \
  -ex 'break Stop' -ex 'run' -ex 'up' \
  -ex 'info auto-load python-scripts' \
  -ex 'print prices' -ex 'print empty' -ex 'print prices[7]' -ex 'print prices.at(2026)' \
  -ex 'print prices.size()' -ex 'print prices[8]' -ex 'print prices' \
  -ex 'print seven' -ex 'print end' -ex 'print prices.head' \
  -ex 'print last' -ex 'print past' -ex 'print back' -ex 'print plainBack' \
  -ex 'print held' -ex 'print none' \
  -ex 'print name' -ex 'print taken' -ex 'print taker' \
  -ex 'print docket' -ex 'print closed' -ex 'print odd' \
  -ex 'set print elements 3' -ex 'print many' -ex 'print many[50]' -ex 'print many.empty()' \
  -ex 'kill' \
  "$program" >gdb.out 2>&1
cat gdb.out

status=0
# A line gdb must print, whole: exact text, or with -E a regular expression.
expect() {
  if [ "$1" = -E ]; then
    grep -qxE -- "$2" gdb.out || { echo "FAILED: no line matches: $2"; status=1; }
  else
    grep -qxF -- "$1" gdb.out || { echo "FAILED: no line reads: $1"; status=1; }
  fi
}

case $library in
  *.so*) expect -E "Yes +.*/$(basename "$(readlink -f "$library")")-gdb\.py *" ;;
esac
prices='keyrow::Keyrow<double, int> with 3 elements = {[-40] = 0.25, [7] = 3, [2026] = 1.5}'
expect "\$1 = $prices"
expect '$2 = keyrow::Keyrow<int, int> (empty)'
# row[key], at and size read the list.
expect '$3 = 3'
expect '$4 = 1.5'
expect '$5 = 3'
# A key that is not stored is an error, and is not made by asking.
expect -E '.*key 8 is not stored.*'
expect "\$6 = $prices"
expect '$7 = {key = 7, data = 3}'
expect '$8 = end'
expect -E '\$9 = keyrow::Pointer \(refCount 2\) to 0x[0-9a-f]+ = \{\*target = \{key = -40, data = 0\.25\}\}'
# Reverse iterators: the element before the base, also from an end()
# reached by stepping; another container's is left to gdb.
expect '$10 = {key = 2026, data = 1.5}'
expect '$11 = end'
expect '$12 = {key = 2026, data = 1.5}'
expect -E '\$13 = .*current = .*'
expect -E '\$14 = keyrow::Pointer \(refCount 2\) to 0x[0-9a-f]+ = \{\*target = \{.*refCount = 2\}, value = 42\}\}'
expect '$15 = keyrow::Pointer (null)'
expect '$16 = "Test.xxx"'
expect '$17 = ""'
expect '$18 = "taken"'
records="$(pwd -P)/gdb-sample.records"
expect "\$19 = keyrow::Docket \"$records\" (ReadWrite), recordCount 2, indexOffset 8, changes not committed = {index = keyrow::Keyrow<keyrow::Docket::RecordInfo, unsigned int> with 2 elements = {[0] = {word0 = 1, word1 = 2}, [1] = {word0 = 3, word1 = 4}}}"
expect '$20 = keyrow::Docket closed, recordCount 0, indexOffset 0 = {index = keyrow::Keyrow<keyrow::Docket::RecordInfo, unsigned int> (empty)}'
# Another layout under the same name: the raw value.
expect '$21 = {other = 5}'
# set print elements 3: gdb counts a key and a value as a child each.
expect '$22 = keyrow::Keyrow<int, int> with 100 elements = {[0] = 0, [1] = ...}'
expect '$23 = 2500'
expect '$24 = false'
if grep 'Python Exception' gdb.out | grep -qv 'key 8 is not stored'; then
  echo "FAILED: a printer raised"
  status=1
fi

# The install: the script where gdb's data directory would hold it, below
# the library's absolute path, and found there.
case $library in
  *.so*)
    if [ -n "$build" ]; then
      prefix=$(pwd -P)/prefix
      cmake --install "$build" --prefix "$prefix" >install.out 2>&1 || { cat install.out; exit 1; }
      for name in libkeyrow_text libkeyrow_recordfile; do
        installed=$(find "$prefix" -name "$name.so.*" ! -name '*-gdb.py' -type f | head -n 1)
        script="$prefix/share/gdb/auto-load$installed-gdb.py"
        if [ ! -f "$script" ]; then
          echo "FAILED: the install put no $script in place for $name"
          status=1
        fi
      done
      # Reading the installed library is what makes gdb look for its
      # script, as it does when a program loads it.
      gdb -nx -batch -iex "set auto-load scripts-directory $prefix/share/gdb/auto-load" \
        -iex "add-auto-load-safe-path $prefix/share/gdb/auto-load" \
        -ex "file $installed" -ex 'info auto-load python-scripts' -ex 'info pretty-printer' >gdb.out 2>&1
      echo "printers: auto-loaded for $installed from $prefix/share/gdb/auto-load"
      cat gdb.out
      expect -E "Yes +$script *"
      expect -E " *objfile $installed pretty-printers:"
      expect '  keyrow'
    fi
    ;;
esac
exit $status
