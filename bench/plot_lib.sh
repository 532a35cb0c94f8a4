# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# plot_lib.sh - what the bench/plot*.sh scripts share.  Sourced,
# not run; sets `repo` and `docs`.
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
docs="$repo/docs"

# need_gnuplot NAME: ends the script unless gnuplot with the pngcairo
# terminal is there.  Called before a long sweep.
need_gnuplot() {
    if ! command -v gnuplot >/dev/null 2>&1; then
        echo "$1: gnuplot is not installed; on Debian: apt-get install gnuplot-nox" >&2
        exit 1
    fi
    if ! gnuplot -e 'set terminal' 2>&1 | grep -qw pngcairo; then
        echo "$1: this gnuplot has no pngcairo terminal; on Debian: apt-get install gnuplot-nox" >&2
        exit 1
    fi
}

# data_header COMMAND WHAT: the comment lines that start a data file: the
# command that measured it, the commit (and the last to change the library's
# sources), the date and the machine, and what was measured.
data_header() {
    echo "# $1"
    echo "# commit $(git -C "$repo" describe --always --dirty 2>/dev/null || echo unknown)" \
         "(library: $(git -C "$repo" log -1 --format=%h -- src include 2>/dev/null || echo unknown))," \
         "$(date -u +%Y-%m-%d)," \
         "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)," \
         "$(nproc) CPUs, Linux $(uname -r)"
    echo "# $2"
}
