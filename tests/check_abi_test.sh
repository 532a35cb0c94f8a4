#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# check_abi_test.sh SOURCE_DIR BUILD_DIR
#
# tools/check-abi against baselines made from this build's own library and
# then changed as an older or a newer release would differ: the same ABI
# passes; a baseline without a call (this build adds one) passes; a
# baseline with a call this build lacks (one removed), or with another size
# of kro_msg_t (a type changed), fails; the same removal passes once the
# SONAME differs.
set -euo pipefail
source_dir=$1 build=$2
work=$(mktemp -d /tmp/kro-abi-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
check() { KRO_ABI_BASELINE="$work/$1" "$source_dir/tools/check-abi" "$build" >"$work/$1.out" 2>&1; }
expect() {
    local want=$1 baseline=$2 says=$3 got=pass
    check "$baseline" || got=fail
    if [ "$want" != "$got" ] || ! grep -q "$says" "$work/$baseline.out"; then
        cat "$work/$baseline.out"
        echo "check_abi_test: against $baseline, check-abi should $want saying '$says'"
        exit 1
    fi
}

KRO_ABI_BASELINE="$work/same.abi" "$source_dir/tools/check-abi" --update "$build" >/dev/null
expect pass same.abi "is the baseline's"

# An older release, before kro_version: this build only adds.
sed -e "/<elf-symbol name='kro_version'/d" \
    -e "/<function-decl name='kro_version'/,/<\/function-decl>/d" "$work/same.abi" >"$work/older.abi"
expect pass older.abi "compatible additions"

# A release with kro_gone, which this build lacks: a copy of kro_errno.
awk '/<elf-symbol name=.kro_errno./ { print; sub(/kro_errno/, "kro_gone") }
    /<function-decl name=.kro_errno./ { copying = 1 }
    copying { block = block $0 "\n" }
    copying && /<\/function-decl>/ { copying = 0; printf "%s", block; gsub(/kro_errno/, "kro_gone", block); printf "%s", block; next }
    !copying { print }' "$work/same.abi" >"$work/removed.abi"
grep -q kro_gone "$work/removed.abi" || { echo "check_abi_test: could not write a removed call"; exit 1; }
expect fail removed.abi "changed incompatibly"

# A release whose kro_msg_t was 16 bytes.
sed -e "/<class-decl name='kro_msg_t'/s/size-in-bits='256'/size-in-bits='128'/" \
    -e "s/\(<array-type-def dimensions='1' type-id='[^']*' size-in-bits=\)'256'/\1'128'/" \
    -e "s/<subrange length='32'/<subrange length='16'/" "$work/same.abi" >"$work/smaller.abi"
grep -q "size-in-bits='128' is-struct" "$work/smaller.abi" || { echo "check_abi_test: could not shrink kro_msg_t"; exit 1; }
expect fail smaller.abi "changed incompatibly"

# The same removal under another SONAME: the break is declared.
sed "1s/soname='[^']*'/soname='libkro.so.99'/" "$work/removed.abi" >"$work/renamed.abi"
expect pass renamed.abi "incompatibly with the SONAME"
echo "check_abi_test: all cases passed"
