#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# metrics_textfile_test.sh METRICS_TEXTFILE REQUEST_CLIENT
#
# Runs the example server with a write every 100 ms: its .prom file must
# appear before any request (requests_received 0), be read whole by the
# Prometheus client library's parser at any time, and say 5 once the
# client's 5 requests are served and the server has exited; no temporary
# file is left behind.
set -euo pipefail
server=$1
client=$2
dir=$(mktemp -d /tmp/kro-metrics-XXXXXX)
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT
endpoint="ipc://$dir/endpoint"
prom="$dir/kro.prom"

fail() {
    echo "$1"
    for f in server.out server.err client.out client.err; do
        if [ -s "$dir/$f" ]; then echo "-- $f:"; cat "$dir/$f"; fi
    done
    exit 1
}

# The value of a sample in the file, read by the Prometheus parser.
sample() {
    /usr/bin/python3 - "$prom" "$1" <<'PY'
import sys
from prometheus_client.parser import text_string_to_metric_families
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
for family in text_string_to_metric_families(text):
    for s in family.samples:
        if s.name == sys.argv[2]:
            print(int(s.value))
            sys.exit(0)
sys.exit(1)
PY
}

"$server" "$endpoint" "$prom" 100 5 >"$dir/server.out" 2>"$dir/server.err" &
server_pid=$!
for _ in $(seq 1 100); do
    [ -e "$prom" ] && break
    sleep 0.05
done
[ -e "$prom" ] || fail "no $prom after 5 s"
[ "$(sample kro_requests_received_total)" = 0 ] || fail "a first file that counts requests"
# Rewritten meanwhile: a newer file replaces it whole.
first=$(stat -c %y "$prom")
for _ in $(seq 1 100); do
    [ "$(stat -c %y "$prom")" != "$first" ] && break
    sleep 0.05
done
[ "$(stat -c %y "$prom")" != "$first" ] || fail "$prom was not written again within 5 s"

"$client" "$endpoint" 5 >"$dir/client.out" 2>"$dir/client.err" || fail "request_client failed"
wait "$server_pid" || fail "metrics_textfile exited with $?"
server_pid=
[ "$(cat "$dir/server.out")" = "served 5 requests" ] || fail "the server printed the wrong count"
[ "$(sample kro_requests_received_total)" = 5 ] || fail "the last file does not count 5 requests"
[ "$(sample kro_replies_sent_total)" = 5 ] || fail "the last file does not count 5 replies"
[ "$(sample kro_request_handling_seconds_count)" = 5 ] || fail "5 handling times are not there"
[ ! -e "$prom.tmp" ] || fail "the temporary file was left behind"
[ ! -s "$dir/server.err" ] || fail "the server wrote errors"
echo "metrics_textfile: ok"
