// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// name_servers.hpp - reply sockets on several loopback addresses that share
// one port, so that one "tcp://NAME:PORT" reaches every one of them, and a
// request that tells which of them answered it.  One thread drives the
// client and the servers: kro_poll on the servers keeps the context going.
#pragma once

#include <kro.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace name_servers {

// Makes a reply socket for each of `hosts` with `make` into `reps` and binds
// reps[i] to "SCHEME://HOSTS[i]:PORT", one port for all, the one the system
// chose for the first: the port, or -1.  `bind` binds a socket to an
// endpoint and returns it as bound, or "".  A port the system gave the
// first may be taken on another address: then fresh sockets try again (the
// caller closes all it made).
inline int bind_same_port(std::vector<void*>& reps, const std::vector<std::string>& hosts,
                          const std::string& scheme, const std::function<void*()>& make,
                          const std::function<std::string(void*, const std::string&)>& bind) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        reps.clear();
        for (size_t i = 0; i < hosts.size(); ++i) reps.push_back(make());
        std::string first = bind(reps[0], scheme + "://" + hosts[0] + ":0");
        if (first.empty()) return -1;
        std::string port = first.substr(first.rfind(':') + 1);
        bool all = true;
        for (size_t i = 1; i < hosts.size() && all; ++i)
            all = !bind(reps[i], scheme + "://" + hosts[i] + ":" + port).empty();
        if (all) return std::stoi(port);
    }
    return -1;
}

// Sends one request on `req` and answers it from whichever of `reps` gets
// it, with that server's index: the index, or -1 when no server got it
// within `bound_ms`, or the reply did not come back.
inline int ask(void* req, const std::vector<void*>& reps, int bound_ms) {
    if (kro_send(req, "which", 5, 0) != 5) return -1;
    std::vector<kro_pollitem_t> items;
    for (void* rep : reps) items.push_back({rep, -1, KRO_POLLIN, 0});
    if (kro_poll(items.data(), static_cast<int>(items.size()), bound_ms) <= 0) return -1;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!(items[i].revents & KRO_POLLIN)) continue;
        char buf[16];
        if (kro_recv(reps[i], buf, sizeof buf, 0) != 5) return -1;
        std::string index = std::to_string(i);
        if (kro_send(reps[i], index.data(), index.size(), 0) < 0) return -1;
        int n = kro_recv(req, buf, sizeof buf, 0);
        if (n < 0 || std::string(buf, static_cast<size_t>(n)) != index) return -1;
        return static_cast<int>(i);
    }
    return -1;
}

}  // namespace name_servers
