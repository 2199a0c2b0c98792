#!/bin/sh
# discard_check.sh CXX INCLUDE_DIR SOURCE: SOURCE compiles clean as C++17
# under -Werror, and with KEYROW_DISCARD defined it does not, the compiler
# naming the result that was ignored.
set -eu
cxx=$1 include=$2 source=$3
"$cxx" -std=c++17 -Werror -fsyntax-only -I"$include" "$source" || {
  echo "the source does not compile as it stands"
  exit 1
}
if log=$("$cxx" -std=c++17 -Werror -fsyntax-only -I"$include" -DKEYROW_DISCARD "$source" 2>&1); then
  echo "a discarded empty() compiles without a word"
  exit 1
fi
echo "$log" | grep -q 'empty' || {
  echo "$log"
  echo "the compiler refused the source for another reason than the discarded empty()"
  exit 1
}
