# kro.h states the library's version in KRO_VERSION_MAJOR/MINOR/PATCH for
# programs built against it; project(VERSION) states it for the build, the
# SONAME and the packages.  Stop the configure when the two disagree.
set(kro_header ${PROJECT_SOURCE_DIR}/include/kro.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kro_header})
foreach(part MAJOR MINOR PATCH)
  file(STRINGS ${kro_header} kro_line REGEX "^#define KRO_VERSION_${part} ")
  string(REGEX MATCH "[0-9]+$" kro_header_${part} "${kro_line}")
endforeach()
set(kro_header_version "${kro_header_MAJOR}.${kro_header_MINOR}.${kro_header_PATCH}")
if(NOT kro_header_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/kro.h gives version ${kro_header_version} "
                      "but CMakeLists.txt gives ${PROJECT_VERSION}: make them the same")
endif()
