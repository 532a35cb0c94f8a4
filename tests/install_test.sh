#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# install_test.sh BUILD_DIR CONSUMER_DIR CMAKE CC LIBDIR VERSION SONAME CFLAGS LDFLAGS CXX CXXFLAGS
#
# Installs the build into a fresh prefix with `cmake --install`, then checks
# the prefix and builds and runs the consumers against it
# (consume_installed.sh, which takes the same arguments after the prefix and
# reads the same variables).
set -euo pipefail
build=$1 cmake=$3
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d /tmp/kro-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "== install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || {
    cat "$work/install.log"
    echo "install_test: cmake --install failed" >&2
    exit 1
}
bash "$here/consume_installed.sh" "$prefix" "$@"
