// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fleet.hpp - client processes for the server figures: each a request
// socket with one request in flight at a time, every reply checked.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "harness.hpp"

namespace bench {

class Fleet {
public:
    // Forks `clients` processes that connect to `endpoint` (bound already)
    // and each make one request at once (the warm-up: the server must
    // answer `clients` requests before the clock starts), then wait until
    // start() to make `requests` more.
    Fleet(int clients, long requests, const std::string& endpoint);
    // Waits for every client to end; dies unless each exited cleanly.
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Lets every client go on to its timed requests.
    void start() { start_.release(); }
    // Requests the clients make once started, all together.
    long timed_requests() const { return timed_; }

private:
    Gate start_;
    std::vector<pid_t> pids_;
    long timed_;
};

}  // namespace bench
