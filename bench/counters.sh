#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# What counting costs: the two-process round trip (2x32 B) and the 8-thread
# echo (64 clients) of kro_bench, built with counting (KRO_COUNTERS=ON, the
# default) and without it (OFF), the two builds run in alternation in the
# same run, ROUNDS rounds (default 15), the order rotating every round.
#   bench/counters.sh [ROUNDS [INNER]]
# INNER (default 1) is kro_bench's own --rounds in each run: each run's
# figure is then its median of INNER rounds.
# Prints each figure's medians and the median of the rounds' ratios,
# counted over uncounted (time per round trip or per request: above 1 is a
# cost).  BUILD_DIR (default <repo>/build/bench) holds the counting build,
# BUILD_DIR-uncounted the other.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build/bench}"
rounds="${1:-15}"
inner="${2:-1}"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for side in counted uncounted; do
    dir="$build"
    flags=(-DKRO_COUNTERS=ON)
    if [ "$side" = uncounted ]; then
        dir="$build-uncounted"
        flags=(-DKRO_COUNTERS=OFF -DKRO_BUILD_TESTS=OFF)
    fi
    if ! { cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKRO_BUILD_BENCH=ON \
               "${flags[@]}" &&
           cmake --build "$dir" -j6 --target kro_bench; } >"$log" 2>&1; then
        cat "$log" >&2
        exit 1
    fi
done

# One run of a build: "RT ECHO8", both in microseconds.
run() {
    "$1/bench/kro_bench" --only rr2,echo --rounds "$inner" --side kro |
        awk '/^round trip, 2 procs/ { rt = $(NF-4) }
             /^echo, 8 threads vs 1/ { echo = $(NF-4) }
             END { if (rt == "" || echo == "") exit 1; print rt, echo }'
}

results="$(mktemp)"
trap 'rm -f "$log" "$results"' EXIT
for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then
        counted=$(run "$build"); uncounted=$(run "$build-uncounted")
    else
        uncounted=$(run "$build-uncounted"); counted=$(run "$build")
    fi
    echo "$counted $uncounted" >>"$results"
done

python3 - "$results" <<'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1])]
figures = [("round trip, 2 procs, 2x32 B", 0, 2, "us/rt"),
           ("echo, 64 clients, 8 threads", 1, 3, "us/req")]
print(f"{'figure':40} {'counted':>12} {'uncounted':>12} {'ratio':>8} {'target':>8}")
for name, c, u, unit in figures:
    ratio = statistics.median(r[c] / r[u] for r in rows)
    print(f"{name:40} {statistics.median(r[c] for r in rows):8.2f} {unit:3} "
          f"{statistics.median(r[u] for r in rows):8.2f} {unit:3} {ratio:7.3f}x {'1.02x':>8}")
    print(f"  rounds' ratios: {min(r[c] / r[u] for r in rows):.3f} to "
          f"{max(r[c] / r[u] for r in rows):.3f} over {len(rows)} rounds")
PY
