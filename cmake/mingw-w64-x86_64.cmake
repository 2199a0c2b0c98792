# Cross-compiling for 64-bit Windows with Debian's mingw-w64 compilers:
#   cmake --preset windows   (or -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
#
# The posix thread model compilers, because the win32 model has no
# std::mutex, which GoogleTest needs. Linked statically, so that the
# programs and tests need no DLLs of the compiler's beside them. Built
# programs and tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KEYROW_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KEYROW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KEYROW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KEYROW_MINGW_TRIPLE}-windres)

# Headers, libraries and CMake packages come from the Windows sysroot only,
# never from the build machine (its GoogleTest is a Linux library); programs
# such as wine come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KEYROW_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)

# wine through a script that runs a program once more when wine failed to
# start it (see the script).
find_program(KEYROW_WINE wine)
if(KEYROW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${KEYROW_WINE})
endif()
