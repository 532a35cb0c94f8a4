#!/usr/bin/env bash
# fuzz/run.sh BUILD_DIR [SECONDS]
#
# Runs each fuzz target of BUILD_DIR (configured with KRO_BUILD_FUZZ=ON,
# e.g. cmake --preset fuzz) for SECONDS seconds (default 60), starting from
# its seed corpus fuzz/corpus/<target>.  The seeds are only read: inputs
# found along the way go to BUILD_DIR/fuzz-corpus/<target>, and an input
# that crashes, leaks, hangs (10 s) or trips a sanitizer is written to
# BUILD_DIR/fuzz-artifacts/ and fails the run (exit 1).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-60}
status=0
for target in fuzz_decoder fuzz_reply_socket; do
  work=$build/fuzz-corpus/$target
  artifacts=$build/fuzz-artifacts
  log=$build/fuzz-$target.log
  mkdir -p "$work" "$artifacts"
  echo "== fuzzing $target for ${seconds}s"
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=8192 -dict="$here/kro.dict" -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" "$work" "$here/corpus/$target" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
    grep -E '^#[0-9]+.*DONE' "$log" | tail -n 1 || true
  else
    status=1
    echo "!! $target failed; the end of its log ($log):"
    tail -n 60 "$log"
  fi
done
exit $status
