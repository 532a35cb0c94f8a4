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

struct MemoryUse {
    std::int64_t peak_growth;  // bytes of resident memory added at the peak
    double ns_per_round;
};

// kro_single_thread in a fresh forked child: how far its peak resident set
// grows beyond what the child holds before the library is touched (its own
// request and reply buffers, written).
MemoryUse kro_single_thread_memory(const Run& run);

}  // namespace bench
