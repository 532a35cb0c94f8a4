#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# krocat_test.sh KROCAT VERSION CASE [REVERSING_SERVER]
#
# Drives the krocat binary KROCAT through one CASE, on endpoints in a
# private directory (REVERSING_SERVER, tests/reversing_server.cpp, is a
# server that answers requests last first):
#   echo            a request of two frames against an --echo server
#   data            against a --data server, several requests, --quiet; the
#                   client started before the server binds
#   hex             --format hex on both sides, empty and binary frames
#   file            --file frames in order with --data, --format raw
#   endpoints       several endpoints, --bind and --connect mixed, roles
#                   reversed (the client binds)
#   timeout         against nobody with --timeout: status 1, one line on
#                   standard error, ends in time; the same for a server
#   bad_arguments   a table of bad arguments: status 2, one line each, and
#                   nothing bound
#   runtime_errors  bad endpoints, an endpoint in use, a missing --file,
#                   TLS settings that cannot work, a refused connection:
#                   status 1, one line naming what failed (and why the
#                   connection failed)
#   help_version    --help and --version (VERSION is the project's)
#   threads         --rep --threads: requests in flight at once served, each
#                   printed whole, --count counting all threads' together;
#                   a failure in one thread ends the others
#   concurrency     --req --concurrency: replies printed in the order of the
#                   requests however they come, and never more requests in
#                   flight than asked
#   resend          --req --resend: a request sent again is answered
#   stop            SIGTERM to a server under load: every request answered
#                   or refused, no hang, the server exits 0; SIGTERM to a
#                   client under load: it sends no more, prints the replies
#                   of those in flight and exits 0; SIGINT to a server
# Servers are started in the background with --count, so that they end by
# themselves, and every side has a generous --timeout; no sleeps.
set -euo pipefail
krocat=$1 version=$2 case=$3 reversing=${4:-}

