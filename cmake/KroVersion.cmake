# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# The library's version is project(VERSION) alone: the SONAME, kro.pc, the
# CMake package and the Debian packages take it from there, and so does
# kro.h, through kro_version.h, written here into the build's include
# directory (KRO_GENERATED_INCLUDE_DIR) from include/kro_version.h.in and
# installed beside kro.h.
if(NOT PROJECT_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "project(VERSION ${PROJECT_VERSION}): give MAJOR.MINOR.PATCH")
endif()
# KRO_MAKE_VERSION packs the parts into one number, two decimal digits each
# for minor and patch.
if(PROJECT_VERSION_MINOR GREATER 99 OR PROJECT_VERSION_PATCH GREATER 99)
  message(FATAL_ERROR "project(VERSION ${PROJECT_VERSION}): minor and patch must stay below 100")
endif()
set(KRO_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/include/kro_version.h.in
  ${KRO_GENERATED_INCLUDE_DIR}/kro_version.h @ONLY)
