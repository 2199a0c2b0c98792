# Installs the headers, the libraries and a CMake package, so that a
# consumer can write find_package(keyrow CONFIG REQUIRED) and link
# keyrow::sparse, keyrow::text and keyrow::recordfile. Headers go below
# include/keyrow, so that the includes are the same as in this tree
# ("keyrow/sparse/keyrow.hpp") and claim no generic top-level names.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(keyrow_install_targets)
foreach(component IN ITEMS sparse text recordfile)
  if(TARGET keyrow_${component})
    set_target_properties(keyrow_${component} PROPERTIES EXPORT_NAME ${component})
    list(APPEND keyrow_install_targets keyrow_${component})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/keyrow/${component}/
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keyrow/${component}
      FILES_MATCHING PATTERN "*.hpp")
  endif()
endforeach()
# What every part's headers ask of the compiler, checked in one place.
install(FILES ${PROJECT_SOURCE_DIR}/keyrow/requires.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keyrow)
# The generated export macros, beside the headers that use them.
install(DIRECTORY ${KEYROW_EXPORT_INCLUDE_DIR}/keyrow/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keyrow)

install(TARGETS ${keyrow_install_targets} EXPORT keyrowTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT keyrowTargets NAMESPACE keyrow::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/keyrow)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/keyrowConfig.cmake.in
  ${PROJECT_BINARY_DIR}/keyrowConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/keyrow)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/keyrowConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/keyrowConfig.cmake ${PROJECT_BINARY_DIR}/keyrowConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/keyrow)

# pkg-config, for builds that do not use CMake. The file finds the prefix
# from its own place, so that an installation moved elsewhere, or made with
# cmake --install --prefix, still names the right directories. An absolute
# library directory says nothing about the prefix, which is then the one
# configured.
set(keyrow_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${keyrow_pc_dir}")
  set(KEYROW_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KEYROW_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH keyrow_pc_to_prefix "/${keyrow_pc_dir}" "/")
  string(REGEX REPLACE "/$" "" keyrow_pc_to_prefix "${keyrow_pc_to_prefix}")
  set(KEYROW_PC_PREFIX "\${pcfiledir}/${keyrow_pc_to_prefix}")
  set(KEYROW_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KEYROW_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(KEYROW_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A static archive's users compile with KEYROW_STATIC, as the CMake
# package's targets say (keyrow_compiled_library).
get_target_property(keyrow_text_type keyrow_text TYPE)
if(keyrow_text_type STREQUAL "STATIC_LIBRARY")
  set(KEYROW_PC_CFLAGS " -DKEYROW_STATIC")
else()
  set(KEYROW_PC_CFLAGS "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/keyrow.pc.in ${PROJECT_BINARY_DIR}/keyrow.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/keyrow.pc DESTINATION ${keyrow_pc_dir})

# No licence has been chosen yet; the copyright file says so, in the place
# where a Debian package keeps it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# An installed recordfile tool finds the shared libraries beside it in the
# prefix, wherever that prefix is.
if(TARGET recordfile AND BUILD_SHARED_LIBS AND NOT WIN32)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(recordfile PROPERTIES INSTALL_RPATH "${CMAKE_INSTALL_LIBDIR}")
  else()
    file(RELATIVE_PATH keyrow_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(recordfile PROPERTIES INSTALL_RPATH "$ORIGIN/${keyrow_bin_to_lib}")
  endif()
endif()

# The run path of a program reaches only the libraries it names itself, so
# libkeyrow_recordfile finds libkeyrow_text beside it on its own: a program
# that uses no String directly names only the first.
if(BUILD_SHARED_LIBS AND NOT WIN32)
  set_target_properties(keyrow_recordfile PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
