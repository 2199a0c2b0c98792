#!/bin/sh
# Builds and runs a consumer project against this build of the library.
#   check.sh find_package SOURCE_DIR BINARY_DIR WORK_DIR CXX CXX_FLAGS
#   check.sh subdirectory  ...
# find_package installs the built library into WORK_DIR/prefix first.
set -eu
kind=$1 source=$2 binary=$3 work=$4 cxx=$5 flags=$6
rm -rf "$work"
mkdir -p "$work"
set -- -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_BUILD_TYPE=Release
if [ "$kind" = find_package ]; then
  cmake --install "$binary" --prefix "$work/prefix" >/dev/null
  cmake -S "$source/tests/consumers/find_package" -B "$work/build" "$@" \
    -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
else
  cmake -S "$source/tests/consumers/subdirectory" -B "$work/build" "$@" \
    -DKEYROW_SOURCE_DIR="$source" >/dev/null
fi
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
