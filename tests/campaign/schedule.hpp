// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// schedule.hpp - the faults of a campaign, drawn from its seed before it
// starts: what happens to whom, when, and for how long.  The same seed and
// the same topology give the same schedule, so a failure replays from its
// seed (the machine's own timing aside).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace campaign {

enum class Fault {
    kill_server,     // SIGKILL at the start, started again at the end
    stop_server,     // SIGSTOP at the start, SIGCONT at the end
    link_down,       // the host's port on the bridge down, then up
    drop_packets,    // a share of the host's packets dropped (nftables)
    kill_client,     // SIGKILL at the start, started again at the end
    restart_server,  // its reply socket closed gracefully and bound anew
};
constexpr int fault_kinds = 6;
const char* fault_name(Fault kind);

// What the faults may touch.
struct Topology {
    int servers = 0;
    int clients = 0;
    int hosts = 0;               // hosts with a link of their own; 0 without namespaces
    bool restarts_only = false;  // no fault but graceful restarts of servers
};

struct Action {
    int64_t start_ms = 0;  // from the start of the fault phase
    int64_t end_ms = 0;    // when the fault is healed
    Fault kind = Fault::kill_server;
    int target = 0;   // a server, a client or a host, by kind
    int percent = 0;  // for drop_packets
};

// Faults for `length_ms`, in order of their start; every one is healed by
// `length_ms`.  No two faults of the same group (a server's kill and stop;
// a host's link and drops; a client's kill) overlap on one target.  A
// graceful restart counts as a server's fault too, but no request may fail
// for one.
std::vector<Action> make_schedule(uint64_t seed, int64_t length_ms, const Topology& topology);

// "kill_server 2 at 1.234 s for 0.800 s": for messages.
std::string describe(const Action& action);

}  // namespace campaign
