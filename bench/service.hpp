// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// service.hpp - one request socket before a service of several servers,
// each a reply socket in a process of its own, some slower than others or
// stopped.  Every reply is checked against its request.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

// A server of the service: the CPU it spends per request before it echoes,
// and whether it is stopped (SIGSTOP) for the timed requests.
struct ServerPlan {
    int work_us;
    bool stopped = false;
};

struct ServiceCost {
    double ns_per_request;  // the window over the replies that came in it
    double longest_ns;      // the longest round trip in the window
};

// Forks the servers of `plan`, each serving on one thread, and keeps
// `in_flight` requests in flight on as many channels of one request socket
// of this process (with KRO_OPTION_REQUEST_RESEND_INTERVAL `resend_ms`, 0
// for none) for `window_ns`, after a warm-up that every server answers in.
// A window of time rather than a count of requests: a stopped server
// holds requests for a resend interval, and a run that waits for every
// last one would time that wait rather than the rate.  The servers to
// stop are stopped after the warm-up and let go on after the window.
ServiceCost kro_service(const std::vector<ServerPlan>& plan, int in_flight, std::int64_t window_ns,
                        int resend_ms);

}  // namespace bench
