#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# Draws the distribution of the round trips that echo servers' clients see,
# 64 B over ipc: libkro's reply socket on channels asked by libkro clients,
# and a raw epoll echo server of the same framing asked by raw AF_UNIX
# clients, for 1 thread with 16 clients, 8 with 64, 4 with 256 and one
# client alone; each setting a panel, each side a curve.
#
#   bench/plot_latency.sh [kro_bench options...]
#       builds kro_bench through bench/run.sh (same BUILD_DIR, default
#       <repo>/build/bench), runs `kro_bench --latency-sweep` (a few
#       minutes with the default 9 rounds), writes the table to
#       docs/latency.dat and draws docs/latency.png
#   bench/plot_latency.sh --replot
#       redraws the picture from docs/latency.dat only
# Commit the data file and the picture together.  Needs gnuplot with the
# pngcairo terminal: Debian's package gnuplot-nox.  CI does not install it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/plot_lib.sh"
dat="$docs/latency.dat"
png="$docs/latency.png"

replot=0
if [ "${1:-}" = --replot ]; then
    replot=1
    shift
fi
need_gnuplot plot_latency.sh

mkdir -p "$docs"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

if [ "$replot" = 0 ]; then
    # A failed build or a wrong reply (kro_bench exits 1) leaves the old files.
    "$repo/bench/run.sh" --latency-sweep "$@" >"$tmp/sweep"
    {
        data_header "kro_bench --latency-sweep${*:+ $*}" \
            "round trips of echo servers' clients, 64 B over ipc, one request at a time each: libkro (reply socket on W channels, libkro clients) and raw (epoll on W loops, raw AF_UNIX clients) in alternating rounds, all rounds' round trips together; columns: quantile, nines (-log10(1 - q), 5 for the largest), then for each setting (threads x clients) libkro's and raw's round trip in us"
        cat "$tmp/sweep"
    } >"$tmp/latency.dat"
    mv "$tmp/latency.dat" "$dat"
    echo "wrote $dat"
    cat "$dat"
fi
[ -f "$dat" ] || { echo "plot_latency.sh: no $dat" >&2; exit 1; }

gnuplot <<GNUPLOT
set terminal pngcairo size 1000,750 font "sans,10"
set output "$tmp/latency.png"
set multiplot layout 2,2 title "Round trips of echo servers' clients, 64 B over ipc: libkro (libkro clients) and raw (raw clients)"
set xlabel "quantile"
set ylabel "round trip (us)"
set logscale y
set xrange [0:5.2]
set xtics ("p50" 0.301, "p90" 1, "p99" 2, "p99.9" 3, "p99.99" 4, "max" 5)
set grid xtics ytics lt 1 lw 1 lc rgb "#cccccc"
set key top left Left reverse box opaque
set title "1 thread, 16 clients"
plot "$dat" using 2:3 with linespoints lw 2 pt 5 ps 0.6 lc rgb '#2471a3' title 'libkro', \
     "$dat" using 2:4 with linespoints lw 2 pt 4 ps 0.6 dt 2 lc rgb '#c0392b' title 'raw'
set title "8 threads, 64 clients"
plot "$dat" using 2:5 with linespoints lw 2 pt 5 ps 0.6 lc rgb '#2471a3' title 'libkro', \
     "$dat" using 2:6 with linespoints lw 2 pt 4 ps 0.6 dt 2 lc rgb '#c0392b' title 'raw'
set title "4 threads, 256 clients"
plot "$dat" using 2:7 with linespoints lw 2 pt 5 ps 0.6 lc rgb '#2471a3' title 'libkro', \
     "$dat" using 2:8 with linespoints lw 2 pt 4 ps 0.6 dt 2 lc rgb '#c0392b' title 'raw'
set title "1 thread, 1 client"
plot "$dat" using 2:9 with linespoints lw 2 pt 5 ps 0.6 lc rgb '#2471a3' title 'libkro', \
     "$dat" using 2:10 with linespoints lw 2 pt 4 ps 0.6 dt 2 lc rgb '#c0392b' title 'raw'
unset multiplot
GNUPLOT

mv "$tmp/latency.png" "$png"
echo "wrote $png"
