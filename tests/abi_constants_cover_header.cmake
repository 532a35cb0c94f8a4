# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# cmake -DHEADER=kro.h -DPINS=abi_constants.c -P abi_constants_cover_header.cmake
#
# Every constant kro.h defines (KRO_OPTION_*, KRO_SOCKET_*, KRO_E*, ...) has
# its value pinned in abi_constants.c, so that a new one cannot come without
# its pin, and no renumbering can pass unseen.  The version macros, which
# change with each release, are not constants of the ABI.
foreach(var HEADER PINS)
  if(NOT ${var})
    message(FATAL_ERROR "abi_constants_cover_header.cmake: ${var} not given")
  endif()
endforeach()
file(STRINGS ${HEADER} defines REGEX "^#define KRO_[A-Z0-9_]+[ \t(]")
file(READ ${PINS} pins)
set(unpinned "")
set(count 0)
foreach(line IN LISTS defines)
  string(REGEX MATCH "KRO_[A-Z0-9_]+" name "${line}")
  if(name MATCHES "^KRO_(EXPORT|H_INCLUDED|VERSION.*|MAKE_VERSION)$")
    continue()
  endif()
  math(EXPR count "${count} + 1")
  if(NOT pins MATCHES "PIN\\(${name}, ")
    list(APPEND unpinned ${name})
  endif()
endforeach()
if(count LESS 10)
  message(FATAL_ERROR "read only ${count} constants from ${HEADER}")
endif()
if(unpinned)
  list(JOIN unpinned ", " text)
  message(FATAL_ERROR "constants of kro.h without their value pinned in ${PINS}: ${text}")
endif()
