# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# What `cmake --install` puts under the prefix: kro.h with its
# kro_version.h and kro.hpp (the C++ interface, header-only, beside them),
# the static and the shared library (with its SONAME links), the CMake
# package kro (targets kro::kro, shared, and kro::kro_static), the
# pkg-config file kro.pc and, unless KRO_BUILD_KROCAT is off, the
# command-line tool krocat.  Each file belongs to one of three components,
# which cpack makes into a package each (cmake/KroPackage.cmake): runtime
# (the shared library under its SONAME), development (the rest of the
# library) and krocat.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KRO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kro)

# libkro.so.MAJOR and the file it names are the run time's; the link
# libkro.so, which only a build of a program looks for, is the development's.
install(TARGETS kro kro_shared EXPORT kroTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/kro.h ${KRO_GENERATED_INCLUDE_DIR}/kro_version.h
  ${PROJECT_SOURCE_DIR}/include/kro.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)
install(EXPORT kroTargets NAMESPACE kro:: DESTINATION ${KRO_CMAKE_DIR} COMPONENT development)
if(TARGET krocat)
  install(TARGETS krocat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT krocat)
endif()

# The C++ run-time libraries that a link by the C compiler lacks (libstdc++
# and libm with GCC): a program in C linked with the static library needs
# them named.
set(KRO_CXX_RUNTIME_LIBRARIES "")
foreach(lib IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
  if(NOT lib IN_LIST CMAKE_C_IMPLICIT_LINK_LIBRARIES)
    list(APPEND KRO_CXX_RUNTIME_LIBRARIES ${lib})
  endif()
endforeach()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kroConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kroConfig.cmake
  INSTALL_DESTINATION ${KRO_CMAKE_DIR})
# The SONAME changes with the major version, and so does the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kroConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kroConfig.cmake ${PROJECT_BINARY_DIR}/kroConfigVersion.cmake
  DESTINATION ${KRO_CMAKE_DIR} COMPONENT development)

# kro.pc finds the prefix from its own directory, so that the installed tree
# can move; directories given as absolute paths stay as given.
file(RELATIVE_PATH KRO_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KRO_PC_PREFIX "${KRO_PC_PREFIX}")
set(KRO_PC_PREFIX "\${pcfiledir}/${KRO_PC_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KRO_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KRO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KRO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
# A static link also needs the C++ run-time libraries and the thread library.
set(KRO_PC_LIBS_PRIVATE "")
foreach(lib IN LISTS KRO_CXX_RUNTIME_LIBRARIES)
  string(APPEND KRO_PC_LIBS_PRIVATE " -l${lib}")
endforeach()
string(APPEND KRO_PC_LIBS_PRIVATE " -pthread")
# And OpenSSL, for tls+tcp://.
set(KRO_PC_REQUIRES_PRIVATE "")
if(KRO_HAVE_TLS)
  set(KRO_PC_REQUIRES_PRIVATE " libssl libcrypto")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kro.pc.in ${PROJECT_BINARY_DIR}/kro.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
