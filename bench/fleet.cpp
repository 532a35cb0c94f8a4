// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fleet.cpp - see fleet.hpp.
#include "fleet.hpp"

#include <cstdint>

#include "kro.h"
#include "kro_end.hpp"
#include "payload.hpp"

namespace bench {

Fleet::Fleet(int clients, long requests, const std::string& endpoint)
    : timed_(static_cast<long>(clients) * requests) {
    constexpr Shape shape{1, 32};
    for (int c = 0; c < clients; ++c) {
        pids_.push_back(spawn([&, c] {
            start_.drop_writer();
            KroContext ctx;
            KroEnd req(ctx, KRO_SOCKET_REQUEST);
            req.connect(endpoint);
            Payload payload(shape, static_cast<std::uint64_t>(c) + 1);
            exchange(
                req, [] {}, payload, 0, 1, false);
            start_.wait();
            exchange(
                req, [] {}, payload, 1, requests, false);
            return 0;
        }));
    }
    start_.drop_reader();
}

Fleet::~Fleet() {
    for (pid_t pid : pids_) reap(pid, "client");
}

}  // namespace bench
