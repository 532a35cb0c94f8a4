#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# consume_installed.sh PREFIX BUILD_DIR CONSUMER_DIR CMAKE CC LIBDIR VERSION SONAME CFLAGS LDFLAGS
#                      CXX CXXFLAGS
#
# Checks libkro as installed under PREFIX, by `cmake --install` of the build
# in BUILD_DIR (install_test.sh) or from its Debian packages
# (package_test.sh): what PREFIX holds, nothing there naming the build tree,
# and VERSION everywhere (krocat --version, kro.pc, the CMake package, the
# header and the library); then builds and runs the consumer programs
# against it: the C one (CONSUMER_DIR) and the C++ one (CONSUMER_DIR/cxx,
# through kro.hpp), each found through the CMake package (linked with the
# shared and with the static library) and through pkg-config.  CFLAGS, CXXFLAGS and LDFLAGS are the build's own (so
# that a sanitizer build links its consumers with the sanitizer too).
# PKG_CONFIG names the pkg-config binary (default pkg-config); KROCAT, when
# set, is where krocat must be installed, relative to the prefix;
# WARNINGS_AS_ERRORS=ON makes the C++ consumer's warnings errors.
set -euo pipefail
prefix=$1 build=$2 consumer=$3 cmake=$4 cc=$5 libdir=$6 version=$7 soname=$8 cflags=$9
ldflags=${10} cxx=${11} cxxflags=${12}

pkg_config=${PKG_CONFIG:-pkg-config}
werror=${WARNINGS_AS_ERRORS:-OFF}
werror_flag=
if [ "$werror" = ON ]; then werror_flag=-Werror; fi

work=$(mktemp -d /tmp/kro-consume-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "consume_installed: $*" >&2
    exit 1
}
step() { echo "== $*"; }

step "what $prefix holds"
for f in include/kro.h include/kro_version.h include/kro.hpp "$libdir/libkro.a" \
    "$libdir/libkro.so" "$libdir/$soname" "$libdir/libkro.so.$version" \
    "$libdir/cmake/kro/kroConfig.cmake" \
    "$libdir/cmake/kro/kroConfigVersion.cmake" "$libdir/cmake/kro/kroTargets.cmake" \
    "$libdir/pkgconfig/kro.pc"; do
    [ -e "$prefix/$f" ] || fail "the install has no $f"
done
[ "$(readlink "$prefix/$libdir/libkro.so")" = "$soname" ] || fail "libkro.so does not link to $soname"
if [ -n "${KROCAT:-}" ]; then
    [ -x "$prefix/$KROCAT" ] || fail "the install has no $KROCAT"
    out=$("$prefix/$KROCAT" --version) || fail "the installed krocat --version failed"
    [ "$out" = "krocat (libkro) $version" ] || fail "the installed krocat --version printed '$out'"
fi
# Nothing of the build tree may leak into the installed package.
if grep -rl "$build" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig"; then
    fail "the package files name the build tree"
fi

# Runs a consumer and checks that it used the installed library, or no
# shared libkro at all when linked statically.
run_consumer() {
    local program=$1 linkage=$2 endpoint=$3
    local deps
    deps=$(ldd "$program") || fail "ldd $program failed"
    if [ "$linkage" = shared ]; then
        grep -q "libkro.so.* => $prefix/$libdir/$soname" <<<"$deps" ||
            { echo "$deps"; fail "$program does not load the installed $soname"; }
    elif grep -q libkro <<<"$deps"; then
        echo "$deps"
        fail "$program, linked statically, loads a shared libkro"
    fi
    local out
    out=$("$program" "$endpoint") || fail "$program failed"
    [ "$out" = "ok $version" ] || fail "$program printed '$out', not 'ok $version'"
}

# Configures and builds the consumer project in SOURCE into BUILD_DIR against
# the installed package, with the compiler settings given after them.
build_consumer() {
    local source=$1 dir=$2
    shift 2
    "$cmake" -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON \
        -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DKRO_EXPECTED_VERSION="$version" "$@" \
        >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; fail "configuring $source failed"; }
    local found
    found=$(sed -n 's/^kro_DIR:PATH=//p' "$dir/CMakeCache.txt")
    [ "$found" = "$prefix/$libdir/cmake/kro" ] || fail "find_package found kro in '$found'"
    "$cmake" --build "$dir" >"$dir.build.log" 2>&1 ||
        { cat "$dir.build.log"; fail "building $source failed"; }
}

step "consumer through the CMake package"
build_consumer "$consumer" "$work/cmake-build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags"
run_consumer "$work/cmake-build/consumer_shared" shared "ipc://$work/shared"
run_consumer "$work/cmake-build/consumer_static" static "ipc://$work/static"

step "C++ consumer (kro.hpp) through the CMake package"
build_consumer "$consumer/cxx" "$work/cmake-build-cxx" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_COMPILE_WARNING_AS_ERROR="$werror"
run_consumer "$work/cmake-build-cxx/consumer_cxx_shared" shared "ipc://$work/cxx-shared"
run_consumer "$work/cmake-build-cxx/consumer_cxx_static" static "ipc://$work/cxx-static"

step "consumer through pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[ "$("$pkg_config" --modversion kro)" = "$version" ] || fail "pkg-config gives another version"
pc_prefix=$("$pkg_config" --variable=prefix kro)
[ "$(cd "$pc_prefix" && pwd -P)" = "$(cd "$prefix" && pwd -P)" ] ||
    fail "kro.pc's prefix is $pc_prefix"
# shellcheck disable=SC2046,SC2086  # the flags are lists of words
"$cc" $cflags -o "$work/consumer_pc" "$consumer/consumer.c" \
    $("$pkg_config" --cflags --libs kro) $ldflags || fail "building with pkg-config's flags failed"
LD_LIBRARY_PATH="$prefix/$libdir" run_consumer "$work/consumer_pc" shared "ipc://$work/pc"
# The static library with what `pkg-config --static` says it needs beside it
# (the C++ run-time, threads, OpenSSL).
static_libs=$("$pkg_config" --libs --static kro | sed 's/\(^\| \)-lkro\( \|$\)/ /')
# shellcheck disable=SC2046,SC2086  # the flags are lists of words
"$cc" $cflags -o "$work/consumer_pc_static" "$consumer/consumer.c" \
    $("$pkg_config" --cflags kro) "$prefix/$libdir/libkro.a" $static_libs $ldflags ||
    fail "building statically with pkg-config's flags failed"
run_consumer "$work/consumer_pc_static" static "ipc://$work/pc-static"
# shellcheck disable=SC2046,SC2086  # the flags are lists of words
"$cxx" $cxxflags -std=c++20 -Wall -Wextra -Wpedantic $werror_flag -o "$work/consumer_cxx_pc" \
    "$consumer/cxx/consumer.cpp" $("$pkg_config" --cflags --libs kro) $ldflags ||
    fail "building the C++ consumer with pkg-config's flags failed"
LD_LIBRARY_PATH="$prefix/$libdir" run_consumer "$work/consumer_cxx_pc" shared "ipc://$work/cxx-pc"
echo "consume_installed: all checks passed"
