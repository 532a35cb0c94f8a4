// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// many.cpp - see many.hpp.
#include "many.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fleet.hpp"
#include "harness.hpp"
#include "kro.h"
#include "kro_end.hpp"
#include "payload.hpp"

namespace bench {

// Burns about `us` microseconds of the calling thread's CPU time, not wall time, so time spent
// descheduled does not count towards the target. The first call measures how many loop steps fit
// in a microsecond and keeps the result in `per_us` for later calls. With `us` 0 the final loop
// makes one pass of zero steps, so the call does nothing beyond calibrating.
void spend_cpu(int us) {
    static std::atomic<long> per_us{0};
    auto spin = [](long n) {
        std::uint64_t x = 88172645463325252ull;
        for (long i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        // Makes the compiler treat `x` as used; without it the whole loop could be optimised away.
        asm volatile("" : : "r"(x));
    };
    if (per_us == 0) {
        const std::int64_t begin = thread_cpu_ns();
        spin(10'000'000);
        // At least 1, as the next line divides by it.
        const std::int64_t spent = std::max<std::int64_t>(thread_cpu_ns() - begin, 1);
        // Steps per microsecond: if the 10,000,000 steps took 20,000,000 ns, this gives 500. The
        // floor of 1 keeps the value from staying 0, which means "not yet calibrated".
        per_us = std::max<long>(1, static_cast<long>(10'000'000LL * 1000 / spent));
    }
    const std::int64_t until = thread_cpu_ns() + std::int64_t{us} * 1000;
    do {
        // Spins a quarter of the estimate between clock reads, so that reading the clock stays a
        // small part of the work. At 500 steps per microsecond and `us` 8 that is 1000 steps a
        // pass.
        spin(per_us * us / 4);
    } while (thread_cpu_ns() < until);
}

namespace {

constexpr Shape kShape{1, 32};
constexpr int kPollMs = 20;  // how often idle server threads look for the end

void set_int(void* s, int option, int value) {
    if (kro_setsockopt(s, option, &value, sizeof value) != 0)
        die("setsockopt %d: %s", option, kro_strerror(kro_errno()));
}

// When the last of a run's requests was answered.
std::atomic<std::int64_t> last_reply_ns{0};

// Serves requests on `channel` until `served` reaches `total`: receive,
// spend the handler's CPU, echo.  The thread that sends the last reply
// notes the time.
void serve_channel(void* channel, std::atomic<long>& served, long total, int handler_us) {
    // Several threads share `served`, so another may answer the last request while this one waits.
    // The time-out brings it back to the loop condition; a receive without one could block for
    // good.
    set_int(channel, KRO_OPTION_RECEIVE_TIMEOUT, kPollMs);
    unsigned char buffer[64];
    while (served.load(std::memory_order_relaxed) < total) {
        int n = kro_recv(channel, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (kro_errno() == EAGAIN) continue;
            die("server receive: %s", kro_strerror(kro_errno()));
        }
        if (handler_us > 0) spend_cpu(handler_us);
        if (kro_send(channel, buffer, static_cast<size_t>(n), 0) != n)
            die("server send: %s", kro_strerror(kro_errno()));
        // `fetch_add` returns the value before the addition, so exactly one thread sees the count
        // reach `total`: with 100 requests, the one that gets 99 back. Relaxed order is enough for
        // a bare counter, and the caller reads the time only after joining the threads.
        if (served.fetch_add(1, std::memory_order_relaxed) + 1 == total) last_reply_ns = now_ns();
    }
}

}  // namespace

double kro_threaded_server(int threads, int clients, long requests, int handler_us, bool tcp,
                           FleetKind kind, std::vector<std::int64_t>* latencies) {
    spend_cpu(0);  // calibrated before any timing
    TempDir dir;
    double ns;
    KroContext ctx;
    KroEnd rep(ctx, KRO_SOCKET_REPLY);
    rep.bind(tcp ? "tcp://127.0.0.1:0" : dir.endpoint("threaded"));
    {
        kind.record = latencies != nullptr;
        // Created after the bind because it needs the real endpoint: with TCP port 0 the system
        // picks the port. The inner scope ends the fleet before `rep` and `ctx` go.
        Fleet fleet(clients, requests, rep.last_endpoint(), kind);
        std::vector<void*> channels;
        for (int t = 0; t < threads; ++t) {
            void* c = kro_channel(rep.handle());
            if (c == nullptr) die("kro_channel: %s", kro_strerror(kro_errno()));
            channels.push_back(c);
        }
        // The warm-up requests, one per client, before the clock starts.
        std::atomic<long> warm{0};
        {
            std::vector<std::thread> pool;
            for (void* c : channels)
                pool.emplace_back([&, c] { serve_channel(c, warm, clients, 0); });
            // The warm-up threads must be finished before the timed pool takes over the same
            // channels, so that one thread at a time uses a channel.
            for (auto& t : pool) t.join();
        }
        const long total = fleet.timed_requests();
        std::atomic<long> served{0};
        std::int64_t begin = now_ns();
        fleet.start();
        std::vector<std::thread> pool;
        for (void* c : channels)
            pool.emplace_back([&, c] { serve_channel(c, served, total, handler_us); });
        for (auto& t : pool) t.join();
        // The time of the last reply, not of the threads' end (they may
        // have waited out a receive time-out).
        ns = static_cast<double>(last_reply_ns - begin) / static_cast<double>(total);
        if (latencies != nullptr) *latencies = fleet.latencies();
        for (void* c : channels) kro_close(c);
    }
    return ns;
}

// Starts `threads` echo threads, each with its own channel on `rep`, which it also closes. Unlike
// `serve_channel` they have no request count to reach and run until the destructor sets `done_`.
EchoPool::EchoPool(void* rep, int threads) {
    for (int t = 0; t < threads; ++t) {
        void* c = kro_channel(rep);
        if (c == nullptr) die("kro_channel: %s", kro_strerror(kro_errno()));
        pool_.emplace_back([this, c] {
            set_int(c, KRO_OPTION_RECEIVE_TIMEOUT, kPollMs);
            unsigned char buffer[64];
            while (!done_) {
                int n = kro_recv(c, buffer, sizeof buffer, 0);
                if (n < 0) {
                    if (kro_errno() == EAGAIN) continue;
                    die("server receive: %s", kro_strerror(kro_errno()));
                }
                if (kro_send(c, buffer, static_cast<size_t>(n), 0) != n)
                    die("server send: %s", kro_strerror(kro_errno()));
            }
            kro_close(c);
        });
    }
}

// An idle thread notices `done_` only when its receive times out, so joining can take about
// `kPollMs`. The pool must be destroyed before the socket its channels came from; its users
// declare it after `rep` for that reason.
EchoPool::~EchoPool() {
    done_ = true;
    for (auto& t : pool_) t.join();
}

double pipelined_client(const std::string& endpoint, int in_flight, long requests) {
    KroContext ctx;
    KroEnd req(ctx, KRO_SOCKET_REQUEST);
    req.connect(endpoint);
    // One request at a time needs neither channels nor polling and goes through the socket itself.
    // The first 100 exchanges are warm-up, outside the clock.
    if (in_flight <= 1) {
        Payload payload(kShape, 1);
        exchange(
            req, [] {}, payload, 0, 100, false);
        std::int64_t begin = now_ns();
        exchange(
            req, [] {}, payload, 100, requests, false);
        return static_cast<double>(now_ns() - begin) / static_cast<double>(requests);
    }
    const auto n = static_cast<size_t>(in_flight);
    std::vector<void*> channels(n);
    std::vector<Payload> payloads;
    std::vector<kro_pollitem_t> items(n);
    std::vector<std::uint64_t> next(n, 0);  // each channel's next request's number
    payloads.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        channels[i] = kro_channel(req.handle());
        if (channels[i] == nullptr) die("kro_channel: %s", kro_strerror(kro_errno()));
        payloads.emplace_back(kShape, i + 1);
        items[i] = {channels[i], -1, KRO_POLLIN, 0};
    }
    // Sends channel i's next numbered request. `next` outlives each `run`, so numbering carries on
    // from the warm-up into the timed part.
    auto ask = [&](size_t i) {
        const Frame* frame = payloads[i].stamp(next[i]++);
        if (kro_send(channels[i], frame->data, frame->size, 0) != static_cast<int>(frame->size))
            die("pipelined send: %s", kro_strerror(kro_errno()));
    };
    // Runs until `count` replies have come, asking again on each channel
    // while fewer than `count` requests have gone out.
    auto run = [&](long count) {
        long asked = 0, answered = 0;
        // Opens with one request per channel, or fewer if `count` is smaller. With 4 channels and
        // a count of 10, 4 go out here, the first 6 replies each trigger another, and the last 4
        // trigger none. Nothing is left outstanding when `run` returns.
        for (size_t i = 0; i < n && asked < count; ++i, ++asked) ask(i);
        while (answered < count) {
            int ready = kro_poll(items.data(), in_flight, 10000);
            // Zero means nothing became ready in time, which is as fatal as an error, so a lost
            // reply cannot leave the benchmark waiting forever.
            if (ready <= 0) die("pipelined poll: %d, %s", ready, kro_strerror(kro_errno()));
            for (size_t i = 0; i < n; ++i) {
                if (!(items[i].revents & KRO_POLLIN)) continue;
                int got = kro_recv(channels[i], payloads[i].reply_buffer(0), kShape.frame_size, 0);
                if (got < 0) die("pipelined receive: %s", kro_strerror(kro_errno()));
                payloads[i].check(0, static_cast<size_t>(got), false, false);
                ++answered;
                if (asked < count) {
                    ask(i);
                    ++asked;
                }
            }
        }
    };
    run(static_cast<long>(n));  // warm-up: every channel once
    std::int64_t begin = now_ns();
    run(requests);
    // Elapsed time per completed request, not the latency of one: 1000 requests in 1,000,000 ns
    // give 1000 ns, though with 8 in flight each waited roughly 8 times that.
    const double ns = static_cast<double>(now_ns() - begin) / static_cast<double>(requests);
    for (void* c : channels) kro_close(c);
    return ns;
}

// Runs the echo server in a process of its own and the client in this one. `bound` holds the
// client back until the server has bound; `finish` keeps the server alive until the client is
// done.
double kro_pipelined(int in_flight, long requests, int server_threads) {
    TempDir dir;
    const std::string endpoint = dir.endpoint("pipelined");
    Gate bound;
    Gate finish;
    pid_t server = spawn([&] {
        bound.drop_reader();
        finish.drop_writer();
        KroContext ctx;
        KroEnd rep(ctx, KRO_SOCKET_REPLY);
        rep.bind(endpoint);
        bound.release();
        EchoPool pool(rep.handle(), server_threads);
        // On return the locals go in reverse order: the pool joins its threads first, then the
        // socket and the context close.
        finish.wait();
        return 0;
    });
    bound.drop_writer();
    finish.drop_reader();
    bound.wait();
    const double ns = pipelined_client(endpoint, in_flight, requests);
    // Has to come before `reap`, which would otherwise wait for a server still held at `finish`.
    finish.release();
    reap(server, "pipelined server");
    return ns;
}

double kro_pipelined_threads(const std::string& endpoint, int in_flight, long requests,
                             int server_threads) {
    KroContext ctx;
    KroEnd rep(ctx, KRO_SOCKET_REPLY);
    rep.bind(endpoint);
    EchoPool pool(rep.handle(), server_threads);
    // The result is computed before `pool` is destroyed, so the wait for its idle threads is not
    // counted.
    return pipelined_client(rep.last_endpoint(), in_flight, requests);
}

}  // namespace bench
