#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# Draws the requests per second of a reply socket served by 1, 2, 4 and 8
# threads on channels, 64 client processes asking for an echo, beside raw
# epoll echo servers of the same framing on as many threads, over ipc and
# over tcp on loopback.
#
#   bench/plot_threads.sh [kro_bench options...]
#       builds kro_bench through bench/run.sh (same BUILD_DIR, default
#       <repo>/build/bench), runs `kro_bench --threads-sweep` (a few
#       minutes), writes the table to docs/threads.dat and draws
#       docs/threads.png
#   bench/plot_threads.sh --replot
#       redraws the picture from docs/threads.dat only
# Commit the data file and the picture together.  Needs gnuplot with the
# pngcairo terminal: Debian's package gnuplot-nox.  CI does not install it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/plot_lib.sh"
dat="$docs/threads.dat"
png="$docs/threads.png"

replot=0
if [ "${1:-}" = --replot ]; then
    replot=1
    shift
fi
need_gnuplot plot_threads.sh

mkdir -p "$docs"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

if [ "$replot" = 0 ]; then
    # A failed build or a wrong reply (kro_bench exits 1) leaves the old files.
    "$repo/bench/run.sh" --threads-sweep "$@" >"$tmp/sweep"
    {
        data_header "kro_bench --threads-sweep${*:+ $*}" \
            "echo servers (one reply socket on W channels, or raw epoll on W loops) serving 64 client processes, 64 B requests one at a time, over ipc and tcp on loopback; medians of alternating rounds"
        cat "$tmp/sweep"
    } >"$tmp/threads.dat"
    mv "$tmp/threads.dat" "$dat"
    echo "wrote $dat"
    cat "$dat"
fi
[ -f "$dat" ] || { echo "plot_threads.sh: no $dat" >&2; exit 1; }

gnuplot <<GNUPLOT
set terminal pngcairo size 800,500 font "sans,11"
set output "$tmp/threads.png"
set title "Echo servers, 64 client processes: requests per second against threads"
set xlabel "threads serving"
set ylabel "requests per second"
set logscale x 2
set xrange [0.8:10]
set xtics ("1" 1, "2" 2, "4" 4, "8" 8)
set yrange [0:*]
set format y "%.0s%c"
set grid xtics ytics lt 1 lw 1 lc rgb "#cccccc"
set key top left Left reverse box opaque
plot "$dat" using 1:2 with linespoints lw 2 pt 5 lc rgb '#2471a3' title 'libkro, ipc', \
     "$dat" using 1:3 with linespoints lw 2 pt 4 dt 2 lc rgb '#2471a3' title 'raw, ipc', \
     "$dat" using 1:4 with linespoints lw 2 pt 7 lc rgb '#c0392b' title 'libkro, tcp', \
     "$dat" using 1:5 with linespoints lw 2 pt 6 dt 2 lc rgb '#c0392b' title 'raw, tcp'
GNUPLOT

mv "$tmp/threads.png" "$png"
echo "wrote $png"
