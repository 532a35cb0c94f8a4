// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// many.hpp - many requests at once on one socket: a reply socket served by
// several threads on channels, and one thread with many request channels in
// flight.  Every reply is checked against its request.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fleet.hpp"

namespace bench {

// Spins the CPU for about `us` microseconds of this thread's time, as a
// handler that computes would: in rounds of a calibrated length, so that
// the clock is read a few times per request rather than in a tight loop.
void spend_cpu(int us);

// One reply socket in this process served by `threads` threads, one
// channel each, whose handler spends `handler_us` microseconds of CPU per
// request before it echoes; `clients` forked request processes (see Fleet),
// `requests` each, over ipc or tcp on loopback.  Nanoseconds of wall time
// per request, measured from the moment every client is connected and
// warmed up until the last reply is sent.  `kind` says who the clients are
// and what they send; with `latencies` given, it gets every timed
// request's round trip as its client saw it, sorted, in nanoseconds.
double kro_threaded_server(int threads, int clients, long requests, int handler_us,
                           bool tcp = false, FleetKind kind = {},
                           std::vector<std::int64_t>* latencies = nullptr);
// The same clients against a raw epoll echo server of the same framing: it
// greets, then answers every whole message it has read with the message
// itself (one write per message); `threads` threads each with an epoll set
// of its own, the connections spread over them as they are accepted.
double raw_echo_server(int threads, int clients, long requests, bool tcp = false,
                       FleetKind kind = {}, std::vector<std::int64_t>* latencies = nullptr);

// One thread with `in_flight` request channels of one socket, each with a
// request in flight (send on every channel, then kro_poll and receive,
// sending the next request on each channel as its reply comes), `requests`
// in all, against an echo reply socket in a forked process served by
// `server_threads` threads on channels.  With `in_flight` 1 the thread
// instead makes one request at a time on the socket itself, the baseline.
// Nanoseconds of wall time per request.
double kro_pipelined(int in_flight, long requests, int server_threads);
// The same with the reply socket bound to `endpoint` in this process, its
// threads beside the client's (over inproc, or ipc for comparison).
double kro_pipelined_threads(const std::string& endpoint, int in_flight, long requests,
                             int server_threads);

// The two halves of those figures.  An echo reply socket's threads: each
// on a channel of `rep`, receiving (with a short time-out, to look for the
// end) and echoing until the pool goes.
class EchoPool {
public:
    EchoPool(void* rep, int threads);
    ~EchoPool();
    EchoPool(const EchoPool&) = delete;
    EchoPool& operator=(const EchoPool&) = delete;

private:
    std::atomic<bool> done_{false};
    std::vector<std::thread> pool_;
};
// The client: a request socket connected to `endpoint`, `in_flight`
// channels as kro_pipelined says; nanoseconds of wall time per request.
double pipelined_client(const std::string& endpoint, int in_flight, long requests);

}  // namespace bench
