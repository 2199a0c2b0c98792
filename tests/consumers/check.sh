#!/bin/sh
# Builds and runs a consumer project against this build of the library.
#   check.sh KIND SOURCE_DIR BINARY_DIR WORK_DIR CXX CXX_FLAGS LIBRARIES
# LIBRARIES is "shared" or "static", as the build made keyrow_text and
# keyrow_recordfile. KIND:
#   find_package  installs the built library into WORK_DIR/prefix and finds
#                 it as a CMake package;
#   pkgconfig     installs it the same way and compiles with the flags that
#                 pkg-config gives for keyrow, without CMake;
#   pkgconfig_libdir  the same, with the library configured anew and
#                 installed with an absolute CMAKE_INSTALL_LIBDIR, from
#                 which keyrow.pc cannot find the prefix by its own place;
#   in_shared     installs it and finds it as a CMake package, for a shared
#                 library of the consumer's own with the static archives
#                 linked into it (static builds only);
#   package       makes the .deb and the .tar.gz with cpack, checks what
#                 they hold, unpacks the .deb into a scratch root with
#                 dpkg-deb -x and builds a consumer against that root, once
#                 through the CMake package and once through pkg-config;
#   exports       (shared builds) checks that the shared libraries export
#                 the classes and functions of the headers and nothing
#                 else: no instance of a template (Keyrow, Pointer, the
#                 standard library's), no inline function, no helper;
#   no_install    configures the library anew without install rules, as
#                 the keyrow preset does: cmake --install must fail and say
#                 that the build installs nothing;
#   strict        installs it and compiles strict.cpp, which includes every
#                 public header and instantiates every operation, through
#                 plain -I with each compiler at hand (g++, clang++), as
#                 C++17, C++20 and C++23, under a user's strictest warnings
#                 as errors; and checks that a header compiled below C++17
#                 or without exceptions stops with one #error line, and
#                 that a bool key is refused by the key check;
#   subdirectory  adds the source tree with add_subdirectory;
#   collision     the same, in a project whose own include path holds a
#                 text/string.hpp and a sparse/keyrow.hpp of its own.
# A consumer of shared libraries is checked to load them from the prefix.
set -eu
kind=$1 source=$2 binary=$3 work=$4 cxx=$5 flags=$6 libraries=$7
rm -rf "$work"
mkdir -p "$work"
set -- -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_BUILD_TYPE=Release

fail() {
  echo "$*"
  exit 1
}

# with_pkgconfig PC_DIR: compiles consumer.cpp with pkg-config's flags.
with_pkgconfig() {
  mkdir -p "$work/build"
  # shellcheck disable=SC2046 # the flags are meant to split into words
  "$cxx" -std=c++17 $flags "$source/tests/consumers/consumer.cpp" -o "$work/build/consumer" \
    $(PKG_CONFIG_PATH=$1 pkg-config --cflags --libs keyrow)
}

# build_and_run [LIBRARY_DIR]: builds what was configured in WORK_DIR/build
# and runs each consumer program, with LIBRARY_DIR (where the shared
# libraries lie) on the loader's path for the programs that pkg-config's
# flags made, which name no run path.
build_and_run() {
  if [ -f "$work/build/build.ninja" ] && ! cmake --build "$work/build" >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    exit 1
  fi
  for program in "$work/build"/consumer*; do
    [ -f "$program" ] && [ -x "$program" ] || continue
    if [ "$libraries" = shared ] && [ $# -gt 0 ]; then
      # The program must load keyrow's shared libraries, and those of the
      # prefix, not of the build tree.
      ldd "$program" | grep -q "$1/libkeyrow_recordfile" \
        || LD_LIBRARY_PATH=$1 ldd "$program" | grep -q "$1/libkeyrow_recordfile" \
        || fail "$program does not load libkeyrow_recordfile from $1"
      LD_LIBRARY_PATH=$1 "$program"
    else
      "$program"
    fi
  done
}

case "$kind" in
find_package | pkgconfig | in_shared | strict)
  cmake --install "$binary" --prefix "$work/prefix" >/dev/null
  ;;
