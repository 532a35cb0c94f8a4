// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// take_back.cpp - endpoints taken back: a bound one no longer listened on
// (its connections stay), a connected one let go (its connection drained,
// never made again).
#include <algorithm>
#include <cerrno>

#include "core/socket.hpp"

namespace kro {

int Socket::unbind(const char* endpoint) {
    transport::Endpoint ep;
    if (int err = transport::parse(endpoint, true, ep)) return err;
    // The latest bind of that name, as bound or as given (several binds of
    // "tcp://127.0.0.1:0" are told apart by their ports).
    auto found = bindings_.end();
    for (auto it = bindings_.begin(); it != bindings_.end(); ++it)
        if ((*it)->text == endpoint || (*it)->listener->endpoint() == endpoint) found = it;
    if (found == bindings_.end()) return ENOENT;
    // Its connections stay, without it (see Pipe::binding).
    for (auto& p : pipes_)
        if (p->binding == found->get()) p->binding = nullptr;
    bindings_.erase(found);  // closes the listener and removes its file
    return 0;
}

void Socket::let_go(Connector& c) {
    // Its connection goes as a drained one does, and nothing reconnects it.
    std::shared_ptr<Pipe> pipe = std::move(c.pipe);
    c.pipe.reset();
    if (!pipe) return;
    pipe->connector = nullptr;
    drain(pipe);
}

int Socket::disconnect(const char* endpoint) {
    transport::Endpoint ep;
    if (int err = transport::parse(endpoint, false, ep)) return err;
    auto plain = std::find_if(connectors_.begin(), connectors_.end(), [&](const auto& c) {
        return c->name == nullptr && c->text == endpoint;
    });
    if (plain != connectors_.end()) {
        std::unique_ptr<Connector> c = std::move(*plain);
        connectors_.erase(plain);
        let_go(*c);
        return 0;
    }
    // A name: every address it has, those leaving it already included.
    auto named = std::find_if(names_.begin(), names_.end(),
                              [&](const auto& n) { return n->text == endpoint; });
    if (named == names_.end()) return ENOENT;
    std::unique_ptr<NamedEndpoint> name = std::move(*named);
    names_.erase(named);
    std::vector<std::unique_ptr<Connector>> addresses;
    for (auto& c : connectors_)
        if (c->name == name.get()) addresses.push_back(std::move(c));
    std::erase(connectors_, nullptr);
    for (auto& c : addresses) let_go(*c);
    return 0;  // a lookup under way finishes on its thread alone
}

}  // namespace kro
