#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# Draws a reply socket's cost per request against the idle connections it
# holds, from one data file or two:
#   docs/idle_before.dat   measured with the event core that rebuilds its
#                          poll(2) set from every connection on every wait
#   docs/idle_after.dat    measured with the event core that replaces it
# and writes docs/idle.png with a series for each file that exists.
#
#   bench/plot_idle.sh before|after [kro_bench options...]
#       builds kro_bench through bench/run.sh (same BUILD_DIR, default
#       <repo>/build/bench), runs `kro_bench --idle-sweep` (0 to 10,000 idle
#       connections; about 10 s with the older core), writes the table to
#       docs/idle_before.dat or docs/idle_after.dat and redraws the picture
#   bench/plot_idle.sh --replot
#       redraws the picture from the data files only
# Commit the data file and the picture together.  Needs gnuplot with the
# pngcairo terminal: Debian's package gnuplot-nox.  CI does not install it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/plot_lib.sh"
png="$docs/idle.png"

usage() {
    echo "usage: bench/plot_idle.sh before|after [kro_bench options...]" >&2
    echo "       bench/plot_idle.sh --replot" >&2
    exit 2
}
[ $# -ge 1 ] || usage
case "$1" in
before | after) series="$1" ;;
--replot) series="" ;;
*) usage ;;
esac
shift
need_gnuplot plot_idle.sh

mkdir -p "$docs"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

if [ -n "$series" ]; then
    # A failed build or a wrong reply (kro_bench exits 1) leaves the old files.
    "$repo/bench/run.sh" --idle-sweep "$@" >"$tmp/sweep"
    {
        data_header "kro_bench --idle-sweep${*:+ $*}" \
            "one reply socket and one active client (32 B each way), N idle request connections from a third process; each N's processes started once, all servers and the client on one CPU; medians of alternating rounds"
        cat "$tmp/sweep"
    } >"$tmp/idle_$series.dat"
    mv "$tmp/idle_$series.dat" "$docs/idle_$series.dat"
    echo "wrote $docs/idle_$series.dat"
    cat "$docs/idle_$series.dat"
fi

# The cost with no idle connection, which a logarithmic axis of connections
# cannot show as a point: each file's is drawn as a level line.
none_of() { awk '!/^#/ && $1 == 0 { print $2; exit }' "$1"; }

plots=()
target=""
for name in before after; do
    dat="$docs/idle_$name.dat"
    [ -f "$dat" ] || continue
    none="$(none_of "$dat")"
    [ -n "$none" ] || { echo "plot_idle.sh: $dat has no row for 0 idle connections" >&2; exit 1; }
    if [ "$name" = before ]; then colour="lc rgb '#c0392b'" point=7; else colour="lc rgb '#2471a3'" point=5; fi
    plots+=("'$dat' using 1:(\$1 > 0 ? \$2 : 1/0) with linespoints lw 2 pt $point $colour title '$name'")
    plots+=("$none with lines dt 2 lw 2 $colour title '$name, no idle connection'")
    target="$none"  # the latest file's: after when there is one
done
[ ${#plots[@]} -gt 0 ] || { echo "plot_idle.sh: neither docs/idle_before.dat nor docs/idle_after.dat" >&2; exit 1; }
plots+=("1.2 * $target with lines dt 3 lw 2 lc rgb '#555555' title 'target: 1.2 x no idle connection'")

plot_list="$(printf '%s, ' "${plots[@]}")"
gnuplot <<EOF
set terminal pngcairo size 800,500 font "sans,11"
set output "$tmp/idle.png"
set title "Cost per request against idle connections: one reply socket, one active client"
set xlabel "idle connections"
set ylabel "time per request (round trip)"
set logscale xy
set xrange [70:14000]
set xtics ("100" 100, "300" 300, "1,000" 1000, "3,000" 3000, "10,000" 10000)
set ytics ("1 µs" 1, "3 µs" 3, "10 µs" 10, "30 µs" 30, "100 µs" 100, "300 µs" 300, \
           "1 ms" 1000, "3 ms" 3000, "10 ms" 10000, "30 ms" 30000)
set grid xtics ytics lt 1 lw 1 lc rgb "#cccccc"
set key top left Left reverse box opaque
plot ${plot_list%, }
EOF

mv "$tmp/idle.png" "$png"
echo "wrote $png"
