# keyrow_compiled_library(TARGET COMPONENT): what every compiled library of
# the project shares. A shared library exports what its headers mark with
# KEYROW_<COMPONENT>_EXPORT (keyrow/<component>/export.hpp, generated) and
# hides everything else, inline functions and template instances included,
# so that its ABI is what the headers declare. A static archive is built
# position-independent by default, so that a user can link it into a shared
# library of their own; its users get KEYROW_STATIC, under which the export
# macros are empty.
include(GenerateExportHeader)

function(keyrow_compiled_library target component)
  string(TOUPPER "${component}" upper)
  # The ABI may change with every minor version while the major is 0, as
  # the CMake package's SameMinorVersion compatibility says.
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # Unless the builder says otherwise with CMAKE_POSITION_INDEPENDENT_CODE.
  if(NOT DEFINED CMAKE_POSITION_INDEPENDENT_CODE)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  generate_export_header(${target}
    BASE_NAME keyrow_${component}
    EXPORT_MACRO_NAME KEYROW_${upper}_EXPORT
    EXPORT_FILE_NAME ${KEYROW_EXPORT_INCLUDE_DIR}/keyrow/${component}/export.hpp
    STATIC_DEFINE KEYROW_STATIC)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${KEYROW_EXPORT_INCLUDE_DIR}>)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    target_compile_definitions(${target} PUBLIC KEYROW_STATIC)
  endif()
endfunction()
