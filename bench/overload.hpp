// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// overload.hpp - a server asked for more than it can do: one reply socket
// on one thread that spends 1 ms of CPU on every request (a capacity of
// about 1,000 requests a second), asked by 64 request channels (4 client
// processes of 16 threads, each thread one channel).  With clients that
// give up after 20 ms and then ask again, about three times its capacity
// is offered; what counts is how many answers come while their client
// still waits.
#pragma once

namespace bench {

struct OverloadFigures {
    double answered_in_time = 0;  // per second: replies that came within the give-up time
    double offered = 0;           // per second: requests sent
};

// One run: every channel sends a request and waits up to `give_up_ms`
// (-1: for ever) for its reply, then sends the next (the one it gave up on
// is abandoned), for a warm-up and then a timed window, which the figures
// are of.  Every reply is checked against its request.  With -1 the
// answers per second are the server's capacity.
OverloadFigures kro_overload(int give_up_ms, bool smoke);

}  // namespace bench
