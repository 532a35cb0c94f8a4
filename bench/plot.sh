#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# Draws round-trip time against frame size, libkro beside raw sockets:
# plain calls at both ends (two frames each way) and message objects at both
# ends (one frame each way), between two processes over a Unix socket, on
# one thread, and between two processes over TCP on loopback.
#   bench/plot.sh [kro_bench options...]        e.g. bench/plot.sh --rounds 5
#   bench/plot.sh --replot      redraws the image from docs/roundtrip.dat only
# Builds kro_bench through bench/run.sh (same BUILD_DIR, default
# <repo>/build/bench), runs `kro_bench --sweep` (1 KiB to 16 MiB; a few
# minutes), writes the table to docs/roundtrip.dat and draws
# docs/roundtrip.png from it.  Run it by hand whenever performance changes
# and commit both files.
# Needs gnuplot with the pngcairo terminal: Debian's package gnuplot-nox
# (apt-get install gnuplot-nox).  CI does not install it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/plot_lib.sh"
dat="$docs/roundtrip.dat"
png="$docs/roundtrip.png"
need_gnuplot plot.sh

mkdir -p "$docs"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

if [ "${1:-}" = --replot ]; then
    [ -f "$dat" ] || { echo "plot.sh: no $dat to redraw" >&2; exit 1; }
    cp "$dat" "$tmp/roundtrip.dat"
else
    # A failed build or a wrong reply (kro_bench exits 1) leaves the old files.
    "$repo/bench/run.sh" --sweep "$@" >"$tmp/sweep"
    {
        data_header "kro_bench --sweep${*:+ $*}" \
            "plain calls (2 frames each way), message objects (1 frame); 2 processes (ipc), 1 thread, 2 processes (tcp on loopback); medians of alternating rounds"
        cat "$tmp/sweep"
    } >"$tmp/roundtrip.dat"
fi

gnuplot <<EOF
set terminal pngcairo size 1500,500 font "sans,11"
set output "$tmp/roundtrip.png"
set multiplot layout 1,3 title "Request/reply round trip against frame size"
set xlabel "frame size"
set ylabel "round-trip time"
set logscale xy
set xrange [768:24*1024*1024]
set xtics ("1 KiB" 1024, "16 KiB" 16384, "256 KiB" 262144, "4 MiB" 4194304, "16 MiB" 16777216)
set yrange [1.9:*]
set ytics ("3 µs" 3, "10 µs" 10, "30 µs" 30, "100 µs" 100, "300 µs" 300, "1 ms" 1000, \
           "3 ms" 3000, "10 ms" 10000, "30 ms" 30000, "100 ms" 100000)
set grid xtics ytics lt 1 lw 1 lc rgb "#cccccc"
set key top left Left reverse box opaque font ",9"
# Columns: size, then libkro, raw and ratio for plain2, plain1, msg2, msg1,
# tcp_plain2, tcp_msg2.
set title "two processes, ipc"
plot "$tmp/roundtrip.dat" using 1:2 with linespoints lw 2 pt 7 lc 1 title "libkro, plain calls, 2 frames", \
     "" using 1:3 with linespoints lw 2 pt 6 dt 2 lc 1 title "raw socket, 2 frames", \
     "" using 1:8 with linespoints lw 2 pt 5 lc 2 title "libkro, message objects, 1 frame", \
     "" using 1:9 with linespoints lw 2 pt 4 dt 2 lc 2 title "raw socket, 1 frame, filled"
set title "one thread driving both ends"
plot "$tmp/roundtrip.dat" using 1:5 with linespoints lw 2 pt 7 lc 1 title "libkro, plain calls, 2 frames", \
     "" using 1:6 with linespoints lw 2 pt 6 dt 2 lc 1 title "raw socket, 2 frames", \
     "" using 1:11 with linespoints lw 2 pt 5 lc 2 title "libkro, message objects, 1 frame", \
     "" using 1:12 with linespoints lw 2 pt 4 dt 2 lc 2 title "raw socket, 1 frame, filled"
set title "two processes, tcp on loopback"
plot "$tmp/roundtrip.dat" using 1:14 with linespoints lw 2 pt 7 lc 1 title "libkro, plain calls, 2 frames", \
     "" using 1:15 with linespoints lw 2 pt 6 dt 2 lc 1 title "raw TCP, 2 frames", \
     "" using 1:17 with linespoints lw 2 pt 5 lc 2 title "libkro, message objects, 1 frame", \
     "" using 1:18 with linespoints lw 2 pt 4 dt 2 lc 2 title "raw TCP, 1 frame, filled"
unset multiplot
EOF

mv "$tmp/roundtrip.dat" "$dat"
mv "$tmp/roundtrip.png" "$png"
echo "wrote $dat and $png"
cat "$dat"
