# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# cmake -DGROFF=groff "-DPAGES=a.3;b.7" -P man_pages_render.cmake
#
# Each built manual page renders with groff's man macros without a single
# warning (-ww: every kind of warning on), as man(1) and lintian read it.
if(NOT GROFF OR NOT PAGES)
  message(FATAL_ERROR "man_pages_render.cmake: GROFF and PAGES must be given")
endif()
set(failed OFF)
foreach(page IN LISTS PAGES)
  get_filename_component(dir ${page} DIRECTORY)
  # A .so link names its target relative to the man directory's parent.
  execute_process(COMMAND ${GROFF} -man -ww -z -I ${dir}/.. ${page}
    WORKING_DIRECTORY ${dir}/.. RESULT_VARIABLE rc ERROR_VARIABLE warnings)
  if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
    message(SEND_ERROR "${page}: groff -man -ww says:\n${warnings}")
    set(failed ON)
  endif()
endforeach()
if(NOT failed)
  list(LENGTH PAGES count)
  message(STATUS "${count} pages render without a warning")
endif()
