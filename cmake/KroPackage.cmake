# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# Debian packages, one per install component (cmake/KroInstall.cmake), made
# by `cpack -G DEB` in a build directory (or `cpack --preset release`):
#   libkroN     the shared library, N its SONAME's major version
#   libkro-dev  the headers, the static library, the libkro.so link, the
#               CMake package and kro.pc; it needs libkroN of its own version
#   krocat      the command-line tool (linked with the static library)
# Each takes its version from project().  The packages install under /usr,
# the libraries into the build's CMAKE_INSTALL_LIBDIR (the multiarch
# directory, lib/<triplet>, where the build's prefix is /usr, as in the
# release preset).  dpkg-shlibdeps finds what the shared library and krocat
# load (the C and C++ run-time libraries, and any library added to the link
# later) and names their packages; the runtime package carries a shlibs
# file, so that packages built against it depend on it in turn, and runs
# ldconfig.
set(KRO_PACKAGE_CONTACT "libkro developers <libkro@localhost>" CACHE STRING
  "The Maintainer of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libkro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KRO_PACKAGE_CONTACT})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET krocat)
  list(APPEND CPACK_COMPONENTS_ALL krocat)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A shlibs file for the shared library: any later version of the same
# SONAME serves a program built against this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# Each package's description: its first line the synopsis, then the text.
set(kro_about "libkro moves multi-frame messages between request and reply sockets
over local inter-process connections (ipc:// endpoints, Unix stream sockets)
and TCP (tcp:// endpoints, IPv4 and IPv6).  All I/O runs on the calling
thread.  Its interface is in C, with a header-only C++20 interface over it.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkro${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "request and reply messaging library
${kro_about}

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkro-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${CPACK_PACKAGE_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "request and reply messaging library (development files)
${kro_about}

This package holds kro.h and kro.hpp, the static library, the CMake package
kro (find_package(kro)) and the pkg-config file kro.pc.")

set(CPACK_DEBIAN_KROCAT_PACKAGE_NAME krocat)
set(CPACK_DEBIAN_KROCAT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_KROCAT_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_KROCAT_DESCRIPTION "request and reply messages from the command line
krocat is a request client or a reply server of libkro on the command line,
for scripts and for debugging a service: it sends the frames given as text
or files, and prints what it receives as text, hex or raw bytes.")

include(CPack)
