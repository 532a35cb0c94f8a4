// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fleet.hpp - client processes for the server figures: each a request
// socket (or a raw AF_UNIX client of the same framing) with one request in
// flight at a time, every reply checked.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.hpp"

namespace bench {

// Who asks: libkro request sockets, or raw clients that speak the same
// framing over a plain blocking AF_UNIX socket (ipc endpoints only), so
// that a raw server is measured without the library's cost on the
// clients' side.
enum class Clients { kro, raw };

struct FleetKind {
    Clients clients = Clients::kro;
    size_t size = 32;     // bytes of each request
    bool record = false;  // keep each timed request's round trip (latencies())
};

class Fleet {
public:
    // Forks `clients` processes that connect to `endpoint` (bound already)
    // and each make one request at once (the warm-up: the server must
    // answer `clients` requests before the clock starts), then wait until
    // start() to make `requests` more.
    Fleet(int clients, long requests, const std::string& endpoint, FleetKind kind = {});
    // Waits for every client to end; dies unless each exited cleanly.
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Lets every client go on to its timed requests.
    void start() { start_.release(); }
    // Requests the clients make once started, all together.
    long timed_requests() const { return timed_; }
    // Waits for every client to end, then gives the round trip of each
    // timed request, in nanoseconds, sorted (empty unless recorded).
    std::vector<std::int64_t> latencies();

private:
    void reap_all();

    Gate start_;
    std::vector<pid_t> pids_;
    long timed_;
    std::int64_t* shared_ = nullptr;  // timed_ slots, shared with the clients
};

}  // namespace bench
