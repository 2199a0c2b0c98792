# Installs the headers, the libraries and a CMake package, so that a
# consumer can write find_package(keyrow CONFIG REQUIRED) and link
# keyrow::sparse, keyrow::text and keyrow::recordfile. Headers go below
# include/keyrow, so that the includes are the same as in this tree
# ("keyrow/sparse/keyrow.hpp") and claim no generic top-level names.
#
# Each file belongs to a component, which cpack makes into a Debian
# package (cmake/package.cmake): runtime_text and runtime_recordfile (each
# shared library under its soname), dev (what a program is built with: the
# headers, archives, .so links, the CMake package and keyrow.pc) and tools
# (recordfile and its manual page). A plain cmake --install installs them
# all.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(keyrow_install_targets)
foreach(component IN ITEMS sparse text recordfile)
  if(TARGET keyrow_${component})
    set_target_properties(keyrow_${component} PROPERTIES EXPORT_NAME ${component})
    list(APPEND keyrow_install_targets keyrow_${component})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/keyrow/${component}/
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keyrow/${component} COMPONENT dev
      FILES_MATCHING PATTERN "*.hpp")
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/keyrow/version.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keyrow COMPONENT dev)
# What every part's headers ask of the compiler, checked in one place.
install(FILES ${PROJECT_SOURCE_DIR}/keyrow/requires.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keyrow COMPONENT dev)
# The generated export macros, beside the headers that use them.
install(DIRECTORY ${KEYROW_EXPORT_INCLUDE_DIR}/keyrow/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/keyrow COMPONENT dev)

# Each shared library is a runtime component of its own, as Debian ships
# one package for each soname.
foreach(target IN LISTS keyrow_install_targets)
  get_target_property(component ${target} EXPORT_NAME)
  install(TARGETS ${target} EXPORT keyrowTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime_${component} NAMELINK_COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime_${component})
endforeach()
install(EXPORT keyrowTargets NAMESPACE keyrow::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/keyrow COMPONENT dev)

# A build of shared libraries installs static archives of them as well,
# as a Debian development package holds both: compiled from the same
# sources, under the same names with .a, for a user who links statically.
# The CMake package and keyrow.pc name the shared libraries.
if(BUILD_SHARED_LIBS AND NOT WIN32)
  foreach(component IN ITEMS text recordfile)
    get_target_property(sources keyrow_${component} SOURCES)
    get_target_property(source_dir keyrow_${component} SOURCE_DIR)
    list(TRANSFORM sources PREPEND ${source_dir}/)
    add_library(keyrow_${component}_archive STATIC ${sources})
    set_target_properties(keyrow_${component}_archive PROPERTIES OUTPUT_NAME keyrow_${component}
      POSITION_INDEPENDENT_CODE ON)
    target_compile_definitions(keyrow_${component}_archive PUBLIC KEYROW_STATIC)
    target_include_directories(keyrow_${component}_archive PRIVATE
      $<TARGET_PROPERTY:keyrow_${component},INCLUDE_DIRECTORIES>)
    target_link_libraries(keyrow_${component}_archive PRIVATE keyrow::sparse keyrow_strict_warnings)
    install(TARGETS keyrow_${component}_archive ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  endforeach()
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/keyrowConfig.cmake.in
  ${PROJECT_BINARY_DIR}/keyrowConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/keyrow)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/keyrowConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/keyrowConfig.cmake ${PROJECT_BINARY_DIR}/keyrowConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/keyrow COMPONENT dev)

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
install(FILES ${PROJECT_BINARY_DIR}/keyrow.pc DESTINATION ${keyrow_pc_dir} COMPONENT dev)

# The licence and the changelog travel with every installation (each
# Debian package also has its own copyright file, cmake/package.cmake).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)

# recordfile's manual page, with the version filled in, compressed as
# Debian keeps manual pages: -n leaves out the name and time of the file,
# so that two builds make the same bytes.
if(TARGET recordfile AND NOT WIN32)
  set(keyrow_man_page ${PROJECT_BINARY_DIR}/man/recordfile.1)
  configure_file(${PROJECT_SOURCE_DIR}/programs/recordfile/recordfile.1.in ${keyrow_man_page} @ONLY)
  find_program(KEYROW_GZIP gzip)
  if(KEYROW_GZIP)
    add_custom_command(OUTPUT ${keyrow_man_page}.gz
      COMMAND ${KEYROW_GZIP} -9nkf ${keyrow_man_page}
      DEPENDS ${keyrow_man_page} VERBATIM)
    add_custom_target(keyrow_man_page ALL DEPENDS ${keyrow_man_page}.gz)
    set(keyrow_man_page ${keyrow_man_page}.gz)
  endif()
  install(FILES ${keyrow_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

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
