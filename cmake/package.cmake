# cpack in a configured build makes a Debian package and a .tar.gz of what
# cmake --install installs: the headers, the libraries (static or shared, as
# built), the CMake package, keyrow.pc and the recordfile tool.
set(CPACK_PACKAGE_NAME keyrow)
set(CPACK_PACKAGE_VENDOR "the keyrow developers")
set(CPACK_PACKAGE_CONTACT "the keyrow developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Keyrow<T, K>, an array without bounds over an integral key in which\n"
  "only the elements touched exist; String, an owning heap text; Docket,\n"
  "an indexed record file held open exclusively and changed by commits\n"
  "that a crash cannot tear; and recordfile, a tool to show, check and\n"
  "change such a file. Headers, libraries, a CMake package and keyrow.pc.")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR "")
# No licence has been chosen yet; share/doc/keyrow/copyright says so.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}")
include(CPack)
