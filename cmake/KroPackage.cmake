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
# file, so that packages built against it depend on it in turn, and
# activates the ldconfig trigger.  Each package holds what Debian's policy
# asks of it, so that lintian finds no error (.ci/run runs it): the
# licence as /usr/share/doc/PACKAGE/copyright in the machine-readable
# format, the changelog as changelog.gz beside it (the packages are native:
# their version is the project's, with no Debian revision, so lintian wants
# that name rather than changelog.Debian.gz), and the manual pages.
# The Maintainer: lintian refuses an address on localhost (bogus-mail-host);
# the project has no mail host of its own, so the address is on .invalid,
# the name reserved for addresses that must never resolve (RFC 2606), which
# lintian accepts and no mail can be misdelivered to.
set(kro_contact "libkro authors <libkro@users.noreply.invalid>")
set(KRO_PACKAGE_CONTACT "${kro_contact}" CACHE STRING "The Maintainer of the Debian packages")
# A build directory configured before keeps the old default on localhost.
if(KRO_PACKAGE_CONTACT STREQUAL "libkro developers <libkro@localhost>")
  set(KRO_PACKAGE_CONTACT "${kro_contact}" CACHE STRING "The Maintainer of the Debian packages"
    FORCE)
endif()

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
set(CPACK_DEBIAN_PACKAGE_SOURCE libkro)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A shlibs file for the shared library: any later version of the same
# SONAME serves a program built against this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# Each package's description: its first line the synopsis, then the text.
if(KRO_HAVE_TLS)
  set(kro_transports "local inter-process connections (ipc:// endpoints, Unix stream
sockets), TCP (tcp:// endpoints, IPv4 and IPv6) and TLS 1.3 over TCP
(tls+tcp://)")
else()
  set(kro_transports "local inter-process connections (ipc:// endpoints, Unix stream
sockets) and TCP (tcp:// endpoints, IPv4 and IPv6)")
endif()
set(kro_about "libkro moves multi-frame messages between request and reply sockets
over ${kro_transports}.  All I/O runs on the calling thread.  Its interface
is in C, with a header-only C++20 interface over it.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkro${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The ldconfig trigger.  CPack's own postinst and postrm, which call
# ldconfig as well (lintian: maintscript-calls-ldconfig, a warning), come
# with the shlibs file; the trigger is what Debian asks for, the calls are
# redundant and harmless, and the package's lintian overrides say so
# (cmake/debian/libkro.lintian-overrides).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "request and reply messaging library
${kro_about}

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkro-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# kro.pc's Requires.private and the CMake package's find_dependency(OpenSSL)
# need OpenSSL's development files where TLS is built in.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${CPACK_PACKAGE_VERSION})")
if(KRO_HAVE_TLS)
  string(APPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ", libssl-dev (>= 3)")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "request and reply messaging library (development files)
${kro_about}

This package holds kro.h and kro.hpp, the static library, the CMake package
kro (find_package(kro)), the pkg-config file kro.pc, the manual pages of
the calls and kro(7), and example programs.")

set(CPACK_DEBIAN_KROCAT_PACKAGE_NAME krocat)
set(CPACK_DEBIAN_KROCAT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_KROCAT_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_KROCAT_DESCRIPTION "request and reply messages from the command line
krocat is a request client or a reply server of libkro on the command line,
for scripts and for debugging a service: it sends the frames given as text
or files, and prints what it receives as text, hex or raw bytes.")

# The copyright file: LICENSE in Debian's machine-readable format, its text
# indented under its License field (an empty line written " .").
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE kro_license_lines)
set(kro_license_text "")
foreach(line IN LISTS kro_license_lines)
  if(line STREQUAL "")
    string(APPEND kro_license_text " .\n")
  else()
    string(APPEND kro_license_text " ${line}\n")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/copyright CONTENT "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: libkro
Upstream-Contact: ${KRO_PACKAGE_CONTACT}

Files: *
Copyright: 2026 The libkro authors
License: Expat
${kro_license_text}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/debian/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} c)
  set(dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${c}_PACKAGE_NAME})
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${dir} COMPONENT ${component})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/libkro.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} COMPONENT runtime)

# The examples, in the development package: their sources, to read and
# build against the installed library.
if(KRO_BUILD_EXAMPLES)
  file(GLOB kro_example_sources ${PROJECT_SOURCE_DIR}/examples/*.c)
  install(FILES ${kro_example_sources} DESTINATION
    ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME}/examples
    COMPONENT development)
endif()

include(CPack)
