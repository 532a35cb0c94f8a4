#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# package_test.sh BUILD_DIR CONSUMER_DIR CMAKE CC LIBDIR VERSION SONAME CFLAGS LDFLAGS CXX CXXFLAGS
#
# Makes the build's Debian packages with cpack into a fresh directory and
# checks each: its name (the runtime's from the SONAME), version,
# architecture, dependencies (the runtime on exactly the packages of the
# libraries it loads, the development package on the runtime of its own
# version and, where TLS is built in, on OpenSSL's development files), files
# (each in one package only; each package's copyright and changelog; a
# manual page for every exported call, kro(7), krocat(1); the examples), the
# runtime's shlibs file and its ldconfig trigger.  Then unpacks all of them into a fresh root (dpkg-deb -x)
# and checks the tree under its /usr as an install is checked, consumers
# built and run against it included (consume_installed.sh, which takes the
# same arguments after the prefix and reads the same variables).  CPACK
# names the cpack binary (default cpack); KROCAT set means that krocat is
# built, and packaged; TLS=ON that the library has tls+tcp://.
set -euo pipefail
build=$1 libdir=$5 version=$6 soname=$7
here=$(cd "$(dirname "$0")" && pwd)
cpack=${CPACK:-cpack}

work=$(mktemp -d /tmp/kro-packages-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "package_test: $*" >&2
    exit 1
}
step() { echo "== $*"; }

