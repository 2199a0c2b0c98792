// The version of keyrow that these headers belong to, for a program that
// must tell releases apart at compile time:
//
//   #include "keyrow/version.hpp"
//   #if KEYROW_VERSION >= 1002003   // 1.2.3 or later
//
// KEYROW_VERSION is MAJOR * 1000000 + MINOR * 1000 + PATCH, so that each
// part may grow to 999 and the numbers of two releases still compare as
// the releases do. While MAJOR is 0, each MINOR may change the ABI of the
// shared libraries (their soname is libkeyrow_*.so.MAJOR.MINOR).
//
// The build reads its version from the three lines below, and the CMake
// package, keyrow.pc and the Debian packages take theirs from the build:
// a release changes these lines and nothing else.
#ifndef KEYROW_VERSION_HPP
#define KEYROW_VERSION_HPP

#define KEYROW_VERSION_MAJOR 0
#define KEYROW_VERSION_MINOR 1
#define KEYROW_VERSION_PATCH 0

#define KEYROW_VERSION (KEYROW_VERSION_MAJOR * 1000000 + KEYROW_VERSION_MINOR * 1000 + KEYROW_VERSION_PATCH)

#endif
