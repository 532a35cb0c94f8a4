#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# fuzz/run.sh BUILD_DIR [SECONDS [JOBS]]
#
# Runs each fuzz target of BUILD_DIR (configured with KRO_BUILD_FUZZ=ON,
# e.g. cmake --preset fuzz) for SECONDS seconds (default 60), starting from
# its seed corpus fuzz/corpus/<target>, with fuzz/<target>.dict as its
# dictionary where there is one (else fuzz/kro.dict).  The seeds are only read: inputs
# found along the way go to BUILD_DIR/fuzz-corpus/<target>, kept across
# runs, and an input that crashes, leaks, hangs (10 s) or trips a sanitizer
# is written to BUILD_DIR/fuzz-artifacts/ and fails the run (exit 1).
#
# JOBS (default 1) is the number of fuzzing processes per target.  With more
# than one, the target runs in libFuzzer's fork mode (-fork=JOBS): the
# workers fuzz from the corpus in short jobs, and what each finds is merged
# into the one corpus in BUILD_DIR/fuzz-corpus/<target>; the first crash
# stops the target and fails the run as above.  The targets still run one
# after the other, each for SECONDS.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: fuzz/run.sh BUILD_DIR [SECONDS [JOBS]]"
build=$(cd "${1:?$usage}" && pwd)
seconds=${2:-60}
jobs=${3:-1}
case $jobs in
  '' | *[!0-9]* | 0) echo "$usage (JOBS must be a positive number)" >&2; exit 2 ;;
esac
parallel=()
if [ "$jobs" -gt 1 ]; then
  parallel=(-fork="$jobs")
fi
status=0
for target in fuzz_decoder fuzz_reply_socket fuzz_req_routing fuzz_rep_routing fuzz_endpoint; do
  work=$build/fuzz-corpus/$target
  artifacts=$build/fuzz-artifacts
  log=$build/fuzz-$target.log
  dict=$here/kro.dict
  if [ -f "$here/$target.dict" ]; then dict=$here/$target.dict; fi
  mkdir -p "$work" "$artifacts"
  if [ "$jobs" -gt 1 ]; then
    echo "== fuzzing $target for ${seconds}s with $jobs workers"
  else
    echo "== fuzzing $target for ${seconds}s"
  fi
  if "$build/fuzz/$target" ${parallel[@]+"${parallel[@]}"} -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -max_len=8192 -dict="$dict" -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" "$work" "$here/corpus/$target" >"$log" 2>&1; then
    if [ "$jobs" -gt 1 ]; then
      # Fork mode reports the executions of all workers on its status lines.
      grep -E '^#[0-9]+: ' "$log" | tail -n 1 || true
    else
      grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
      grep -E '^#[0-9]+.*DONE' "$log" | tail -n 1 || true
    fi
  else
    status=1
    echo "!! $target failed; the end of its log ($log):"
    tail -n 60 "$log"
  fi
done
exit $status