pkgconfig_libdir)
  cmake -S "$source" -B "$work/library" "$@" -DKEYROW_BUILD_TESTS=OFF -DKEYROW_BUILD_PROGRAMS=OFF \
    -DKEYROW_BUILD_EXAMPLES=OFF -DBUILD_SHARED_LIBS="$([ "$libraries" = shared ] && echo ON || echo OFF)" \
    -DCMAKE_INSTALL_PREFIX="$work/prefix" \
    -DCMAKE_INSTALL_LIBDIR="$work/prefix/lib64" >/dev/null
  cmake --build "$work/library" >"$work/library.log" 2>&1 || { cat "$work/library.log"; exit 1; }
  cmake --install "$work/library" >/dev/null
  ;;
esac
case "$kind" in
find_package | in_shared)
  cmake -S "$source/tests/consumers/$kind" -B "$work/build" "$@" \
    -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
  build_and_run "$work/prefix/lib"
  ;;
pkgconfig | pkgconfig_libdir)
  pc=$(find "$work/prefix" -name keyrow.pc)
  with_pkgconfig "$(dirname "$pc")"
  build_and_run "$(dirname "$(dirname "$pc")")"
  ;;
package)
  cpack --config "$binary/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log"; exit 1; }
  deb=$(find "$work/packages" -maxdepth 1 -name 'keyrow_*.deb')
  tgz=$(find "$work/packages" -maxdepth 1 -name 'keyrow-*.tar.gz')
  [ -f "$deb" ] && [ -f "$tgz" ] || fail "cpack made no .deb and .tar.gz: $(ls "$work/packages")"
  version=$(sed -n 's/^project(keyrow VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
  [ "$(dpkg-deb -f "$deb" Package)" = keyrow ] || fail "the package is not called keyrow"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
  dpkg-deb -f "$deb" Description | grep -q 'record file' || fail "the package has no description"
  root=$work/root
  dpkg-deb -x "$deb" "$root"
  mkdir -p "$work/archive"
  tar -xzf "$tgz" -C "$work/archive"
  if [ "$libraries" = shared ]; then
    library=lib/libkeyrow_recordfile.so
  else
    library=lib/libkeyrow_recordfile.a
  fi
  for file in include/keyrow/sparse/keyrow.hpp include/keyrow/text/string.hpp include/keyrow/text/export.hpp \
    include/keyrow/recordfile/docket.hpp include/keyrow/recordfile/compact.hpp include/keyrow/recordfile/export.hpp "$library" \
    lib/cmake/keyrow/keyrowConfig.cmake lib/pkgconfig/keyrow.pc bin/recordfile share/doc/keyrow/copyright; do
    [ -e "$root/usr/$file" ] || fail "the .deb holds no usr/$file"
    [ -e "$work/archive/$(basename "$tgz" .tar.gz)/$file" ] || fail "the .tar.gz holds no $file"
  done
  grep -q 'License: none chosen yet' "$root/usr/share/doc/keyrow/copyright" \
    || fail "the copyright file does not say that no licence is chosen"
  # The tool finds its libraries from where it was unpacked.
  "$root/usr/bin/recordfile" --help >/dev/null || fail "the unpacked recordfile does not run"
  cmake -S "$source/tests/consumers/find_package" -B "$work/build" "$@" \
    -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
  build_and_run "$root/usr/lib"
  with_pkgconfig "$root/usr/lib/pkgconfig"
  build_and_run "$root/usr/lib"
  ;;
exports)
  for library in "$binary"/keyrow/text/libkeyrow_text.so "$binary"/keyrow/recordfile/libkeyrow_recordfile.so; do
    nm -DC --defined-only "$library" | sed 's/^[0-9a-f]* [A-Za-z] //' >"$work/exports"
    grep -q '^keyrow::' "$work/exports" || fail "$library exports nothing of keyrow"
    # Type information of the exception types a caller catches (a
    # Pointer's among them) may be exported; no code of a template.
    if grep -v '^keyrow::\(String\|Docket\|FileStream\|SystemCallsOverride\)::' "$work/exports" \
      | grep -v '^keyrow::\(RealSystemCalls\|ActiveSystemCalls\)()$' \
      | grep -v '^keyrow::CompactRecordFile(keyrow::Docket&, char const\*, keyrow::Docket::Failure\*)$' \
      | grep -v '^\(typeinfo\|typeinfo name\|vtable\) for keyrow::' >"$work/unexpected"; then
      cat "$work/unexpected"
      fail "$library exports more than its headers declare (above)"
    fi
  done
  ;;
