#!/bin/sh
# Builds and runs a consumer project against this build of the library.
#   check.sh KIND SOURCE_DIR BINARY_DIR WORK_DIR CXX CXX_FLAGS LIBRARIES
# LIBRARIES is "shared" or "static", as the build made keyrow_text and
# keyrow_recordfile. KIND:
#   find_package  installs the built library into WORK_DIR/prefix and finds
#                 it as a CMake package, asking for its three components;
#                 the program checks that keyrow/version.hpp says the
#                 package's version;
#   pkgconfig     installs it the same way and compiles with the flags that
#                 pkg-config gives for keyrow, without CMake, with the same
#                 check of the version that keyrow.pc gives;
#   pkgconfig_libdir  the same, with the library configured anew and
#                 installed with an absolute CMAKE_INSTALL_LIBDIR, from
#                 which keyrow.pc cannot find the prefix by its own place;
#   components    installs it and finds it with OPTIONAL_COMPONENTS, one of
#                 which keyrow lacks and which must be only not found;
#   components_unknown  the same with a misspelt component required, which
#                 must be refused, naming it;
#   examples      installs it and builds examples/ against it as a project
#                 of its own, then runs both examples;
#   in_shared     installs it and finds it as a CMake package, for a shared
#                 library of the consumer's own with the static archives
#                 linked into it (static builds only);
#   package       configures the library anew for the prefix /usr, makes
#                 the Debian packages and the .tar.gz with cpack, checks
#                 what each holds and that lintian finds no error in them
#                 (where lintian is installed), unpacks them into a
#                 scratch root with dpkg-deb -x and builds a consumer
#                 against that root, once through the CMake package and
#                 once through pkg-config;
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
#   fetchcontent  clones the source tree's git repository (what is
#                 committed) and fetches that clone with FetchContent, under
#                 a user's strictest warnings as errors, which reach the
#                 library's own sources (status 77, skipped, without git or
#                 outside a git checkout);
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
    $(PKG_CONFIG_PATH=$1 pkg-config --cflags --libs keyrow) \
    -DKEYROW_PACKAGE_VERSION="\"$(PKG_CONFIG_PATH=$1 pkg-config --modversion keyrow)\""
  grep -qx 'License: MIT' "$1/keyrow.pc" || fail "keyrow.pc names no licence"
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

# holds PACKAGE FILE...: the unpacked package's list of files names each
# FILE (a link too).
holds() {
  listed=$1
  shift
  for file in "$@"; do
    grep -qx "$file" "$work/$listed.files" || fail "$listed holds no $file"
  done
}

case "$kind" in
find_package | components | components_unknown | examples | pkgconfig | in_shared | strict)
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
find_package | components | in_shared)
  cmake -S "$source/tests/consumers/$kind" -B "$work/build" "$@" \
    -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
  build_and_run "$work/prefix/lib"
  grep -q '^Copyright (c) 2027 the keyrow authors$' "$work/prefix/share/doc/keyrow/LICENSE" \
    || fail "the installation holds no MIT licence"
  ;;
examples)
  # examples/ on its own, as a user copies it: nothing of the test suite
  # and nothing of keyrow's own build but the installed package.
  cmake -S "$source/examples" -B "$work/build" "$@" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
  cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
  (cd "$work/build" && LD_LIBRARY_PATH=$work/prefix/lib ./keyrow_quickstart >/dev/null) \
    || fail "keyrow_quickstart failed"
  (cd "$work/build" && LD_LIBRARY_PATH=$work/prefix/lib ./keyrow_record_file) >"$work/record_file.out" \
    || { cat "$work/record_file.out"; fail "keyrow_record_file failed"; }
  grep -q 'a second Docket could not open the file (held by another opener)' "$work/record_file.out" \
    || { cat "$work/record_file.out"; fail "keyrow_record_file did not say that the file is held"; }
  ;;
fetchcontent)
  # What is committed, cloned as a user's project would fetch it.
  command -v git >/dev/null 2>&1 || { echo "SKIP: git is not installed"; exit 77; }
  git -C "$source" rev-parse --git-dir >/dev/null 2>&1 || { echo "SKIP: $source is not a git checkout"; exit 77; }
  git clone -q "$source" "$work/clone" || fail "git clone of $source failed"
  cmake -S "$source/tests/consumers/fetchcontent" -B "$work/build" "$@" \
    -DBUILD_SHARED_LIBS="$([ "$libraries" = shared ] && echo ON || echo OFF)" \
    -DKEYROW_GIT_REPOSITORY="file://$work/clone" -DKEYROW_GIT_TAG="$(git -C "$work/clone" rev-parse HEAD)" \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "the FetchContent consumer did not configure"; }
  build_and_run
  ;;
