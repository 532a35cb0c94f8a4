// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// latency.cpp - see latency.hpp.
#include "latency.hpp"

#include <algorithm>
#include <cmath>

#include "fleet.hpp"
#include "many.hpp"

namespace bench {

// About 32,000 round trips in each setting, enough for a p99.9 of 32.
const std::array<LatencySetup, 4> kLatencySetups{{
    {"1 thr, 16 clients", "1x16", 1, 16, 2000},
    {"8 thr, 64 clients", "8x64", 8, 64, 500},
    {"4 thr, 256 clients", "4x256", 4, 256, 125},
    {"1 thr, 1 client", "1x1", 1, 1, 32000},
}};

namespace {
constexpr FleetKind kind_of(Clients clients) { return FleetKind{clients, 64, true}; }
long requests_of(const LatencySetup& setup, bool smoke) { return smoke ? 5 : setup.requests; }
}  // namespace

std::vector<std::int64_t> kro_latencies(const LatencySetup& setup, bool smoke) {
    std::vector<std::int64_t> got;
    kro_threaded_server(setup.threads, setup.clients, requests_of(setup, smoke), 0, false,
                        kind_of(Clients::kro), &got);
    return got;
}

std::vector<std::int64_t> raw_latencies(const LatencySetup& setup, bool smoke) {
    std::vector<std::int64_t> got;
    raw_echo_server(setup.threads, setup.clients, requests_of(setup, smoke), false,
                    kind_of(Clients::raw), &got);
    return got;
}

double quantile(const std::vector<std::int64_t>& sorted, double q) {
    if (sorted.empty()) return 0;
    const double at = std::ceil(q * static_cast<double>(sorted.size())) - 1;
    const auto i = static_cast<size_t>(std::clamp(at, 0.0, static_cast<double>(sorted.size() - 1)));
    return static_cast<double>(sorted[i]);
}

}  // namespace bench
