# cpack in a configured build makes Debian packages and a .tar.gz of what
# cmake --install installs. The packages are laid out as Debian's own
# libraries are, one for each component of cmake/install.cmake:
#   libkeyrow-text0.1, libkeyrow-recordfile0.1
#                  the shared libraries, one package for each soname (a
#                  shared build only), with shlibs and the ldconfig trigger
#   libkeyrow-dev  headers, static archives, .so links, the CMake package
#                  and keyrow.pc
#   keyrow-tools   recordfile and its manual page
# Configured with CMAKE_INSTALL_PREFIX=/usr, GNUInstallDirs puts the
# libraries in the multiarch directory (lib/x86_64-linux-gnu), as Debian
# does; the packages install below /usr whatever the prefix.
set(CPACK_PACKAGE_NAME keyrow)
set(CPACK_PACKAGE_VENDOR "the keyrow authors")
set(KEYROW_PACKAGE_MAINTAINER "the keyrow authors <keyrow@example.org>" CACHE STRING
  "Maintainer of the Debian packages: a name and an address")
set(CPACK_PACKAGE_CONTACT "${KEYROW_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description starts with its own summary line; cpack puts
# the project's summary before it unless that is cpack's own default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}")
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Debian ships binaries stripped; the build tree keeps its debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# cmake/cpack-options.cmake.in has dpkg-shlibdeps name what the binaries
# need of the C and C++ runtimes.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
find_program(KEYROW_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT KEYROW_DPKG_SHLIBDEPS)
  set(KEYROW_DPKG_SHLIBDEPS "")
endif()
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(keyrow_soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
get_target_property(keyrow_text_type keyrow_text TYPE)
set(keyrow_shared OFF)
if(keyrow_text_type STREQUAL "SHARED_LIBRARY")
  set(keyrow_shared ON)
endif()

set(CPACK_COMPONENTS_ALL dev)
if(TARGET recordfile)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(keyrow_library_packages)
if(keyrow_shared)
  set(keyrow_runtime_text "libkeyrow_text, a shared library of keyrow, holds String, an owning
NUL-terminated heap text.")
  set(keyrow_runtime_recordfile "libkeyrow_recordfile, a shared library of keyrow, holds Docket, an
indexed record file held open exclusively and changed by commits that a
crash cannot tear.")
  foreach(library IN ITEMS text recordfile)
    string(TOUPPER "RUNTIME_${library}" upper)
    set(package libkeyrow-${library}${keyrow_soversion})
    list(APPEND CPACK_COMPONENTS_ALL runtime_${library})
    list(APPEND keyrow_library_packages "${package} (= ${PROJECT_VERSION})")
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
    set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION libs)
    set(CPACK_COMPONENT_${upper}_DESCRIPTION
      "keyrow's ${library} library\n${keyrow_runtime_${library}}")
    # shlibs tells dpkg-shlibdeps which package holds the soname; the
    # trigger has ldconfig run once the library is in place.
    set(control ${PROJECT_BINARY_DIR}/debian/${package})
    file(WRITE ${control}/shlibs "libkeyrow_${library} ${keyrow_soversion} ${package} (>= ${PROJECT_VERSION})\n")
    file(WRITE ${control}/triggers "activate-noawait ldconfig\n")
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${control}/shlibs ${control}/triggers)
  endforeach()
endif()
list(JOIN keyrow_library_packages "," keyrow_library_depends)

# For each package with binaries: COMPONENT|keyrow's packages it needs
# (or -)|its binaries, which cmake/cpack-options.cmake.in completes with
# what they need of the system. The file names are known once generated.
if(keyrow_shared)
  set(KEYROW_PACKAGE_BINARIES
    "RUNTIME_TEXT|-|$<TARGET_FILE:keyrow_text>"
    "RUNTIME_RECORDFILE|libkeyrow-text${keyrow_soversion} (= ${PROJECT_VERSION})|$<TARGET_FILE:keyrow_recordfile>"
    "TOOLS|${keyrow_library_depends}|$<TARGET_FILE:recordfile>")
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${keyrow_library_depends}")
  string(REPLACE "," ", " CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${CPACK_DEBIAN_DEV_PACKAGE_DEPENDS}")
else()
  set(KEYROW_PACKAGE_BINARIES "TOOLS|-|$<TARGET_FILE:recordfile>")
endif()
if(NOT TARGET recordfile)
  list(FILTER KEYROW_PACKAGE_BINARIES EXCLUDE REGEX "^TOOLS[|]")
endif()
set(keyrow_items "")
foreach(item IN LISTS KEYROW_PACKAGE_BINARIES)
  string(APPEND keyrow_items "\n    \"${item}\"")
endforeach()
set(KEYROW_PACKAGE_BINARIES "${keyrow_items}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-options.cmake.in ${PROJECT_BINARY_DIR}/debian/cpack-options.cmake.in
  @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/debian/cpack-options.cmake
  INPUT ${PROJECT_BINARY_DIR}/debian/cpack-options.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/debian/cpack-options.cmake)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkeyrow-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "sparse arrays and an indexed record file: development files
Keyrow<T, K>, an array without bounds over an integral key in which only
the elements touched exist (header only); String, an owning heap text; and
Docket, an indexed record file held open exclusively and changed by commits
that a crash cannot tear. The headers, the static archives, the links to
the shared libraries, a CMake package and keyrow.pc.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME keyrow-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "tool to show, check and change a keyrow record file
recordfile shows a record file's header and entries (as a table or as JSON
Lines), checks that it loads, creates one, and sets, appends and compacts
its entries, each change committed whole or not at all.")

# Each package's share/doc/PACKAGE: the copyright file (the MIT licence in
# Debian's machine-readable form) and the changelog that Debian asks of a
# native package, compressed. Installed by cpack alone: EXCLUDE_FROM_ALL
# keeps them out of a plain cmake --install.
set(KEYROW_PACKAGE_DATE "Mon, 04 Jan 2027 00:00:00 +0000")
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
find_program(KEYROW_GZIP gzip)
if(KEYROW_GZIP)
  execute_process(COMMAND ${KEYROW_GZIP} -9nc ${PROJECT_BINARY_DIR}/debian/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
endif()

include(CPack)
