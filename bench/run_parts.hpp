// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// run_parts.hpp - what the runs of runs.cpp and tls_runs.cpp share: the
// timed exchange, the two ends of a TCP connection on loopback, and a libkro
// echo server in a child.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "harness.hpp"
#include "kro_end.hpp"
#include "payload.hpp"
#include "runs.hpp"

namespace bench {

inline void no_server_work() {}

// Runs the warm-up and then the timed round trips; returns ns per round trip.
template <class Client, class Serve>
double timed_exchange(Client& client, Serve&& serve, Payload& payload, const Run& run) {
    exchange(client, serve, payload, 0, run.warmup, run.full_check);
    std::int64_t start = now_ns();
    exchange(client, serve, payload, static_cast<std::uint64_t>(run.warmup), run.rounds,
             run.full_check);
    return static_cast<double>(now_ns() - start) / static_cast<double>(run.rounds);
}

inline long total_rounds(const Run& run) { return run.warmup + run.rounds; }

// Two ends of a TCP connection over 127.0.0.1, both with TCP_NODELAY, as a
// latency-minded program would set them.
void make_tcp_pair(int fds[2]);

// Starts a libkro reply server in a child bound to `bind_to` (its socket
// set up by `setup` first, its context with `io_threads`); `serve` gets its socket and answers
// every round.  Returns the child, and in `endpoint` what the server reports as bound (a tcp port
// chosen by the system, say), handed over through a pipe.
template <class Serve>
pid_t spawn_kro_server(const std::string& bind_to, Serve&& serve, std::string& endpoint,
                       const std::function<void(KroEnd&)>& setup = nullptr, int io_threads = 0) {
    int handover[2];
    if (pipe2(handover, O_CLOEXEC) != 0) die("pipe: %s", std::strerror(errno));
    pid_t server = spawn([&] {
        close(handover[0]);
        KroContext ctx(io_threads);
        KroEnd rep(ctx, KRO_SOCKET_REPLY);
        if (setup) setup(rep);
        rep.bind(bind_to);
        std::string bound = rep.last_endpoint();
        if (write(handover[1], bound.c_str(), bound.size() + 1) !=
            static_cast<ssize_t>(bound.size() + 1))
            die("handing the endpoint over: %s", std::strerror(errno));
        close(handover[1]);
        serve(rep);
        return 0;
    });
    close(handover[1]);
    endpoint.clear();
    char c;
    while (read(handover[0], &c, 1) == 1 && c != '\0') endpoint += c;
    close(handover[0]);
    if (endpoint.empty()) die("the libkro echo server did not bind %s", bind_to.c_str());
    return server;
}

}  // namespace bench
