#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# Builds kro_bench in an optimised build of its own and runs every benchmark.
#   bench/run.sh [kro_bench options...]      e.g. bench/run.sh --verbose
#   bench/run.sh restart                     graceful restarts under load
# BUILD_DIR chooses the build directory (default: <repo>/build/bench).
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$repo/build/bench}"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKRO_BUILD_BENCH=ON &&
       cmake --build "$build" -j6 --target kro_bench kro_restart_bench; } >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
rm -f "$log"
trap - EXIT
if [ "${1:-}" = restart ]; then
    exec "$build/bench/kro_restart_bench" "${@:2}"
fi
exec "$build/bench/kro_bench" "$@"
