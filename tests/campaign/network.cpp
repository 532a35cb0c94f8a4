// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// network.cpp - see network.hpp.
#include "network.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "processes.hpp"

namespace campaign {

namespace {

// The pid follows this directly, as in krofc1234h0, and remove_stale reads it back from there, so
// name() and remove_stale must agree on the layout.
constexpr const char* prefix = "krofc";

bool ok(const std::vector<std::string>& argv, const std::string& log) {
    return run(argv, log) == 0;
}

}  // namespace

// Needs root and both tools; without root neither tool is run.
bool Network::available() {
    return ::geteuid() == 0 && run({"ip", "-V"}, "/dev/null") == 0 &&
           run({"nft", "--version"}, "/dev/null") == 0;
}

// Names are collected first and deleted after the directory is closed, so it does not change while
// it is being read. A missing directory means there is nothing to remove.
void Network::remove_stale(const std::string& log) {
    DIR* d = ::opendir("/var/run/netns");
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind(prefix, 0) != 0) continue;
        pid_t pid =
            static_cast<pid_t>(std::atol(n.c_str() + std::char_traits<char>::length(prefix)));
        // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; a refusal
        // for lack of permission means it still runs, and its namespace stays. A name without
        // digits gives 0 and is passed over.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : stale) run({"ip", "netns", "del", n}, log);
}

std::string Network::name(const std::string& suffix) const {
    return prefix + std::to_string(pid_) + suffix;
}

std::string Network::host(int i) const { return name(numbered('h', i)); }

std::string Network::address(int i) const { return "10.55.0." + std::to_string(i + 1); }

// Any earlier network goes first, while pid_ and hosts_ still name it. made_ is set before the
// first command, so that a failure halfway lets remove() clear what exists already.
std::string Network::make(int hosts, const std::string& log) {
    remove();
    pid_ = ::getpid();
    hosts_ = hosts;
    log_ = log;
    made_ = true;
    auto failed = [&](const std::string& what) {
        remove();
        return "could not make the network: " + what + " (see " + log + ")";
    };
    if (!ok({"ip", "netns", "add", hub()}, log) ||
        !ok({"ip", "-n", hub(), "link", "add", "br0", "type", "bridge"}, log) ||
        !ok({"ip", "-n", hub(), "link", "set", "br0", "up"}, log))
        return failed("the hub");
    for (int i = 0; i < hosts; ++i) {
        std::string h = host(i), port = numbered('p', i);
        if (!ok({"ip", "netns", "add", h}, log) ||
            !ok({"ip", "link", "add", "eth0", "netns", h, "type", "veth", "peer", "name", port,
                 "netns", hub()},
                log) ||
            !ok({"ip", "-n", hub(), "link", "set", port, "master", "br0", "up"}, log) ||
            !ok({"ip", "-n", h, "addr", "add", address(i) + "/24", "dev", "eth0"}, log) ||
            !ok({"ip", "-n", h, "link", "set", "eth0", "up"}, log) ||
            !ok({"ip", "-n", h, "link", "set", "lo", "up"}, log))
            return failed("host " + std::to_string(i));
    }
    return "";
}

void Network::remove() {
    if (!made_) return;
    made_ = false;
    // Deleting a namespace takes its interfaces, the veth pairs and the
    // nftables tables in it along.
    for (int i = 0; i < hosts_; ++i) run({"ip", "netns", "del", host(i)}, log_);
    run({"ip", "netns", "del", hub()}, log_);
}

// Works on the hub's end of the pair, so the host keeps its address and only loses the carrier.
bool Network::set_link(int i, bool up) {
    return ok({"ip", "-n", hub(), "link", "set", numbered('p', i), up ? "up" : "down"}, log_);
}

// The draw is 0 to 99, so 30 drops about 30 in 100 packets in each direction, and a round trip
// survives about 49 times in 100. Each host has its own table; nft adds to one that exists, so
// call stop_dropping before setting another rate.
bool Network::drop(int i, int percent) {
    std::string port = numbered('p', i);
    std::string p = std::to_string(percent);
    // Loss on the bridge, as on a bad cable: the host's own stack sees no
    // local error, its packets just do not arrive.
    std::string rules = "table bridge krofc_" + port + " {\n chain loss {\n" +
                        "  type filter hook forward priority 0; policy accept;\n" + "  iifname \"" +
                        port + "\" numgen random mod 100 < " + p + " drop\n" + "  oifname \"" +
                        port + "\" numgen random mod 100 < " + p + " drop\n" + " }\n}\n";
    std::string file = log_ + ".nft" + std::to_string(i);
    {
        // The inner scope closes the file, and so flushes it, before nft reads it.
        std::ofstream out(file);
        out << rules;
    }
    bool done = ok({"ip", "netns", "exec", hub(), "nft", "-f", file}, log_);
    ::unlink(file.c_str());
    return done;
}

bool Network::stop_dropping(int i) {
    return ok({"ip", "netns", "exec", hub(), "nft", "delete", "table", "bridge",
               "krofc_p" + std::to_string(i)},
              log_);
}

}  // namespace campaign
