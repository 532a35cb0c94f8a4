// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// runs.hpp - one timed run of each benchmark, for libkro and for its
// baseline.  Each run sets up its processes and sockets, exchanges `warmup`
// untimed round trips, then times `rounds` more, and checks every reply.
// IdleServer, for the idle connections, is set up once and timed many times.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "harness.hpp"
#include "kro_end.hpp"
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
// With `io_threads`, both ends' contexts have that many I/O threads;
// `busy_poll_us`: KRO_OPTION_BUSY_POLL on both ends (0: none).
double kro_two_process(const Run& run, int io_threads = 0, int busy_poll_us = 0);
// The same over TCP on loopback: raw sockets with TCP_NODELAY, and libkro's
// tcp:// endpoints (the server binds port 0 and hands the port over).
double raw_tcp_two_process(const Run& run, RawWait wait = RawWait::block);
double kro_tcp_two_process(const Run& run, int busy_poll_us = 0);

// Nanoseconds per round trip: this thread drives both ends.
double raw_single_thread(const Run& run, RawWait wait = RawWait::block);
double kro_single_thread(const Run& run, Payload& payload);

// How both ends of the sweep's and the large-frame figures' round trips
// call the library: plain calls (the client's kro_send from its frames and
// kro_recv into its buffers; the server's kro_recv into buffers of its own
// and kro_send from them), or message objects (the client makes each frame
// with kro_msg_init_size and fills it with a copy of the request, sends it
// with kro_msg_send and receives with kro_msg_recv; the server forwards
// what it receives with kro_msg_send).  The baseline does the same with raw
// sockets: for messages, its client copies each frame into a send buffer
// before it sends, as the library's client fills its message objects.
enum class Calls { plain, messages };
// Where the two ends run: the client in this process and the server in a
// forked child (over a Unix socket, or over TCP on loopback: raw sockets
// with TCP_NODELAY, libkro's tcp:// endpoints), or both driven by this
// thread.
enum class Placement { two_processes, one_thread, tcp };

// Nanoseconds per round trip.
double raw_calls(const Run& run, Calls calls, Placement placement);
double kro_calls(const Run& run, Calls calls, Placement placement);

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

// Descriptors a process of IdleServer needs beside its idle connections.
constexpr long kIdleReservedDescriptors = 32;

// The program's argument that makes it an IdleServer's server, followed by
// the endpoint and the CPU: IdleServer starts it afresh, so that the
// server's memory is its own and not a copy of a process that ran other
// benchmarks (it reused memory freed there and seemed to grow less).
constexpr const char* kIdleServerArg = "--idle-server";
// That server: binds `endpoint`, closes descriptor 3 to say so, then echoes
// until a request is empty; returns the exit status.
int serve_idle(const char* endpoint, int cpu);

// One reply socket (an echo server) in a child; `idle` request sockets in
// one context of a second child, connected to it and never sending, not
// even running a wait; the active client in this process.
// Made once and timed many times, so that no timed run follows the end of
// another's processes: closing thousands of connections leaves the kernel
// busy for a while after, which slowed the next run by up to a half.
// Several may live at once; the ones not being timed block.
//
// The server, and the active client while timed, run on CPU `cpu`: left to
// the scheduler, the pair runs on one CPU in some runs and on two in
// others, which alone doubles a round trip.  With every server of a figure
// on the same CPU, two of them doing the same work agreed within 2 % where
// unpinned ones differed by up to 16 %.
class IdleServer {
public:
    // Starts the processes and returns once the server has accepted every
    // idle connection (it dies if the server holds fewer); reads the
    // server's resident set with the active client alone before they come.
    // The server is this program run afresh (serve_idle).
    IdleServer(const Run& run, int idle, int cpu);
    // Stops the server with an empty request, lets the idle process go and
    // waits for both.
    ~IdleServer();
    IdleServer(const IdleServer&) = delete;
    IdleServer& operator=(const IdleServer&) = delete;

    // Untimed round trips (`run.warmup`, and for some milliseconds at
    // least), then `run.rounds` timed ones; then the server's resident
    // growth per idle connection since it had the active client alone.
    IdleCost time();

private:
    // The active client's round trips, every reply checked.
    void round_trips(long count);

    Run run_;
    int idle_;
    int cpu_;  // the server's and, while timed, the active client's
    TempDir dir_;
    std::string endpoint_;
    Gate finish_;  // lets the idle process go
    pid_t server_ = -1;
    pid_t idler_ = -1;
    std::int64_t rss_alone_ = 0;
    KroContext ctx_;
    KroEnd req_;
    Payload payload_;
    std::uint64_t sent_ = 0;  // round trips so far, the next request's stamp
};

struct MemoryUse {
    std::int64_t peak_growth;  // bytes of resident memory added at the peak
    double ns_per_round;
};

// kro_single_thread in a child that is this program started afresh (so
// that it does not reuse memory that earlier benchmarks left in this
// process, buffers the library keeps among them): how far its peak
// resident set grows beyond what the child holds before the library is
// touched (its own request and reply buffers, written).  Every byte is
// checked.
MemoryUse kro_single_thread_memory(const Run& run);

// The program's argument that makes it that child, followed by the frames,
// the frame size and the round trips; it writes its MemoryUse to
// descriptor 3 and returns the exit status.
constexpr const char* kMemoryChildArg = "--memory-child";
int measure_memory(size_t frames, size_t frame_size, long rounds);

}  // namespace bench
