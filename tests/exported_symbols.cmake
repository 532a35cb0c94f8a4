# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# cmake -DLIBRARY=libkro.so -DHEADER=kro.h -DNM=nm -DOBJDUMP=objdump
#       -DSONAME=libkro.so.N -P exported_symbols.cmake
#
# Checks the shared library's interface: it defines, as dynamic symbols,
# exactly the functions kro.h declares with KRO_EXPORT (all named kro_), and
# its SONAME is the one given.
foreach(var LIBRARY HEADER NM OBJDUMP SONAME)
  if(NOT ${var})
    message(FATAL_ERROR "exported_symbols.cmake: ${var} not given")
  endif()
endforeach()

# The functions the header exports.
file(STRINGS ${HEADER} declarations REGEX "^KRO_EXPORT ")
set(declared "")
foreach(line IN LISTS declarations)
  if(NOT line MATCHES "[ *]([A-Za-z_][A-Za-z0-9_]*)\\(")
    message(FATAL_ERROR "cannot read the function name in kro.h: ${line}")
  endif()
  list(APPEND declared ${CMAKE_MATCH_1})
endforeach()
list(SORT declared)
if(NOT declared MATCHES "kro_ctx_new")
  message(FATAL_ERROR "found no KRO_EXPORT declarations in ${HEADER}")
endif()

# The symbols the library defines for others to use.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_output RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_output}")
set(defined "")
set(foreign "")
foreach(line IN LISTS nm_lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    list(APPEND defined ${CMAKE_MATCH_1})
    if(NOT CMAKE_MATCH_1 MATCHES "^kro_")
      list(APPEND foreign ${CMAKE_MATCH_1})
    endif()
  endif()
endforeach()
list(SORT defined)

if(foreign)
  list(JOIN foreign "\n  " foreign_text)
  message(SEND_ERROR "symbols exported that are not kro_ entry points:\n  ${foreign_text}")
endif()
if(NOT defined STREQUAL declared)
  set(missing ${declared})
  list(REMOVE_ITEM missing ${defined})
  set(extra ${defined})
  list(REMOVE_ITEM extra ${declared})
  message(SEND_ERROR "exported symbols differ from kro.h's KRO_EXPORT functions\n"
                     "  declared but not exported: ${missing}\n"
                     "  exported but not declared: ${extra}")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT dump MATCHES "SONAME +([^\n ]+)")
  message(SEND_ERROR "no SONAME in ${LIBRARY}")
elseif(NOT CMAKE_MATCH_1 STREQUAL SONAME)
  message(SEND_ERROR "SONAME is ${CMAKE_MATCH_1}, expected ${SONAME}")
endif()
