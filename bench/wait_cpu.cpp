// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// wait_cpu.cpp - see wait_cpu.hpp.
#include "wait_cpu.hpp"

#include <unistd.h>

#include <cstdint>
#include <string>

#include "harness.hpp"
#include "kro.h"
#include "kro_end.hpp"

namespace bench {

double kro_wait_cpu(int busy_poll_us, int gap_ms) {
    constexpr std::int64_t kRunNs = 1'000'000'000;
    TempDir dir;
    const std::string endpoint = dir.endpoint("wait-cpu");
    KroContext ctx;
    KroEnd rep(ctx, KRO_SOCKET_REPLY);
    rep.set_int(KRO_OPTION_BUSY_POLL, busy_poll_us);
    // Bounds every wait, so the timed loop gets back to its clock even when no request comes, and
    // the last loop can tell that the client has stopped.
    rep.set_int(KRO_OPTION_RECEIVE_TIMEOUT, 100);
    rep.bind(endpoint);
    Gate done;
    // Stays -1 when `gap_ms` is 0, which also skips the draining and reaping at the end.
    pid_t client = -1;
    if (gap_ms > 0) {
        // The client runs for 1.2 s by its own clock, 200 ms longer than the measurement, so that
        // requests keep coming until the measured second is over.
        client = spawn([&] {
            done.drop_writer();
            KroContext client_ctx;
            KroEnd req(client_ctx, KRO_SOCKET_REQUEST);
            req.connect(endpoint);
            unsigned char buffer[64] = {};
            // Until the server is done: each request answered, then a pause.
            const std::int64_t until = now_ns() + kRunNs + 200'000'000;
            while (now_ns() < until) {
                if (kro_send(req.handle(), buffer, sizeof buffer, 0) != sizeof buffer ||
                    kro_recv(req.handle(), buffer, sizeof buffer, 0) != sizeof buffer)
                    return 1;
                usleep(static_cast<useconds_t>(gap_ms) * 1000);
            }
            return 0;
        });
    }
    done.drop_reader();
    unsigned char buffer[64];
    // Read after the bind and the fork, so neither is charged to the waiting.
    const std::int64_t cpu_begin = thread_cpu_ns();
    const std::int64_t end = now_ns() + kRunNs;
    while (now_ns() < end) {
        int n = kro_recv(rep.handle(), buffer, sizeof buffer, 0);
        if (n < 0) {
            // A time-out is an expected outcome here: go round again, and let the loop condition
            // decide whether the second is over.
            if (kro_errno() == EAGAIN) continue;
            die("wait_cpu receive: %s", kro_strerror(kro_errno()));
        }
        if (kro_send(rep.handle(), buffer, static_cast<size_t>(n), 0) != n)
            die("wait_cpu send: %s", kro_strerror(kro_errno()));
    }
    // Taken before the draining below, whose work is not part of the result.
    const double used = static_cast<double>(thread_cpu_ns() - cpu_begin);
    if (client > 0) {
        // Its last requests are answered until it stops asking.
        rep.set_int(KRO_OPTION_BUSY_POLL, 0);
        // Leaving at once could strand the client in a blocking receive, and the reaping would
        // then wait on it.
        for (;;) {
            int n = kro_recv(rep.handle(), buffer, sizeof buffer, 0);
            if (n < 0) break;  // a time-out: the client has stopped
            if (kro_send(rep.handle(), buffer, static_cast<size_t>(n), 0) != n) break;
        }
        reap(client, "wait_cpu client");
    }
    return used;
}

}  // namespace bench
