# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# cmake -DTEXT=... -P packages_missing.cmake
#
# The test test_packages_installed, defined only when a package the suite
# needs was not found: it fails, printing TEXT (what is not built and how to
# install what it needs).
message(FATAL_ERROR "${TEXT}")
