// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// campaign.hpp - the fault campaign: reply servers and request clients in
// processes of their own, over tcp between network namespaces it makes and
// over ipc, with faults injected at times drawn from a seed; and what it
// checks (see README.md, Reliability).
#pragma once

#include <cstdint>
#include <string>

namespace campaign {

struct Options {
    int64_t seconds = 60;  // of faults; warm-up and recovery come on top
    uint64_t seed = 1;
    enum class Net { automatic, namespaces, none } net = Net::automatic;
    int servers = 3;
    int tcp_clients = 4;
    int ipc_clients = 2;
    int server_threads = 3;
    int client_threads = 3;
    int channels = 4;  // per client thread
    int pace_ms = 4;   // a client thread's pause between rounds, at most
    int warmup_ms = 2000;
    // The work directory (logs) is kept when the campaign fails, unless
    // `discard`; always with `keep`.
    bool keep = false;
    bool discard = false;
    // The faults are graceful restarts of servers only, each checked to
    // fail no request.
    bool restarts_only = false;
};

// Runs a campaign; prints its summary line (and, on failure, the first
// violation) on standard output.  0 when nothing was violated.
int run_campaign(const Options& options);

// Removes what campaigns that no longer run left behind: their network
// namespaces and their work directories (but those of failed runs).
void remove_stale();

}  // namespace campaign