strict)
  strict="-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wold-style-cast -Wnon-virtual-dtor -Werror"
  # The build's compiler and the others at hand, each once.
  compilers=
  for compiler in "$cxx" g++ clang++; do
    path=$(command -v "$compiler" 2>/dev/null) || continue
    path=$(readlink -f "$path")
    case " $compilers " in
    *" $path "*) ;;
    *) compilers="$compilers $path" ;;
    esac
  done
  for compiler in $compilers; do
    for standard in c++17 c++20 c++23; do
      # An older compiler knows C++23 by its draft name only.
      echo 'int main() {}' >"$work/empty.cpp"
      "$compiler" -std=$standard -fsyntax-only "$work/empty.cpp" 2>/dev/null || standard=c++2b
      # shellcheck disable=SC2086 # the flags are meant to split into words
      "$compiler" -std=$standard -O2 $strict -I"$work/prefix/include" -c "$source/tests/consumers/strict.cpp" \
        -o "$work/strict.o" || fail "$compiler -std=$standard: the headers do not compile clean (above)"
    done
    # A bool key is refused with the message of the key check.
    printf '#include "keyrow/sparse/keyrow.hpp"\nkeyrow::Keyrow<int, bool> row;\n' >"$work/bool.cpp"
    if "$compiler" -std=c++17 -I"$work/prefix/include" -fsyntax-only "$work/bool.cpp" >"$work/bool.log" 2>&1; then
      fail "$compiler: a Keyrow with bool keys compiles"
    fi
    grep -q 'needs an integral key type K other than bool' "$work/bool.log" \
      || { cat "$work/bool.log"; fail "$compiler: a bool key is not refused by the key check"; }
    for header in keyrow/sparse/keyrow.hpp keyrow/sparse/pointer.hpp keyrow/text/string.hpp \
      keyrow/recordfile/docket.hpp keyrow/recordfile/compact.hpp; do
      echo "#include \"$header\"" >"$work/header.cpp"
      for options in -std=c++14 "-std=c++17 -fno-exceptions"; do
        # shellcheck disable=SC2086 # the options are meant to split into words
        if "$compiler" $options -I"$work/prefix/include" -fsyntax-only "$work/header.cpp" >"$work/header.log" 2>&1; then
          fail "$compiler $options: $header compiles"
        fi
        [ "$(grep -c 'error:' "$work/header.log")" = 1 ] && grep -q '#error\|keyrow needs' "$work/header.log" \
          || { cat "$work/header.log"; fail "$compiler $options: $header does not stop with one #error line"; }
      done
    done
  done
  ;;
no_install)
  cmake -S "$source" -B "$work/library" "$@" -DKEYROW_INSTALL=OFF -DKEYROW_BUILD_TESTS=OFF \
    -DKEYROW_BUILD_PROGRAMS=OFF -DKEYROW_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$work/library" >"$work/library.log" 2>&1 || { cat "$work/library.log"; exit 1; }
  if cmake --install "$work/library" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
    fail "cmake --install of a build without install rules succeeded"
  fi
  grep -q 'installs nothing' "$work/install.log" || { cat "$work/install.log"; fail "the install did not say why"; }
  [ ! -e "$work/prefix" ] || fail "the install put something in place: $(find "$work/prefix")"
  ;;
*)
  cmake -S "$source/tests/consumers/$kind" -B "$work/build" "$@" \
    -DKEYROW_SOURCE_DIR="$source" >/dev/null
  build_and_run
  ;;
esac
