# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# cmake -DLIBRARY=libkro.so -DNM=nm -DPAGES=docs/man -P man_pages_cover_exports.cmake
#
# Every function the shared library exports has a manual page: its name is
# on the NAME line of a page docs/man/*.3.scd (its own, or one it shares),
# and every name on those lines is a function the library exports, so that
# a new call cannot come without its page, nor a page outlive its call.
foreach(var LIBRARY NM PAGES)
  if(NOT ${var})
    message(FATAL_ERROR "man_pages_cover_exports.cmake: ${var} not given")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_output RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_output}")
set(exported "")
foreach(line IN LISTS nm_lines)
  if(line MATCHES "^[0-9a-fA-F]* *[TW] ([^ @]+)")
    list(APPEND exported ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT exported MATCHES "kro_ctx_new")
  message(FATAL_ERROR "no kro_ functions among ${LIBRARY}'s symbols")
endif()

# The names on each page's NAME line ("a, b - what they do").
file(GLOB pages ${PAGES}/*.3.scd)
set(documented "")
foreach(page IN LISTS pages)
  file(STRINGS ${page} lines)
  set(in_name OFF)
  set(found OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^# NAME")
      set(in_name ON)
    elseif(in_name AND line MATCHES "^(.*[^ ]) +- ")
      string(REGEX REPLACE "[ \\\\]" "" names "${CMAKE_MATCH_1}")
      string(REPLACE "," ";" names "${names}")
      list(APPEND documented ${names})
      set(found ON)
      break()
    endif()
  endforeach()
  if(NOT found)
    message(SEND_ERROR "${page}: no NAME line (\"name, ... - what it does\")")
  endif()
endforeach()

set(undocumented ${exported})
list(REMOVE_ITEM undocumented ${documented})
set(stale ${documented})
list(REMOVE_ITEM stale ${exported})
if(undocumented)
  list(JOIN undocumented ", " text)
  message(SEND_ERROR "exported without a manual page: ${text} (write docs/man/NAME.3.scd, \
or add the name to the NAME line of the page it shares)")
endif()
if(stale)
  list(JOIN stale ", " text)
  message(SEND_ERROR "manual pages name functions the library does not export: ${text}")
endif()
