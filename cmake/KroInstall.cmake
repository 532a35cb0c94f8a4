# What `cmake --install` puts under the prefix: kro.h and kro.hpp (the C++
# interface, header-only, beside it), the static and the shared library
# (with its SONAME links), the CMake package kro (targets kro::kro, shared,
# and kro::kro_static), the pkg-config file kro.pc and, unless
# KRO_BUILD_KROCAT is off, the command-line tool krocat.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KRO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kro)

install(TARGETS kro kro_shared EXPORT kroTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kro.h ${PROJECT_SOURCE_DIR}/include/kro.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kroTargets NAMESPACE kro:: DESTINATION ${KRO_CMAKE_DIR})
if(TARGET krocat)
  install(TARGETS krocat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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
  DESTINATION ${KRO_CMAKE_DIR})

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
install(FILES ${PROJECT_BINARY_DIR}/kro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
