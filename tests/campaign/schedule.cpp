// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// schedule.cpp - see schedule.hpp.
#include "schedule.hpp"

#include <cstdio>
#include <map>
#include <utility>

#include "payload.hpp"

namespace campaign {

const char* fault_name(Fault kind) {
    switch (kind) {
    case Fault::kill_server:
        return "kill_server";
    case Fault::stop_server:
        return "stop_server";
    case Fault::link_down:
        return "link_down";
    case Fault::drop_packets:
        return "drop_packets";
    case Fault::kill_client:
        return "kill_client";
    case Fault::restart_server:
        return "restart_server";
    }
    return "?";
}

namespace {

// Faults that may not overlap on one target share a group.
int group_of(Fault kind) {
    switch (kind) {
    case Fault::kill_server:
    case Fault::stop_server:
    case Fault::restart_server:
        return 0;
    case Fault::link_down:
    case Fault::drop_packets:
        return 1;
    case Fault::kill_client:
        return 2;
    }
    return 3;
}

int targets_of(Fault kind, const Topology& t) {
    if (t.restarts_only && kind != Fault::restart_server) return 0;
    switch (group_of(kind)) {
    case 0:
        return t.servers;
    case 1:
        return t.hosts;
    default:
        return t.clients;
    }
}

// How long each kind lasts, in ms: long enough that some stops and cuts
// outlast the heartbeat time-out and some do not, and that some cuts of a
// client's link outlast a send's time-out too.
std::pair<int64_t, int64_t> duration_of(Fault kind) {
    switch (kind) {
    case Fault::kill_server:
        return {50, 2500};
    case Fault::stop_server:
        return {200, 3000};
    case Fault::link_down:
        return {200, 6000};
    case Fault::drop_packets:
        return {500, 5000};
    case Fault::kill_client:
        return {50, 1500};
    case Fault::restart_server:  // the old socket's close, at most its linger
        return {300, 1500};
    }
    return {100, 100};
}

}  // namespace

std::vector<Action> make_schedule(uint64_t seed, int64_t length_ms, const Topology& topology) {
    Rng rng(seed ^ 0x5eed5eed5eedull);
    std::vector<Action> actions;
    // Per group and target: until when it is taken.
    std::map<std::pair<int, int>, int64_t> busy_until;
    // Weights of the kinds, in the order of Fault.
    const int weights[fault_kinds] = {3, 2, 2, 2, 3, 2};
    int64_t t = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
        t += rng.between(100, 900);
        if (t >= length_ms) break;
        int total = 0;
        for (int k = 0; k < fault_kinds; ++k)
            if (targets_of(static_cast<Fault>(k), topology) > 0) total += weights[k];
        if (total == 0) break;
        int pick = static_cast<int>(rng.between(0, total - 1));
        Fault kind = Fault::kill_server;
        for (int k = 0; k < fault_kinds; ++k) {
            if (targets_of(static_cast<Fault>(k), topology) == 0) continue;
            if (pick < weights[k]) {
                kind = static_cast<Fault>(k);
                break;
            }
            pick -= weights[k];
        }
        int n = targets_of(kind, topology);
        int target = static_cast<int>(rng.between(0, n - 1));
        auto [lo, hi] = duration_of(kind);
        int64_t length = rng.between(lo, hi);
        int percent = static_cast<int>(rng.between(5, 60));
        auto key = std::make_pair(group_of(kind), target);
        if (busy_until[key] > t) continue;  // taken: this step has no fault
        Action a;
        a.start_ms = t;
        a.end_ms = t + length < length_ms ? t + length : length_ms;
        a.kind = kind;
        a.target = target;
        a.percent = kind == Fault::drop_packets ? percent : 0;
        busy_until[key] = a.end_ms;
        actions.push_back(a);
    }
    return actions;
}

std::string describe(const Action& a) {
    char text[160];
    std::snprintf(
        text, sizeof text, "%s %d%s at %.3f s for %.3f s", fault_name(a.kind), a.target,
        a.kind == Fault::drop_packets ? (" (" + std::to_string(a.percent) + "%)").c_str() : "",
        static_cast<double>(a.start_ms) / 1000.0,
        static_cast<double>(a.end_ms - a.start_ms) / 1000.0);
    return text;
}

}  // namespace campaign
