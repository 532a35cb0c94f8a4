#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# Counts, per round trip, what libkro and the raw baseline spend: system
# calls (strace -c), heap allocations and bytes (valgrind memcheck), minor
# page faults (/usr/bin/time), for one run of each side of each figure.
#   bench/profile.sh [KEY...]        KEYs: rr2 rr1 big2 (default: all three)
# Needs strace and valgrind; page faults need /usr/bin/time (package time).
# Counts under strace and valgrind are of the same work, but the timing they
# disturb can change how the kernel splits large writes.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build/bench}"
BUILD_DIR="$build" "$repo/bench/run.sh" --describe >/dev/null
bench="$build/bench/kro_bench"
keys=("$@")
[ ${#keys[@]} -gt 0 ] || keys=(rr2 rr1 big2)
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

for key in "${keys[@]}"; do
    trips=$("$bench" --describe | awk -v k="$key" '$1 == k { print $2 }')
    [ -n "$trips" ] || { echo "profile.sh: unknown key $key" >&2; exit 2; }
    for side in raw kro; do
        run=("$bench" --only "$key" --rounds 1 --side "$side")
        echo "== $key, $side: per round trip ($trips round trips)"
        strace -f -c -o "$tmp/strace" "${run[@]}" >/dev/null
        awk -v n="$trips" '
            # columns: % time, seconds, usecs/call, calls, [errors,] syscall
            $4 ~ /^[0-9]+$/ && $NF != "total" {
                if ($4 / n >= 0.1) printf "  %-12s %7.2f calls\n", $NF, $4 / n
            }' "$tmp/strace"
        valgrind --tool=memcheck --trace-children=yes "${run[@]}" 2>"$tmp/vg" >/dev/null
        awk -v n="$trips" '
            /total heap usage/ {
                gsub(",", ""); allocs += $5; bytes += $9
            }
            END { printf "  heap         %7.2f allocations, %.0f bytes\n", allocs / n, bytes / n }
        ' "$tmp/vg"
        if [ -x /usr/bin/time ]; then
            /usr/bin/time -f "%R" -o "$tmp/time" "${run[@]}" >/dev/null
            awk -v n="$trips" '{ printf "  page faults  %7.2f minor\n", $1 / n }' "$tmp/time"
        fi
    done
done
