# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# cmake -DREADME=... -DWORK=... -DCXX=... -DINCLUDE=... -DGENERATED_INCLUDE=...
#       -DLIBRARY=...
#       [-DCXX_FLAGS=...] [-DLINK_FLAGS=...] [-DEXTRA_LIBS=...] [-DWARNINGS_AS_ERRORS=ON]
#       -P readme_example.cmake
#
# Takes the one ```cpp block of README.md as it stands, compiles it against
# INCLUDE and GENERATED_INCLUDE (the build's, with kro_version.h) and the
# static library LIBRARY with strict warnings (errors with
# WARNINGS_AS_ERRORS), runs it and checks that it exits 0.  CXX_FLAGS and
# LINK_FLAGS are the build's own (a sanitizer build links the program with
# the sanitizer too); EXTRA_LIBS the libraries the static library needs
# beside it (OpenSSL's).
foreach(var README WORK CXX INCLUDE GENERATED_INCLUDE LIBRARY)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "readme_example.cmake needs -D${var}=...")
  endif()
endforeach()

file(READ ${README} text)
set(open_fence "```cpp\n")
string(FIND "${text}" "${open_fence}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${README} has no ```cpp block")
endif()
string(LENGTH "${open_fence}" fence_length)
math(EXPR start "${start} + ${fence_length}")
string(SUBSTRING "${text}" ${start} -1 rest)
string(FIND "${rest}" "\n```\n" end)
if(end EQUAL -1)
  message(FATAL_ERROR "the ```cpp block of ${README} is not closed")
endif()
string(SUBSTRING "${rest}" 0 ${end} program)
string(SUBSTRING "${rest}" ${end} -1 after)
string(FIND "${after}" "${open_fence}" another)
if(NOT another EQUAL -1)
  message(FATAL_ERROR "${README} has more than one ```cpp block: which is the example?")
endif()

file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/readme_example.cpp "${program}\n")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")
set(warning_flags -Wall -Wextra -Wpedantic)
if(WARNINGS_AS_ERRORS)
  list(APPEND warning_flags -Werror)
endif()
execute_process(
  COMMAND ${CXX} ${cxx_flags} -std=c++20 ${warning_flags}
    -I${INCLUDE} -I${GENERATED_INCLUDE} ${WORK}/readme_example.cpp ${LIBRARY} ${EXTRA_LIBS}
    -pthread ${link_flags}
    -o ${WORK}/readme_example
  RESULT_VARIABLE compiled)
if(NOT compiled EQUAL 0)
  message(FATAL_ERROR "the README's C++ example does not compile (${WORK}/readme_example.cpp)")
endif()
execute_process(COMMAND ${WORK}/readme_example RESULT_VARIABLE ran TIMEOUT 30)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "the README's C++ example exited with '${ran}', not 0")
endif()
message(STATUS "the README's C++ example compiled and ran")
