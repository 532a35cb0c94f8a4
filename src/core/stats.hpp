// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// stats.hpp - a socket's counters by name (kro_stat) and in the Prometheus
// text exposition format, version 0.0.4 (kro_stats_text).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/counters.hpp"

namespace kro {

class Socket;

// What a socket has counted, taken at once under the context's lock; its
// text is made from it once the lock is let go.
struct StatsSnapshot {
    int type = 0;
    std::vector<uint64_t> values;  // in the order of the table of names
    std::vector<std::pair<std::string, uint64_t>> connections;        // per endpoint
    std::array<uint64_t, Histogram::bounds_ns.size() + 1> buckets{};  // not cumulative
    uint64_t sum_ns = 0;
};
StatsSnapshot snapshot(const Socket& socket);

// One counter or gauge of the socket by name: 0, or EINVAL for a name the
// socket's type does not have.
int stat(const Socket& socket, const char* name, uint64_t& value);

// Every counter, gauge and histogram of the snapshot: "# HELP" and "# TYPE"
// lines, kro_ names, _total for counters, a `type` label ("request",
// "reply") and an `endpoint` label on what is per endpoint.
std::string stats_text(const StatsSnapshot& snapshot);

}  // namespace kro
