#!/bin/sh
# Builds and runs a consumer project against this build of the library.
#   check.sh KIND SOURCE_DIR BINARY_DIR WORK_DIR CXX CXX_FLAGS
# KIND:
#   find_package  installs the built library into WORK_DIR/prefix and finds
#                 it as a CMake package;
#   pkgconfig     installs it the same way and compiles with the flags that
#                 pkg-config gives for keyrow, without CMake;
#   pkgconfig_libdir  the same, with the library configured anew and
#                 installed with an absolute CMAKE_INSTALL_LIBDIR, from
#                 which keyrow.pc cannot find the prefix by its own place;
#   subdirectory  adds the source tree with add_subdirectory;
#   collision     the same, in a project whose own include path holds a
#                 text/string.hpp and a sparse/keyrow.hpp of its own.
set -eu
kind=$1 source=$2 binary=$3 work=$4 cxx=$5 flags=$6
rm -rf "$work"
mkdir -p "$work"
set -- -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_BUILD_TYPE=Release
case "$kind" in
find_package | pkgconfig)
  cmake --install "$binary" --prefix "$work/prefix" >/dev/null
  ;;
pkgconfig_libdir)
  cmake -S "$source" -B "$work/library" "$@" -DKEYROW_BUILD_TESTS=OFF -DKEYROW_BUILD_PROGRAMS=OFF \
    -DKEYROW_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$work/prefix" \
    -DCMAKE_INSTALL_LIBDIR="$work/prefix/lib64" >/dev/null
  cmake --build "$work/library" >"$work/library.log" 2>&1 || { cat "$work/library.log"; exit 1; }
  cmake --install "$work/library" >/dev/null
  ;;
esac
case "$kind" in
find_package)
  cmake -S "$source/tests/consumers/find_package" -B "$work/build" "$@" \
    -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
  ;;
pkgconfig | pkgconfig_libdir)
  pc=$(find "$work/prefix" -name keyrow.pc)
  mkdir -p "$work/build"
  # shellcheck disable=SC2046 # the flags are meant to split into words
  "$cxx" -std=c++17 $flags "$source/tests/consumers/consumer.cpp" -o "$work/build/consumer" \
    $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs keyrow)
  ;;
*)
  cmake -S "$source/tests/consumers/$kind" -B "$work/build" "$@" \
    -DKEYROW_SOURCE_DIR="$source" >/dev/null
  ;;
esac
if [ -f "$work/build/build.ninja" ] && ! cmake --build "$work/build" >"$work/build.log" 2>&1; then
  cat "$work/build.log"
  exit 1
fi
for program in "$work/build"/consumer*; do
  "$program"
done