dir=$(mktemp -d /tmp/kro-krocat-XXXXXX)
pids=()
cleanup() {
    # Only after a failure is a server still running: end it, it is ours.
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
T=20000  # ms: far more than any step takes, short of the CTest time-out

fail() {
    echo "krocat_test $case: $*"
    for f in "$dir"/*.out "$dir"/*.err; do
        if [ -s "$f" ]; then
            echo "-- $(basename "$f"):"
            cat -A "$f"
        fi
    done
    exit 1
}

# run NAME ARG...: runs krocat in the foreground, its output in NAME.out and
# NAME.err and its exit status in $status.
run() {
    local name=$1
    shift
    status=0
    "$krocat" "$@" >"$dir/$name.out" 2>"$dir/$name.err" || status=$?
}

# serve NAME ARG...: starts krocat in the background (output as for run);
# serve_with NAME PROGRAM ARG... starts PROGRAM so; finish NAME waits for it
# and checks that it succeeded quietly.
declare -A pid_of
serve_with() {
    local name=$1
    shift
    "$@" >"$dir/$name.out" 2>"$dir/$name.err" &
    pid_of[$name]=$!
    pids+=($!)
}
serve() {
    local name=$1
    shift
    serve_with "$name" "$krocat" "$@"
}
finish() {
    local name=$1 rc=0
    wait "${pid_of[$name]}" || rc=$?
    [ "$rc" -eq 0 ] || fail "$name exited with $rc"
    [ ! -s "$dir/$name.err" ] || fail "$name wrote to standard error"
}

# succeeded NAME: the foreground run NAME exited 0 with nothing on stderr.
succeeded() {
    [ "$status" -eq 0 ] || fail "$1 exited with $status"
    [ ! -s "$dir/$1.err" ] || fail "$1 wrote to standard error"
}

# printed NAME FORMAT ARG...: NAME printed exactly what printf FORMAT ARG... makes.
printed() {
    local name=$1
    shift
    # shellcheck disable=SC2059  # the format is the test's own
    printf "$@" >"$dir/$name.expected"
    cmp -s "$dir/$name.expected" "$dir/$name.out" ||
        fail "$name printed $(od -An -c "$dir/$name.out" | tr -s ' ') instead of" \
            "$(od -An -c "$dir/$name.expected" | tr -s ' ')"
}

# failed_with NAME STATUS TEXT...: NAME exited with STATUS, printed nothing
# on stdout and exactly one line on stderr, "krocat: ..." containing each TEXT.
failed_with() {
    local name=$1 want=$2
    shift 2
    [ "$status" -eq "$want" ] || fail "$name exited with $status, not $want"
    [ ! -s "$dir/$name.out" ] || fail "$name wrote to standard output"
    [ "$(wc -l <"$dir/$name.err")" -eq 1 ] || fail "$name did not write exactly one line on stderr"
    local line
    line=$(cat "$dir/$name.err")
    [[ $line == "krocat: "* ]] || fail "$name's message does not start with 'krocat: '"
    for text in "$@"; do
        [[ $line == *"$text"* ]] || fail "$name's message does not say '$text'"
    done
}

ms_now() { echo $(($(date +%s%N) / 1000000)); }

# times N TEXT: TEXT N times over, for printed's format.
times() {
    local i out=
    for ((i = 0; i < $1; i++)); do out+=$2; done
    printf '%s' "$out"
}

case $case in
echo)
    ep=ipc://$dir/echo
    serve server --rep --bind "$ep" --echo --count 1 --timeout $T
    run client --req --connect "$ep" --data A --data B --timeout=$T
    succeeded client
    printed client 'A\nB\n'
    finish server
    printed server 'A\nB\n'
    ;;

data)
    ep=ipc://$dir/data
    # The client first: its requests wait until the server binds.
    serve client --req --connect "$ep" --data ask --count 3 --timeout $T
    serve server --rep --bind "$ep" --data one --data 'two words' --data '' --count 3 \
        --quiet --timeout $T
    finish client
    printed client 'one\ntwo words\n\none\ntwo words\n\none\ntwo words\n\n'
    finish server
    printed server ''
    # --quiet on the client side prints nothing; the server prints requests.
    serve server2 --rep --bind "$ep" --data ignored --count 1 --timeout $T
    run client2 --req --connect "$ep" --data 'a b' --data c --quiet --timeout $T
    succeeded client2
    printed client2 ''
    finish server2
    printed server2 'a b\nc\n'
    ;;

hex)
    ep=ipc://$dir/hex
    printf '\000\377\n\177' >"$dir/binary"
    serve server --rep --bind "$ep" --echo --format hex --count 1 --timeout $T
    run client --req --connect "$ep" --format hex --data AZ --data '' --file "$dir/binary" \
        --timeout $T
    succeeded client
    printed client '415a\n\n00ff0a7f\n'
    finish server
    printed server '415a\n\n00ff0a7f\n'
    ;;

file)
    ep=ipc://$dir/file
    printf 'line one\nline two\n' >"$dir/request"
    printf '\000reply\000\n' >"$dir/reply"
    : >"$dir/empty"
    serve server --rep --bind "$ep" --file "$dir/reply" --data end --file "$dir/empty" \
        --format raw --count 1 --timeout $T
    run client --req --connect "$ep" --data first --file "$dir/request" --data last \
        --format raw --timeout $T
    succeeded client
    printed client '\000reply\000\nend'
    finish server
    printed server 'firstline one\nline two\nlast'
    # The same request in text format: a newline after each frame.
    serve server2 --rep --bind "$ep" --echo --count 1 --timeout $T
    run client2 --req --connect "$ep" --data first --file "$dir/request" --data last \
        --timeout $T
    succeeded client2
    printed client2 'first\nline one\nline two\n\nlast\n'
    finish server2
    ;;

endpoints)
    # One server on two endpoints; the client connects to both.
    serve server --rep --bind "ipc://$dir/a" --bind "ipc://$dir/b" --echo --quiet --count 4 \
        --timeout $T
    run client --req --connect "ipc://$dir/a" --connect "ipc://$dir/b" --data hi --count 4 \
        --timeout $T
    succeeded client
    printed client 'hi\nhi\nhi\nhi\n'
    finish server
    # Mixed: the server binds one endpoint and connects to the other, which
    # the client binds.
    serve server2 --rep --bind "ipc://$dir/c" --connect "ipc://$dir/d" --data ok --quiet \
        --count 4 --timeout $T
    run client2 --req --bind "ipc://$dir/d" --connect "ipc://$dir/c" --data hi --count 4 \
        --timeout $T
    succeeded client2
    printed client2 'ok\nok\nok\nok\n'
    finish server2
    # Roles reversed: the client binds, the server connects.
    serve server3 --rep --connect "ipc://$dir/e" --echo --count 1 --timeout $T
    run client3 --req --bind "ipc://$dir/e" --data reversed --timeout $T
    succeeded client3
    printed client3 'reversed\n'
    finish server3
    printed server3 'reversed\n'
    ;;

timeout)
    # A client against nobody: its send waits for a server up to the time-out.
    start=$(ms_now)
    run client --req --connect "ipc://$dir/nobody" --data x --timeout 300
    took=$(($(ms_now) - start))
    failed_with client 1 "300 ms"
    [ "$took" -ge 250 ] || fail "the client gave up after $took ms, before its --timeout 300"
    [ "$took" -lt 10000 ] || fail "the client took $took ms to give up after --timeout 300"
    # A server that no client asks.
    start=$(ms_now)
    run server --rep --bind "ipc://$dir/lonely" --echo --timeout 300
    took=$(($(ms_now) - start))
    failed_with server 1 "300 ms"
    [ "$took" -ge 250 ] || fail "the server gave up after $took ms, before its --timeout 300"
    [ "$took" -lt 10000 ] || fail "the server took $took ms to give up after --timeout 300"
    [ ! -e "$dir/lonely" ] || fail "the server left its socket file behind"
    ;;

bad_arguments)
    ep=ipc://$dir/never
    # Each line: what the message must say | the arguments (shell words).
    table=(
        "--req or --rep|"
        "--req or --rep|--connect $ep --data x"
        "exclude each other|--req --rep --connect $ep --data x"
        "no endpoint|--req --data x"
        "no endpoint|--rep --echo"
        "unknown option '--frobnicate'|--req --connect $ep --data x --frobnicate"
        "unknown option '-x'|-x"
        "unexpected argument 'stray'|--req --connect $ep --data x stray"
        "--connect needs a value|--req --data x --connect"
        "--bind needs a value|--rep --echo --bind"
        "--data needs a value|--req --connect $ep --data"
        "--file needs a value|--req --connect $ep --file"
        "--count needs a value|--req --connect $ep --data x --count"
        "--timeout needs a value|--req --connect $ep --data x --timeout"
        "--format needs a value|--req --connect $ep --data x --format"
        "bad --count '0'|--req --connect $ep --data x --count 0"
        "bad --count '-1'|--req --connect $ep --data x --count -1"
        "bad --count '+1'|--req --connect $ep --data x --count +1"
        "bad --count 'ten'|--req --connect $ep --data x --count ten"
        "bad --count '3x'|--req --connect $ep --data x --count 3x"
        "bad --count ''|--req --connect $ep --data x --count ''"
        "bad --count '99999999999999999999'|--rep --bind $ep --echo --count 99999999999999999999"
        "bad --timeout '-1'|--req --connect $ep --data x --timeout -1"
        "bad --timeout '1.5'|--req --connect $ep --data x --timeout 1.5"
        "bad --timeout '2147483648'|--req --connect $ep --data x --timeout 2147483648"
        "bad --format 'json'|--req --connect $ep --data x --format json"
        "bad --format 'HEX'|--req --connect $ep --data x --format=HEX"
        "--echo is for --rep|--req --connect $ep --data x --echo"
        "exclude each other|--rep --bind $ep --echo --data x"
        "--rep needs its answer|--rep --bind $ep"
        "--req needs the request|--req --connect $ep"
        "takes no value|--req=yes --connect $ep --data x"
        "--threads needs a value|--rep --bind $ep --echo --threads"
        "--concurrency needs a value|--req --connect $ep --data x --concurrency"
        "--resend needs a value|--req --connect $ep --data x --resend"
        "bad --threads '0'|--rep --bind $ep --echo --threads 0"
        "bad --threads '-2'|--rep --bind $ep --echo --threads -2"
        "bad --threads 'four'|--rep --bind $ep --echo --threads four"
        "bad --threads '1025'|--rep --bind $ep --echo --threads 1025"
        "bad --concurrency '0'|--req --connect $ep --data x --concurrency 0"
        "bad --concurrency '-1'|--req --connect $ep --data x --concurrency -1"
        "bad --concurrency '2x'|--req --connect $ep --data x --concurrency 2x"
        "bad --concurrency '100001'|--req --connect $ep --data x --concurrency 100001"
        "bad --resend '0'|--req --connect $ep --data x --resend 0"
        "bad --resend '-100'|--req --connect $ep --data x --resend -100"
        "bad --resend '0.5'|--req --connect $ep --data x --resend 0.5"
        "bad --resend '2147483648'|--req --connect $ep --data x --resend 2147483648"
        "--threads is for --rep|--req --connect $ep --data x --threads 2"
        "--concurrency is for --req|--rep --bind $ep --echo --concurrency 2"
        "--resend is for --req|--rep --bind $ep --echo --resend 100"
        "--tls-cert needs a value|--rep --bind $ep --echo --tls-cert"
        "--tls-verify needs a value|--req --connect $ep --data x --tls-verify"
        "bad --tls-verify '2'|--req --connect $ep --data x --tls-verify 2"
        "bad --tls-verify 'yes'|--rep --bind $ep --echo --tls-verify yes"
    )
    n=0
    args=()
    for entry in "${table[@]}"; do
        text=${entry%%|*}
        eval "args=(${entry#*|})"
        n=$((n + 1))
        run "bad$n" "${args[@]}"
        failed_with "bad$n" 2 "$text"
        [ ! -e "$dir/never" ] || fail "krocat ${args[*]} bound its endpoint"
    done
    ;;

runtime_errors)
    run udp --req --connect udp://localhost:5555 --data x --timeout $T
    failed_with udp 1 "'udp://localhost:5555'" "not supported"
    run malformed --req --connect nonsense --data x --timeout $T
    failed_with malformed 1 "'nonsense'" "Invalid argument" "ipc://PATH"
    run noport --req --connect tcp://localhost --data x --timeout $T
    failed_with noport 1 "'tcp://localhost'" "Invalid argument" "tcp://HOST:PORT"
    run nodir --rep --bind "ipc://$dir/no/such/dir" --echo --timeout $T
    failed_with nodir 1 "'ipc://$dir/no/such/dir'" "No such file or directory"
    long=ipc://$dir/$(printf 'x%.0s' $(seq 1 120))
    run long --rep --bind "$long" --echo --timeout $T
    failed_with long 1 "'$long'" "too long"
    # Not a socket: left alone.
    echo keep >"$dir/plain"
    run plain --rep --bind "ipc://$dir/plain" --echo --timeout $T
    failed_with plain 1 "'ipc://$dir/plain'" "in use"
    [ "$(cat "$dir/plain")" = keep ] || fail "binding over a plain file changed it"
    # An endpoint a live server holds: its first answer shows it is bound.
    ep=ipc://$dir/busy
    serve server --rep --bind "$ep" --echo --quiet --count 2 --timeout $T
    run first --req --connect "$ep" --data 1 --timeout $T
    succeeded first
    run second_server --rep --bind "$ep" --echo --timeout $T
    failed_with second_server 1 "'$ep'" "in use"
    run last --req --connect "$ep" --data 2 --timeout $T
    succeeded last
    printed last '2\n'
    finish server
    run nofile --req --connect "$ep" --data x --file "$dir/absent" --timeout $T
    failed_with nofile 1 "'$dir/absent'" "No such file or directory"
    # TLS settings that cannot work fail the bind or the connect.
    run nocert --rep --bind tls+tcp://127.0.0.1:0 --echo --timeout $T
    failed_with nocert 1 "'tls+tcp://127.0.0.1:0'" "Invalid argument" "--tls-cert and --tls-key"
    run noca --req --connect tls+tcp://127.0.0.1:1 --tls-ca "$dir/absent" --data x --timeout $T
    failed_with noca 1 "'tls+tcp://127.0.0.1:1'" "No such file or directory"
    # A request that gives up says why its connection failed.
    run refused --req --connect tcp://127.0.0.1:1 --data x --timeout 300
    failed_with refused 1 "300 ms" "last peer error: tcp://127.0.0.1:1: Connection refused"
    ;;

help_version)
    run help --help
    succeeded help
    [[ $(head -n 1 "$dir/help.out") == "Usage: krocat "* ]] || fail "--help does not start with Usage"
    for option in --req --rep --bind --connect --data --file --echo --count --timeout \
        --format --quiet --threads --concurrency --resend --tls-cert --tls-key --tls-ca \
        --tls-server-name --tls-verify --help --version "Exit status" SIGTERM; do
        grep -q -e "$option" "$dir/help.out" || fail "--help does not mention $option"
    done
    run help_late --req --connect "ipc://$dir/x" --help
    succeeded help_late
    cmp -s "$dir/help.out" "$dir/help_late.out" || fail "--help after other options differs"
    run version --version
    succeeded version
    printed version 'krocat (libkro) %s\n' "$version"
    ;;

threads)
    ep=ipc://$dir/threads
    # Four threads serve a client with four requests of two frames in flight
    # at once; each request is printed whole, and the twelve in all end the
    # server.
    serve server --rep --bind "$ep" --echo --threads 4 --count 12 --timeout $T
    run client --req --connect "$ep" --data A --data B --concurrency 4 --count 12 --timeout $T
    succeeded client
    printed client "$(times 12 'A\nB\n')"
    finish server
    printed server "$(times 12 'A\nB\n')"
    # --count less than --threads: the server still stops after --count.
    serve server2 --rep --bind "$ep" --data ok --threads 3 --count 2 --quiet --timeout $T
    run client2 --req --connect "$ep" --data x --concurrency 8 --count 2 --timeout $T
    succeeded client2
    printed client2 'ok\nok\n'
    finish server2
    # Every thread times out: one line, not one a thread.
    run lonely --rep --bind "ipc://$dir/lonely" --echo --threads 3 --timeout 300
    failed_with lonely 1 "no request came within 300 ms"
    # One thread fails (its standard output is full) while the others wait
    # for requests with no time-out: the failure ends them all.
    "$krocat" --rep --bind "ipc://$dir/full" --echo --threads 3 >/dev/full 2>"$dir/full.err" &
    pid_of[full]=$!
    pids+=($!)
    run asker --req --connect "ipc://$dir/full" --data x --timeout $T
    [ "$status" -eq 1 ] || fail "the client of the failed server exited with $status"
    status=0
    wait "${pid_of[full]}" || status=$?
    : >"$dir/full.out"
    failed_with full 1 "cannot write to standard output"
    ;;

concurrency)
    ep=ipc://$dir/concurrency
    # The server takes three requests at once and answers them last first,
    # twice over: the client prints the replies in the order of its requests.
    serve_with server "$reversing" "$ep" 3 2
    run client --req --connect "$ep" --data q --concurrency 3 --count 6 --timeout $T
    succeeded client
    printed client '1.1\n1.2\n1.3\n2.1\n2.2\n2.3\n'
    finish server
    # With two in flight, the server never has its three: the client's
    # first reply does not come.
    serve_with server2 "$reversing" "$ep" 3 1
    run client2 --req --connect "$ep" --data q --concurrency 2 --count 3 --timeout 500
    failed_with client2 1 "no reply came within 500 ms"
    kill "${pid_of[server2]}"
    wait "${pid_of[server2]}" || true
    # More channels than requests, against a threaded server.
    serve server3 --rep --bind "$ep" --echo --threads 2 --count 3 --quiet --timeout $T
    run client3 --req --connect "$ep" --data 'one frame' --concurrency 8 --count 3 --timeout $T
    succeeded client3
    printed client3 'one frame\none frame\none frame\n'
    finish server3
    ;;

resend)
    ep=ipc://$dir/resend
    # The server answers nothing until it holds two requests, and the client
    # has one in flight: only the copy that --resend sends completes a round.
    # The copy's reply comes first and is printed; the late reply to the
    # first copy is dropped, never printed for the next request.
    serve_with server "$reversing" "$ep" 2 2
    run client --req --connect "$ep" --data once --count 2 --resend 100 --timeout $T
    succeeded client
    printed client '1.2\n2.2\n'
    finish server
    ;;

stop)
    ep=ipc://$dir/stop
    # follow NAME LINES: reads LINES lines of NAME's standard output (a
    # fifo, open on descriptor 3), so that NAME is known to be well under
    # way; then drains the rest into NAME.out in the background.
    follow() {
        local name=$1 lines=$2 line i
        exec 3<"$dir/$name.fifo"
        for ((i = 0; i < lines; i++)); do
            read -r -t 20 -u 3 line || fail "$name printed only $i lines"
            echo "$line" >>"$dir/$name.out"
        done
        cat <&3 >>"$dir/$name.out" &
        pid_of[$name.drain]=$!
        exec 3<&-
    }
    # ended NAME: NAME's status in $rc, once it and its drain have ended.
    ended() {
        rc=0
        wait "${pid_of[$1]}" || rc=$?
        wait "${pid_of[$1.drain]}"
    }
    # only_replies NAME: every line NAME printed is the reply "hi".
    only_replies() {
        [ -s "$dir/$1.out" ] || fail "$1 printed no reply"
        ! grep -qvx hi "$dir/$1.out" || fail "$1 printed something else than the replies"
    }

    # A server on 4 threads under the load of 3 clients, 16 requests in
    # flight each, gets SIGTERM.
    serve server --rep --bind "$ep" --echo --threads 4 --quiet
    for c in 1 2 3; do
        mkfifo "$dir/client$c.fifo"
        "$krocat" --req --connect "$ep" --data hi --concurrency 16 --count 1000000 \
            --timeout 2000 >"$dir/client$c.fifo" 2>"$dir/client$c.err" &
        pid_of[client$c]=$!
        pids+=($!)
        follow "client$c" 200
    done
    kill -TERM "${pid_of[server]}"
    finish server
    for c in 1 2 3; do
        ended "client$c"
        # Answered to the end, or refused: the reply of a request in flight
        # lost with its connection, or no server taking the next one.
        [ "$rc" -eq 1 ] || fail "client$c exited with $rc after its server stopped"
        only_replies "client$c"
        [ "$(wc -l <"$dir/client$c.err")" -eq 1 ] &&
            grep -Eq "^krocat: (failed waiting for the reply|no server took the request|no reply came)" \
                "$dir/client$c.err" || fail "client$c did not say why it ended"
    done

    # A client under load gets SIGTERM: it exits 0, having printed the
    # replies of what it sent; then SIGINT stops the server, on one thread.
    serve server2 --rep --bind "$ep" --echo --quiet
    mkfifo "$dir/client4.fifo"
    "$krocat" --req --connect "$ep" --data hi --concurrency 8 --count 1000000 \
        --timeout $T >"$dir/client4.fifo" 2>"$dir/client4.err" &
    pid_of[client4]=$!
    pids+=($!)
    follow client4 200
    kill -TERM "${pid_of[client4]}"
    ended client4
    [ "$rc" -eq 0 ] || fail "client4 exited with $rc on SIGTERM"
    [ ! -s "$dir/client4.err" ] || fail "client4 wrote to standard error"
    only_replies client4
    [ "$(wc -l <"$dir/client4.out")" -lt 1000000 ] || fail "client4 did not stop"
    kill -INT "${pid_of[server2]}"
    finish server2
    ;;

*)
    fail "no such case"
    ;;
esac
echo "krocat_test $case: all checks passed"
