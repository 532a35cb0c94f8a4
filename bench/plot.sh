#!/usr/bin/env bash
# Draws round-trip time against frame size, libkro beside raw Unix sockets.
#   bench/plot.sh [kro_bench options...]        e.g. bench/plot.sh --rounds 5
#   bench/plot.sh --replot      redraws the image from docs/roundtrip.dat only
# Builds kro_bench through bench/run.sh (same BUILD_DIR, default
# <repo>/build/bench), runs `kro_bench --sweep` (two processes, one frame
# each way, 32 B to 16 MiB; about a minute), writes the table to
# docs/roundtrip.dat and draws docs/roundtrip.png from it.  Run it by hand
# whenever performance changes and commit both files.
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
            "two processes, one frame each way; medians of alternating rounds"
        cat "$tmp/sweep"
    } >"$tmp/roundtrip.dat"
fi

gnuplot <<EOF
set terminal pngcairo size 800,500 font "sans,11"
set output "$tmp/roundtrip.png"
set title "Request/reply round trip, two processes, one frame each way"
set xlabel "frame size"
set ylabel "round-trip time"
set logscale xy
set xrange [24:24*1024*1024]
set xtics ("32 B" 32, "256 B" 256, "4 KiB" 4096, "64 KiB" 65536, "1 MiB" 1048576, "16 MiB" 16777216)
set yrange [9.9:*]
set ytics ("10 µs" 10, "30 µs" 30, "100 µs" 100, "300 µs" 300, "1 ms" 1000, "3 ms" 3000, \
           "10 ms" 10000, "30 ms" 30000, "100 ms" 100000)
set grid xtics ytics lt 1 lw 1 lc rgb "#cccccc"
set key top left Left reverse box opaque
plot "$tmp/roundtrip.dat" using 1:2 with linespoints lw 2 pt 7 title "libkro", \
     "" using 1:3 with linespoints lw 2 pt 5 dt 2 title "raw Unix socket"
EOF

mv "$tmp/roundtrip.dat" "$dat"
mv "$tmp/roundtrip.png" "$png"
echo "wrote $dat and $png"
cat "$dat"
