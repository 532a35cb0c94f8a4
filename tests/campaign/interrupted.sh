#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# interrupted.sh FAULT_CAMPAIGN [OPTION...]
#
# A campaign interrupted as a terminal interrupts it (SIGINT to its whole
# process group, ^C) heals its faults, stops its servers and clients in
# order and leaves nothing behind: it says result=INTERRUPTED with no
# violation (a server or client killed by the ^C itself would be one),
# exits 130, and no process of its group and no work directory remain.
set -euo pipefail
program=${1:?usage: interrupted.sh FAULT_CAMPAIGN [OPTION...]}
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# A session and process group of its own, as a shell's foreground job.
setsid "$program" --seconds 60 --seed 7 "$@" >"$out" 2>&1 &
pid=$!

# Interrupt it once its faults have begun (its faults.log has a line);
# bounded at 60 s.
log=
for _ in $(seq 600); do
  log=$(ls /tmp/kro-campaign-"$pid"-*/faults.log 2>/dev/null | head -n 1 || true)
  if [ -n "$log" ] && [ -s "$log" ]; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$log" ] || [ ! -s "$log" ]; then
  echo "the campaign made no fault within 60 s:"; cat "$out"; exit 1
fi
kill -INT -- "-$pid"

status=0
wait "$pid" || status=$?
cat "$out"
fail() { echo "FAIL: $*"; exit 1; }
[ "$status" -eq 130 ] || fail "exit status $status, not 130"
grep -q 'violations=0 result=INTERRUPTED' "$out" || fail "not a clean interruption"
if pgrep -g "$pid" >/dev/null; then fail "processes of its group remain: $(pgrep -g "$pid")"; fi
if ls -d /tmp/kro-campaign-"$pid"-* >/dev/null 2>&1; then fail "its work directory remains"; fi
echo "interrupted cleanly"