arch=$(dpkg --print-architecture)
runtime=libkro${soname#libkro.so.}
names=("$runtime" libkro-dev)
if [ -n "${KROCAT:-}" ]; then names+=(krocat); fi
deb() { echo "$work/packages/${1}_${version}_${arch}.deb"; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
# The files (not directories) a package holds, without the leading ".".
files() { dpkg-deb -c "$(deb "$1")" | awk '$6 !~ /\/$/ { print substr($6, 2) }' | sort; }

step "cpack -G DEB"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
made=$(find "$work/packages" -maxdepth 1 -name "*.deb" -printf "%f\n" | sort)
expected=$(for n in "${names[@]}"; do basename "$(deb "$n")"; done | sort)
[ "$made" = "$expected" ] || fail "cpack made [$made], not [$expected]"

step "names, versions, architectures, files"
for n in "${names[@]}"; do
    [ "$(field "$n" Package)" = "$n" ] || fail "$(deb "$n") holds package '$(field "$n" Package)'"
    [ "$(field "$n" Version)" = "$version" ] || fail "$n has version '$(field "$n" Version)'"
    [ "$(field "$n" Architecture)" = "$arch" ] || fail "$n is for '$(field "$n" Architecture)'"
    files "$n" >"$work/$n.files"
done
lib=/usr/$libdir
# Every package has its copyright file and changelog (lintian's no-copyright-file
# and no-changelog are errors).
docs() { printf '%s\n' "/usr/share/doc/$1/changelog.gz" "/usr/share/doc/$1/copyright"; }
{ printf '%s\n' "$lib/$soname" "$lib/libkro.so.$version" "/usr/share/lintian/overrides/$runtime"
  docs "$runtime"; } | sort | cmp -s - "$work/$runtime.files" ||
    { cat "$work/$runtime.files"; fail "$runtime holds more or less than the shared library and its documents"; }
if [ -n "${KROCAT:-}" ]; then
    { printf '%s\n' "/usr/$KROCAT" /usr/share/man/man1/krocat.1.gz; docs krocat; } | sort |
        cmp -s - "$work/krocat.files" ||
        { cat "$work/krocat.files"; fail "krocat holds more or less than krocat, its page and documents"; }
fi
docs libkro-dev | while read -r f; do
    grep -qxF "$f" "$work/libkro-dev.files" || fail "libkro-dev lacks $f"
done
for f in /usr/share/man/man7/kro.7.gz /usr/share/doc/libkro-dev/examples/request_client.c \
    /usr/share/doc/libkro-dev/examples/tls_server.c /usr/share/doc/libkro-dev/examples/tls_client.c \
    /usr/share/doc/libkro-dev/examples/pipelined_client.c; do
    grep -qxF "$f" "$work/libkro-dev.files" || fail "libkro-dev lacks $f"
done
shared=$(sort "$work"/*.files | uniq -d)
[ -z "$shared" ] || fail "files in two packages: $shared"

step "dependencies, shlibs, ldconfig"
dev_depends="$runtime (= $version)"
if [ "${TLS:-}" = ON ]; then dev_depends+=", libssl-dev (>= 3)"; fi
[ "$(field libkro-dev Depends)" = "$dev_depends" ] ||
    fail "libkro-dev depends on '$(field libkro-dev Depends)', not '$dev_depends'"
[ "$(dpkg-deb -I "$(deb "$runtime")" shlibs)" = "libkro ${soname#libkro.so.} $runtime (>= $version)" ] ||
    fail "$runtime's shlibs file is '$(dpkg-deb -I "$(deb "$runtime")" shlibs)'"
triggers=$(dpkg-deb -I "$(deb "$runtime")" triggers) || fail "$runtime has no triggers file"
grep -qx "activate-noawait ldconfig" <<<"$triggers" ||
    fail "$runtime does not activate the ldconfig trigger"

for n in "${names[@]}"; do dpkg-deb -x "$(deb "$n")" "$work/root"; done
for n in "${names[@]}"; do
    grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
        "$work/root/usr/share/doc/$n/copyright" ||
        fail "$n's copyright file is not in the machine-readable format"
done
# grep reads to the end (no -q): under pipefail, a grep that stops at its
# first match can leave objdump writing into a closed pipe, and fail.
objdump -p "$work/root$lib/libkro.so.$version" | grep -E "SONAME +$soname\$" >/dev/null ||
    fail "the packaged library's SONAME is not $soname"
# A manual page for every call the packaged library exports.
while read -r call; do
    [ -f "$work/root/usr/share/man/man3/$call.3.gz" ] || fail "libkro-dev has no page $call(3)"
done < <(nm -D --defined-only "$work/root$lib/libkro.so.$version" | awk '$2 == "T" { print $3 }')

# The package that owns a library the loader finds at PATH (dpkg knows it
# by the path its package ships, which on a merged /usr may be the other
# one of /lib/... and /usr/lib/...).
owner() {
    local path=$1 other=$1
    case $path in
    /lib/*) other=/usr$path ;;
    /usr/lib/*) other=${path#/usr} ;;
    esac
    { dpkg -S "$path" 2>/dev/null || dpkg -S "$other" 2>/dev/null; } | sed -n '1s/:.*//p' | grep .
}
# PACKAGE's Depends must name the package of every library that FILE (one
# of its files) loads, whatever is linked in, and no libkro.
depends_on_what_it_loads() {
    local package=$1 file=$2 depends depended loaded needed path owned
    depends=$(field "$package" Depends)
    ! grep -q libkro <<<"$depends" || fail "$package depends on a libkro: $depends"
    # The package names alone: "libc6 (>= 2.34), libgcc-s1 (>= 3.0)" gives
    # libc6 and libgcc-s1.
    depended=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
    loaded=$(ldd "$work/root$file") || fail "ldd $file failed"
    while read -r needed; do
        # "libc.so.6 => /lib/.../libc.so.6 (0x...)", or the loader's
        # "/lib64/ld-linux-x86-64.so.2 (0x...)".
        path=$(awk -v lib="/$needed" '$1 == substr(lib, 2) { print $3 }
            substr($1, length($1) - length(lib) + 1) == lib { print $1 }' <<<"$loaded")
        [ -n "$path" ] || fail "$file needs $needed, which this system does not have"
        owned=$(owner "$path") || fail "no package owns $path, which $file loads"
        grep -qxF "$owned" <<<"$depended" ||
            fail "$package loads $needed (package $owned) but depends only on: $depends"
    done < <(objdump -p "$work/root$file" | awk '$1 == "NEEDED" { print $2 }')
}
depends_on_what_it_loads "$runtime" "$lib/libkro.so.$version"
if [ -n "${KROCAT:-}" ]; then depends_on_what_it_loads krocat "/usr/$KROCAT"; fi

bash "$here/consume_installed.sh" "$work/root/usr" "$@"
echo "package_test: all checks passed"
