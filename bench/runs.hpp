// runs.hpp - one timed run of each benchmark, for libkro and for its
// baseline.  Each run sets up its processes and sockets, exchanges `warmup`
// untimed round trips, then times `rounds` more, and checks every reply.
#pragma once

#include <cstdint>

#include "payload.hpp"

namespace bench {

struct Run {
    Shape shape;
    long rounds;
    long warmup;
    bool full_check;
};

// Nanoseconds per round trip: the client in this process, an echo server in
// a forked child.
double raw_two_process(const Run& run, RawWait wait = RawWait::block);
double kro_two_process(const Run& run);

// Nanoseconds per round trip: this thread drives both ends.
double raw_single_thread(const Run& run, RawWait wait = RawWait::block);
double kro_single_thread(const Run& run, Payload& payload);

struct ServerCost {
    double wall_ns;  // server's wall time per request
    double cpu_ns;   // server thread's CPU time (user + system) per request
};

// One reply socket in this process serving `clients` forked request
// processes that each make `run.rounds` requests, measured from the moment
// every client is connected and warmed up until the last reply is sent.
ServerCost kro_fan_in(const Run& run, int clients);

struct IdleCost {
    double ns_per_request;      // the active client's time per round trip
    double rss_bytes_per_idle;  // the server's resident growth per idle connection; 0 with none
};

// Descriptors a process of kro_idle needs beside its idle connections.
constexpr long kIdleReservedDescriptors = 32;

// One reply socket (an echo server) in a forked child; `idle` request
// sockets in one context of a second child, connected to it and never
// sending; the active client in this process.  Times `run.rounds` round
// trips of the active client once the server has accepted every idle
// connection.  The server's resident set is read with the active client
// alone and again after the timed round trips.
IdleCost kro_idle(const Run& run, int idle);

struct MemoryUse {
    std::int64_t peak_growth;  // bytes of resident memory added at the peak
    double ns_per_round;
};

// kro_single_thread in a fresh forked child: how far its peak resident set
// grows beyond what the child holds before the library is touched (its own
// request and reply buffers, written).
MemoryUse kro_single_thread_memory(const Run& run);

}  // namespace bench
