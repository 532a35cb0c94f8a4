// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// latency.hpp - the distribution of round trips that an echo server's
// clients see: libkro's reply socket on channels with libkro clients, and
// the raw epoll echo server of the same framing with raw AF_UNIX clients,
// each side with its own kind of clients, 64 B over ipc.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace bench {

// One setting of the distribution: threads serving and client processes.
struct LatencySetup {
    const char* name;  // for rows and the table ("8 thr, 64 clients")
    const char* key;   // for the table's columns ("8x64")
    int threads;
    int clients;
    long requests;  // each client's timed requests (a full run)
};

// 1 thread with 16 clients, 8 with 64, 4 with 256, and one client alone.
extern const std::array<LatencySetup, 4> kLatencySetups;

// Each timed request's round trip, sorted, in nanoseconds.  `smoke` makes
// a few requests only.
std::vector<std::int64_t> kro_latencies(const LatencySetup& setup, bool smoke);
std::vector<std::int64_t> raw_latencies(const LatencySetup& setup, bool smoke);

// The value below which a fraction `q` (0 to 1; 1 is the largest) of the
// sorted values lie.
double quantile(const std::vector<std::int64_t>& sorted, double q);

// The quantiles of the rows: p50, p90, p99, p99.9 and the largest.
constexpr std::array<double, 5> kRowQuantiles{0.5, 0.9, 0.99, 0.999, 1.0};
constexpr std::array<const char*, 5> kRowQuantileNames{"p50", "p90", "p99", "p99.9", "max"};

}  // namespace bench
