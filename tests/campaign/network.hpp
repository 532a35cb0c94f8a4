// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// network.hpp - the campaign's network: a hub namespace holding a bridge,
// and one namespace per host, each joined to the bridge by a veth pair
// (eth0 in the host, p<i> on the bridge), host i at 10.55.0.(i+1)/24.
// Nothing is made in the machine's own namespace, so nothing of it can
// collide with another campaign's or reach beyond the machine.
//
// Namespaces are named "krofc<PID>..." after the campaign's process, so
// that a campaign killed before it could clean up leaves names that the
// next one recognises as stale (no process of that id) and removes.
// Packet loss is an nftables table in the hub namespace, on the host's
// bridge port, and goes with the namespace.
#pragma once

#include <sys/types.h>

#include <string>

namespace campaign {

class Network {
public:
    Network() = default;
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;
    ~Network() { remove(); }

    // Whether namespaces can be made here at all (root, iproute2).
    static bool available();
    // Removes the namespaces of campaigns that no longer run.
    static void remove_stale(const std::string& log);

    // Makes the hub and `hosts` hosts; "" or what failed (what was made is
    // removed again).
    std::string make(int hosts, const std::string& log);
    // Removes every namespace this one made; safe to call again.
    void remove();

    std::string host(int i) const;
    std::string address(int i) const;
    // Takes host i's port on the bridge down or up: a cable pulled.
    bool set_link(int i, bool up);
    // Drops `percent` of the packets to and from host i, or stops.
    bool drop(int i, int percent);
    bool stop_dropping(int i);

private:
    std::string name(const std::string& suffix) const;
    std::string hub() const { return name("hub"); }
    pid_t pid_ = 0;
    int hosts_ = 0;
    bool made_ = false;
    std::string log_;
};

}  // namespace campaign
