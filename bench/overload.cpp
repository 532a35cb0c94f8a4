// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// overload.cpp - see overload.hpp.
#include "overload.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "kro.h"
#include "kro_end.hpp"
#include "many.hpp"

namespace bench {
namespace {

// Loads one echoing server process with more requests than it can compute answers for, and counts
// what comes back. kro_overload forks the server, waits until it is bound, then forks the client
// processes, each with one request socket shared by its threads through a channel apiece. All
// clients work to the same clock readings, fixed before they are forked: a common start, then the
// two ends of the timed window. Each client process hands its totals back through a pipe, and the
// server is stopped only once the last client has been reaped.
constexpr int kProcesses = 4;
constexpr int kChannelsEach = 16;
constexpr int kWorkUs = 1000;  // the server's CPU per request
// The longest an idle server takes to look at its stop flag again, since a receive that times out
// goes back to the loop's test.
constexpr int kServerPollMs = 50;

void set_int(void* s, int option, int value) {
    if (kro_setsockopt(s, option, &value, sizeof value) != 0)
        die("setsockopt %d: %s", option, kro_strerror(kro_errno()));
}

// What one client process counted in the timed window.
struct Counts {
    std::int64_t in_time = 0;
    std::int64_t sent = 0;
};

// The server: receive, compute, echo, until `stop` is released.
int serve(const std::string& endpoint, Gate& bound, Gate& stop) {
    bound.drop_reader();
    stop.drop_writer();
    spend_cpu(0);  // calibrated before the first request
    std::atomic<bool> done{false};
    // Waiting on the gate blocks, so a thread of its own does it and passes the news on as a flag
    // that the receive loop can test.
    std::thread watcher([&] {
        stop.wait();
        done = true;
    });
    {
        KroContext ctx;
        KroEnd rep(ctx, KRO_SOCKET_REPLY);
        rep.bind(endpoint);
        set_int(rep.handle(), KRO_OPTION_RECEIVE_TIMEOUT, kServerPollMs);
        bound.release();
        unsigned char buffer[64];
        while (!done) {
            int n = kro_recv(rep.handle(), buffer, sizeof buffer, 0);
            if (n < 0) {
                if (kro_errno() == EAGAIN) continue;
                die("overload server receive: %s", kro_strerror(kro_errno()));
            }
            spend_cpu(kWorkUs);
            if (kro_send(rep.handle(), buffer, static_cast<size_t>(n), 0) != n)
                die("overload server send: %s", kro_strerror(kro_errno()));
        }
    }
    watcher.join();
    return 0;
}

// One channel's loop: ask, wait up to `give_up_ms`, ask again, counting
// what falls in [window_begin, window_end).
void ask(void* socket, int index, int give_up_ms, std::int64_t start, std::int64_t window_begin,
         std::int64_t window_end, std::atomic<std::int64_t>& in_time,
         std::atomic<std::int64_t>& sent) {
    void* channel = kro_channel(socket);
    if (channel == nullptr) die("kro_channel: %s", kro_strerror(kro_errno()));
    set_int(channel, KRO_OPTION_RECEIVE_TIMEOUT, give_up_ms);
    set_int(channel, KRO_OPTION_SEND_TIMEOUT, 5000);
    while (now_ns() < start) usleep(1000);
    // The channel's number and a serial make each request distinct. After a give-up the serial
    // moves on, so a late reply to the old request would fail the comparison below instead of
    // passing for the new one.
    std::uint64_t request[2] = {static_cast<std::uint64_t>(index), 0};
    const std::int64_t give_up_ns = std::int64_t{give_up_ms} * 1000000;
    for (std::int64_t t0 = now_ns(); t0 < window_end; t0 = now_ns()) {
        ++request[1];
        if (kro_send(channel, request, sizeof request, 0) != static_cast<int>(sizeof request))
            die("overload client send: %s", kro_strerror(kro_errno()));
        // Counted by the time before the send, whereas a reply is counted by its arrival: a
        // request sent just before the window and answered inside it adds to in_time but not to
        // sent.
        if (t0 >= window_begin) sent.fetch_add(1, std::memory_order_relaxed);
        std::uint64_t reply[2] = {};
        int n = kro_recv(channel, reply, sizeof reply, 0);
        if (n < 0) {
            if (kro_errno() == EAGAIN) continue;  // gave up: the next request abandons it
            die("overload client receive: %s", kro_strerror(kro_errno()));
        }
        if (n != static_cast<int>(sizeof request) || std::memcmp(reply, request, sizeof reply) != 0)
            die("overload: a reply that is not its request's");
        std::int64_t t1 = now_ns();
        // With a limit of 20 ms, a reply after exactly 20,000,000 ns still counts and one after
        // 20,000,001 ns does not. A negative limit means no limit, and then give_up_ns is not
        // looked at.
        if (t1 >= window_begin && t1 < window_end && (give_up_ms < 0 || t1 - t0 <= give_up_ns))
            in_time.fetch_add(1, std::memory_order_relaxed);
    }
    kro_close(channel);
}

}  // namespace

OverloadFigures kro_overload(int give_up_ms, bool smoke) {
    TempDir dir;
    const std::string endpoint = dir.endpoint("overload");
    Gate bound;
    Gate stop;
    pid_t server = spawn([&] { return serve(endpoint, bound, stop); });
    bound.drop_writer();
    stop.drop_reader();
    bound.wait();

    const std::int64_t warm_ns = smoke ? 100'000'000 : 1'000'000'000;
    const std::int64_t window_ns = smoke ? 200'000'000 : 2'000'000'000;
    // The window of a full run closes 3.3 s after this reading (0.3 + 1 + 2), that of a smoke run
    // 0.6 s after it (0.3 + 0.1 + 0.2).
    const std::int64_t start = now_ns() + 300'000'000;  // the clients connect meanwhile
    const std::int64_t window_begin = start + warm_ns;
    const std::int64_t window_end = window_begin + window_ns;
    std::vector<pid_t> clients;
    std::vector<int> results;
    for (int p = 0; p < kProcesses; ++p) {
        int fds[2];
        if (pipe(fds) != 0) die("pipe: %s", std::strerror(errno));
        clients.push_back(spawn([&, p, fds] {
            close(fds[0]);
            std::atomic<std::int64_t> in_time{0};
            std::atomic<std::int64_t> sent{0};
            {
                KroContext ctx;
                KroEnd req(ctx, KRO_SOCKET_REQUEST);
                req.connect(endpoint);
                std::vector<std::thread> threads;
                for (int c = 0; c < kChannelsEach; ++c) {
                    threads.emplace_back([&, c] {
                        // Numbers run from 0 to 63 with no overlap between processes: process 2,
                        // channel 5 is 37.
                        ask(req.handle(), p * kChannelsEach + c, give_up_ms, start, window_begin,
                            window_end, in_time, sent);
                    });
                }
                for (auto& t : threads) t.join();
            }
            Counts counts{in_time.load(), sent.load()};
            if (write(fds[1], &counts, sizeof counts) != static_cast<ssize_t>(sizeof counts))
                die("overload: handing the counts over: %s", std::strerror(errno));
            close(fds[1]);
            return 0;
        }));
        // Closed before the next fork, so the child alone holds the write end; if it dies without
        // writing, the read below sees end of file rather than waiting for ever.
        close(fds[1]);
        results.push_back(fds[0]);
    }
    Counts total;
    for (int fd : results) {
        Counts counts;
        if (read(fd, &counts, sizeof counts) != static_cast<ssize_t>(sizeof counts))
            die("overload: a client's counts did not come");
        close(fd);
        total.in_time += counts.in_time;
        total.sent += counts.sent;
    }
    for (pid_t pid : clients) reap(pid, "overload client");
    stop.release();
    reap(server, "overload server");
    const double seconds = static_cast<double>(window_ns) / 1e9;
    return {static_cast<double>(total.in_time) / seconds,
            static_cast<double>(total.sent) / seconds};
}

}  // namespace bench