components_unknown)
  if cmake -S "$source/tests/consumers/components" -B "$work/build" "$@" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DREQUIRED_EXTRA=sprase >"$work/configure.log" 2>&1; then
    fail "find_package found keyrow with the required component sprase"
  fi
  # CMake wraps the message: its lines are joined again.
  tr -s ' \n' '  ' <"$work/configure.log" \
    | grep -q 'keyrow has no component "sprase"; its components are sparse, text, recordfile' \
    || { cat "$work/configure.log"; fail "find_package did not say which component is unknown"; }
  ;;
pkgconfig | pkgconfig_libdir)
  pc=$(find "$work/prefix" -name keyrow.pc)
  with_pkgconfig "$(dirname "$pc")"
  build_and_run "$(dirname "$(dirname "$pc")")"
  ;;
package)
  # The packages are made as a distribution makes them: the library
  # configured anew for the prefix /usr, where GNUInstallDirs chooses the
  # multiarch library directory.
  version=$(sed -n 's/^#define KEYROW_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$source/keyrow/version.hpp" \
    | paste -sd.)
  soversion=${version%.*}
  # A release says what it holds: CHANGELOG.md's newest entry is this
  # version's.
  [ "$(sed -n 's/^## //p' "$source/CHANGELOG.md" | head -n 1)" = "$version" ] \
    || fail "CHANGELOG.md's newest entry is not $version"
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || "$cxx" -print-multiarch)
  [ -n "$multiarch" ] || fail "no multiarch directory for this machine"
  libdir=lib/$multiarch
  cmake -S "$source" -B "$work/library" "$@" -DKEYROW_BUILD_TESTS=OFF -DKEYROW_BUILD_EXAMPLES=OFF \
    -DBUILD_SHARED_LIBS="$([ "$libraries" = shared ] && echo ON || echo OFF)" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build "$work/library" >"$work/library.log" 2>&1 || { cat "$work/library.log"; exit 1; }
  cpack --config "$work/library/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log"; exit 1; }
  if [ "$libraries" = shared ]; then
    packages="libkeyrow-text$soversion libkeyrow-recordfile$soversion libkeyrow-dev keyrow-tools"
  else
    packages="libkeyrow-dev keyrow-tools"
  fi
  made=$(cd "$work/packages" && ls ./*.deb | sed 's|^\./||' | sort | paste -sd' ')
  expected=$(for package in $packages; do echo "${package}_${version}_$(dpkg --print-architecture).deb"; done \
    | sort | paste -sd' ')
  [ "$made" = "$expected" ] || fail "cpack made $made, not $expected"
  tgz=$(find "$work/packages" -maxdepth 1 -name 'keyrow-*.tar.gz')
  [ -f "$tgz" ] || fail "cpack made no .tar.gz: $(ls "$work/packages")"
  root=$work/root
  for package in $packages; do
    deb=$work/packages/${package}_${version}_$(dpkg --print-architecture).deb
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$package's version is not $version"
    dpkg-deb -f "$deb" Maintainer | grep -q '<.*@.*>' || fail "$package names no maintainer's address"
    dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./||' >"$work/$package.files"
    holds "$package" "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.gz"
    dpkg-deb -x "$deb" "$root"
    grep -q '^License: Expat$' "$root/usr/share/doc/$package/copyright" \
      && grep -q '^Copyright: 2027 the keyrow authors$' "$root/usr/share/doc/$package/copyright" \
      || fail "$package's copyright file does not grant the MIT licence"
    gzip -t "$root/usr/share/doc/$package/changelog.gz" || fail "$package's changelog is not compressed"
    case "$package" in
    libkeyrow-*[0-9])
      # Named by the soname of the one library it holds, which loads
      # once installed by itself, with shlibs and the ldconfig trigger.
      library=$(echo "$package" | sed "s/^libkeyrow-\(.*\)$soversion\$/libkeyrow_\1/")
      holds "$package" "usr/$libdir/$library.so.$soversion"
      soname=$(readelf -d "$root/usr/$libdir/$library.so.$soversion" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
      [ "$soname" = "$library.so.$soversion" ] || fail "$package holds $library with the soname $soname"
      grep -q "\.so\$\|include/" "$work/$package.files" && fail "$package holds development files"
      dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs | grep -qx "$library $soversion $package (>= $version)" \
        || fail "$package's shlibs do not name $library"
      dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig' \
        || fail "$package does not trigger ldconfig"
      # The trigger runs ldconfig, not a maintainer script.
      dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q 'post\|pre' && fail "$package has maintainer scripts"
      dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>= ' || fail "$package does not depend on libc6"
      ;;
    libkeyrow-dev)
      holds "$package" usr/include/keyrow/sparse/keyrow.hpp usr/include/keyrow/text/string.hpp \
        usr/include/keyrow/text/export.hpp usr/include/keyrow/recordfile/docket.hpp \
        usr/include/keyrow/recordfile/compact.hpp usr/include/keyrow/recordfile/export.hpp \
        usr/include/keyrow/version.hpp "usr/$libdir/libkeyrow_text.a" "usr/$libdir/libkeyrow_recordfile.a" \
        "usr/$libdir/cmake/keyrow/keyrowConfig.cmake" "usr/$libdir/pkgconfig/keyrow.pc"
      if [ "$libraries" = shared ]; then
        holds "$package" "usr/$libdir/libkeyrow_text.so" "usr/$libdir/libkeyrow_recordfile.so"
        dpkg-deb -f "$deb" Depends | grep -q "libkeyrow-recordfile$soversion (= $version)" \
          || fail "$package does not depend on the libraries it links to"
      fi
      ;;
    keyrow-tools)
      holds "$package" usr/bin/recordfile usr/share/man/man1/recordfile.1.gz
      dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>= ' || fail "$package does not depend on libc6"
      gzip -t "$root/usr/share/man/man1/recordfile.1.gz" || fail "recordfile's manual page is not compressed"
      ;;
    esac
  done
  # The archive holds what cmake --install installs.
  mkdir -p "$work/archive"
  tar -xzf "$tgz" -C "$work/archive"
  for file in include/keyrow/version.hpp "$libdir/pkgconfig/keyrow.pc" bin/recordfile share/doc/keyrow/LICENSE; do
    [ -e "$work/archive/$(basename "$tgz" .tar.gz)/$file" ] || fail "the .tar.gz holds no $file"
  done
  # lintian judges the packages as Debian's archive would: no error.
  if command -v lintian >/dev/null 2>&1; then
    lintian --no-cfg --fail-on error "$work/packages"/*.deb 2>&1 | grep -v '^running with root privileges' \
      >"$work/lintian.log" || true
    cat "$work/lintian.log"
    [ -s "$work/lintian.log" ] || echo "lintian: no error and no warning"
    if grep -q '^E: ' "$work/lintian.log"; then
      fail "lintian finds errors in the packages (above)"
    fi
  else
    echo "lintian is not installed: the packages are not checked by it"
  fi
  # The tool finds its libraries from where it was unpacked.
  "$root/usr/bin/recordfile" --help >/dev/null || fail "the unpacked recordfile does not run"
  cmake -S "$source/tests/consumers/find_package" -B "$work/build" "$@" \
    -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
  build_and_run "$root/usr/$libdir"
  with_pkgconfig "$root/usr/$libdir/pkgconfig"
  build_and_run "$root/usr/$libdir"
  ;;
exports)
  for library in "$binary"/keyrow/text/libkeyrow_text.so "$binary"/keyrow/recordfile/libkeyrow_recordfile.so; do
    nm -DC --defined-only "$library" | sed 's/^[0-9a-f]* [A-Za-z] //' >"$work/exports"
    grep -q '^keyrow::' "$work/exports" || fail "$library exports nothing of keyrow"
    # Type information of the exception types a caller catches (a
    # Pointer's among them) may be exported; no code of a template. The
    # arrays' seam for failing their elements' allocations is one variable
    # for the whole program, the libraries' arrays included, so it is
    # exported on purpose.
    if grep -v '^keyrow::\(String\|Docket\|FileStream\|SystemCallsOverride\)::' "$work/exports" \
      | grep -v '^keyrow::\(RealSystemCalls\|ActiveSystemCalls\)()$' \
      | grep -v '^keyrow::detail::refuseElement$' \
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
