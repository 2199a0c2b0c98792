// What every header of the library needs of the compiler, said in one line
// when it is missing: the headers that include this one leave out their
// own contents then, so that the one line is all their part of the output.
#ifndef KEYROW_REQUIRES_HPP
#define KEYROW_REQUIRES_HPP

#if defined(_MSVC_LANG) && _MSVC_LANG > __cplusplus
#define KEYROW_LANGUAGE _MSVC_LANG
#else
#define KEYROW_LANGUAGE __cplusplus
#endif

#if KEYROW_LANGUAGE < 201703L
#error "keyrow needs C++17 or later: compile with -std=c++17 (or /std:c++17)"
#define KEYROW_REQUIREMENTS_MET 0
#elif !defined(__cpp_exceptions) && !defined(__EXCEPTIONS) && !defined(_CPPUNWIND)
#error "keyrow needs exceptions, since it reports failures by throwing: compile without -fno-exceptions"
#define KEYROW_REQUIREMENTS_MET 0
#else
#define KEYROW_REQUIREMENTS_MET 1
#endif

#endif  // KEYROW_REQUIRES_HPP
