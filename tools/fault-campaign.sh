#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# tools/fault-campaign.sh SECONDS [SEED [OPTION...]]
#
# Builds the fault campaign (tests/campaign/) and runs it for SECONDS
# seconds of faults (plus a warm-up and the checks after them, some
# seconds), from SEED, or from a new seed drawn from the clock: the summary
# line says which, and a failure replays with the same SEED.  OPTIONs go to
# the program as they are (e.g. --net none, --servers 5; see
# tests/campaign/main.cpp).  Exits with the campaign's status: 0 when
# nothing was violated, 1 when something was (the second line says what
# first, and where the logs are kept).
#
# KRO_CAMPAIGN_BUILD names the build directory (default build/default,
# configured here with the default preset if it is not yet); CI also runs
# it from build/asan, the AddressSanitizer build.
#
# The campaign removes what it made (network namespaces, processes, files)
# when it ends, also when interrupted (SIGINT, SIGTERM: passed on to it
# here).  If it is killed outright, its processes die with it and the next
# campaign, or this script on its way out, removes the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: tools/fault-campaign.sh SECONDS [SEED [OPTION...]]"
seconds=${1:?$usage}
seed=${2:-}
shift $(($# < 2 ? $# : 2))
case $seconds in '' | *[!0-9]*) echo "$usage" >&2; exit 2 ;; esac
case $seed in *[!0-9]*) echo "$usage" >&2; exit 2 ;; esac
build=${KRO_CAMPAIGN_BUILD:-build/default}
if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$build" != build/default ]; then
    echo "fault-campaign: $build is not configured" >&2
    exit 2
  fi
  cmake --preset default >/dev/null
fi
cmake --build "$build" --target fault_campaign >/dev/null
program=$build/tests/campaign/fault_campaign

args=(--seconds "$seconds")
if [ -n "$seed" ]; then args+=(--seed "$seed"); fi
"$program" "${args[@]}" "$@" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM HUP
trap '"$program" cleanup || true' EXIT
status=0
wait "$pid" || status=$?
# A signal caught here ends the wait early: wait for the campaign's own end.
while kill -0 "$pid" 2>/dev/null; do
  status=0
  wait "$pid" || status=$?
done
exit "$status"
