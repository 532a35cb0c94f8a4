#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# examples_test.sh REPLY_SERVER REQUEST_CLIENT [--signal]
#
# Runs the two example programs against each other on a private endpoint:
# the client is started first (its requests wait for the server), the server
# serves a fixed number of requests and exits by itself.  Both must exit 0,
# the client must print every reply, the server the count it served.  With
# --signal, a server with no count is then stopped by SIGTERM once the
# client has its replies: it must exit 0, printing the count it served.
# COUNT in the environment sets the number of requests (default 5).
set -euo pipefail
server=$1
client=$2
signal=${3:-}
count=${COUNT:-5}

dir=$(mktemp -d /tmp/kro-examples-XXXXXX)
server_pid=
cleanup() {
    # Only on failure is the server still running: end it, it is ours.
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT
endpoint="ipc://$dir/endpoint"

"$client" "$endpoint" "$count" >"$dir/client.out" 2>"$dir/client.err" &
client_pid=$!
"$server" "$endpoint" "$count" >"$dir/server.out" 2>"$dir/server.err" &
server_pid=$!

for i in $(seq 1 "$count"); do echo "reply $i: hello $i"; done >"$dir/client.expected"
echo "served $count requests" >"$dir/server.expected"

# Show what a side printed when it went wrong.
failed() {
    echo "$1"
    for side in client server; do
        for stream in out err; do
            if [ -s "$dir/$side.$stream" ]; then
                echo "-- $side std$stream:"
                cat "$dir/$side.$stream"
            fi
        done
    done
    exit 1
}

wait "$client_pid" || failed "request_client exited with $?"
diff -u "$dir/client.expected" "$dir/client.out" || failed "request_client printed the wrong replies"
# The server has had all its requests, so it ends by itself.
wait "$server_pid" || failed "reply_server exited with $?"
server_pid=
diff -u "$dir/server.expected" "$dir/server.out" || failed "reply_server printed the wrong count"
if [ -s "$dir/client.err" ] || [ -s "$dir/server.err" ]; then failed "errors were written"; fi

if [ "$signal" = --signal ]; then
    "$server" "$endpoint" >"$dir/server.out" 2>"$dir/server.err" &
    server_pid=$!
    "$client" "$endpoint" "$count" >"$dir/client.out" 2>"$dir/client.err" ||
        failed "request_client exited with $? against a server with no count"
    diff -u "$dir/client.expected" "$dir/client.out" || failed "request_client printed the wrong replies"
    kill -TERM "$server_pid"
    wait "$server_pid" || failed "the server exited with $? on SIGTERM"
    server_pid=
    diff -u "$dir/server.expected" "$dir/server.out" || failed "the server printed the wrong count"
    if [ -s "$dir/client.err" ] || [ -s "$dir/server.err" ]; then failed "errors were written"; fi
fi
