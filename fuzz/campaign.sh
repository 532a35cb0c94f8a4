#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# fuzz/campaign.sh BUILD_DIR [JOBS [MIN_EXECS [ROUND_SECONDS [TARGET...]]]]
#
# Fuzzing at scale.  Runs each fuzz target of BUILD_DIR (configured with
# KRO_BUILD_FUZZ=ON, e.g. cmake --workflow --preset fuzz) in rounds of
# ROUND_SECONDS seconds (default 120) with JOBS workers (default 6, in
# libFuzzer's fork mode), from its seed corpus fuzz/corpus/<target> and the
# corpus it grows in BUILD_DIR/fuzz-corpus/<target> (as fuzz/run.sh does),
# until the target has made MIN_EXECS executions (default 10000000) and the
# edges it covers have not grown for two rounds in a row; a target stops
# after 40 rounds whatever happens.  Prints one line per target: its
# executions, time and rounds, the edges and features covered at the end,
# the round in which coverage last grew, and the corpus's size.  An input
# that crashes, leaks, hangs (10 s) or trips a sanitizer stops its target
# and fails the campaign (exit 1); it is written to BUILD_DIR/fuzz-artifacts/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: fuzz/campaign.sh BUILD_DIR [JOBS [MIN_EXECS [ROUND_SECONDS [TARGET...]]]]"
build=$(cd "${1:?$usage}" && pwd)
jobs=${2:-6}
min_execs=${3:-10000000}
round_seconds=${4:-120}
shift $(($# < 4 ? $# : 4))
only=("$@")
for n in "$jobs" "$min_execs" "$round_seconds"; do
  case $n in '' | *[!0-9]* | 0) echo "$usage (positive numbers)" >&2; exit 2 ;; esac
done
status=0
for exe in "$build"/fuzz/fuzz_*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  target=$(basename "$exe")
  if [ ${#only[@]} -gt 0 ] && ! printf '%s\n' "${only[@]}" | grep -qx "$target"; then continue; fi
  work=$build/fuzz-corpus/$target
  artifacts=$build/fuzz-artifacts
  log=$build/fuzz-campaign-$target.log
  dict=$here/kro.dict
  if [ -f "$here/$target.dict" ]; then dict=$here/$target.dict; fi
  mkdir -p "$work" "$artifacts"
  : >"$log"
  execs=0 rounds=0 flat=0 cov=-1 ft=0 grew=0 start=$SECONDS
  while [ "$rounds" -lt 40 ] && { [ "$execs" -lt "$min_execs" ] || [ "$flat" -lt 2 ]; }; do
    rounds=$((rounds + 1))
    if ! "$exe" -fork="$jobs" -max_total_time="$round_seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=8192 -dict="$dict" -artifact_prefix="$artifacts/$target-" \
        "$work" "$here/corpus/$target" >>"$log" 2>&1; then
      status=1
      echo "!! $target failed in round $rounds; the end of its log ($log):"
      tail -n 40 "$log"
      break
    fi
    # Fork mode's status lines: "#EXECS: cov: EDGES ft: FEATURES corp: N ..."
    last=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -n 1)
    round_execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
    new_cov=$(sed -E 's/.* cov: ([0-9]+) .*/\1/' <<<"$last")
    ft=$(sed -E 's/.* ft: ([0-9]+) .*/\1/' <<<"$last")
    corp=$(sed -E 's/.* corp: ([0-9]+) .*/\1/' <<<"$last")
    execs=$((execs + round_execs))
    if [ "$new_cov" -gt "$cov" ]; then
      flat=0 grew=$rounds cov=$new_cov
    else
      flat=$((flat + 1))
    fi
    echo "-- round $rounds of $target: $execs executions, cov $cov ft $ft corp $corp" >>"$log"
  done
  [ "$status" -eq 0 ] || break
  echo "$target: executions=$execs seconds=$((SECONDS - start)) rounds=$rounds jobs=$jobs" \
    "edges=$cov features=$ft last_growth_round=$grew corpus=$corp"
done
exit $status
