// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// names.cpp - endpoints to connect to whose host is a name: a connection to
// every address the name resolves to, each as though it had been connected
// on its own; the name looked up again on a timer and whenever one of those
// connections is lost; addresses that appear connected, those that leave
// drained and let go.
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "core/context.hpp"
#include "core/socket.hpp"
#include "kro.h"

namespace kro {

NamedEndpoint::NamedEndpoint(Socket& owner_socket, transport::Endpoint ep)
    : owner(owner_socket),
      endpoint(std::move(ep)),
      again([this] { owner.resolve(*this); }),
      sweep([this] { owner.sweep(*this); }) {}

void NamedEndpoint::on_events(uint32_t) { owner.lookup_done(*this); }

int Socket::connect_name(const char* text, transport::Endpoint ep,
                         std::shared_ptr<transport::StreamMaker> streams) {
    names_.push_back(std::make_unique<NamedEndpoint>(*this, std::move(ep)));
    NamedEndpoint& name = *names_.back();
    name.text = text;
    name.streams = std::move(streams);
    int err = start_lookup(name);
    // No thread for now, say: the name is looked up on a later attempt.
    if (err != 0 && !name.endpoint.transport->transient(err)) {
        names_.pop_back();
        return err;
    }
    return 0;
}

void Socket::resolve(NamedEndpoint& name) {
    if (!name.lookup && !closing_) start_lookup(name);
}

int Socket::start_lookup(NamedEndpoint& name) {
    name.again.cancel();
    int err = name.endpoint.transport->start_lookup(name.endpoint.address, name.lookup);
    if (err == 0)
        err = name.lookup_watch.start(context_.loop(), name.lookup->wait_fd(), name, EPOLLIN);
    if (err != 0) {
        name.lookup.reset();
        lookup_failed(name, kro_strerror(err));
    }
    return err;
}

void Socket::lookup_failed(NamedEndpoint& name, const std::string& why) {
    // The addresses the name had keep their connections meanwhile.
    name.failing = true;
    peer_error_.set(name.text, why);
    counts_.connect_failures.add();
    tell(Event::connect_failed, name.text, {}, why);
    name.again.start_after_ms(
        context_.loop().timers(),
        name.backoff.next(options_.reconnect_interval, options_.reconnect_interval_max));
}

void Socket::schedule_lookup(NamedEndpoint& name) {
    if (name.lookup || name.failing) return;  // the answer, or the backoff, sets the next
    if (options_.resolve_interval > 0) {
        name.again.start_after_ms(context_.loop().timers(), options_.resolve_interval);
    } else {
        name.again.cancel();
    }
}

void Socket::lookup_done(NamedEndpoint& name) {
    name.lookup_watch.stop();
    std::vector<std::string> addresses;
    std::string why;
    int err = ENOMEM;
    try {
        err = name.lookup ? name.lookup->finish(addresses, why) : ENOMEM;
        name.lookup.reset();
        if (err == 0 && addresses.empty()) {
            err = EHOSTUNREACH;
            why = "the name has no address";
        }
        if (err != 0) {
            lookup_failed(name, why.empty() ? kro_strerror(err) : why);
            return;
        }
        // The addresses that left the name, and those that are new to it.
        std::vector<Connector*> gone;
        std::vector<std::string> known;
        for (const auto& c : connectors_) {
            if (c->name != &name || c->retired) continue;
            if (std::find(addresses.begin(), addresses.end(), c->endpoint.address) ==
                addresses.end()) {
                gone.push_back(c.get());
            } else {
                known.push_back(c->endpoint.address);
            }
        }
        name.failing = false;
        name.backoff.reset();
        std::string listed;
        for (const std::string& address : addresses)
            listed += (listed.empty() ? "" : ",") + address;
        tell(Event::resolved, name.text, listed);
        for (Connector* c : gone) retire(*c);
        for (const std::string& address : addresses)
            if (std::find(known.begin(), known.end(), address) == known.end())
                add_address(name, address);
    } catch (const std::bad_alloc&) {
        name.lookup.reset();
        lookup_failed(name, kro_strerror(ENOMEM));
        return;
    }
    schedule_lookup(name);
}

void Socket::add_address(NamedEndpoint& name, const std::string& address) {
    connectors_.push_back(
        std::make_unique<Connector>(*this, transport::Endpoint{name.endpoint.transport, address}));
    Connector& c = *connectors_.back();
    c.name = &name;
    c.streams = name.streams;
    c.text = name.text + ", address " + address;
    try_connect(c);  // should it fail, it is retried as any connector is
}

void Socket::retire(Connector& c) {
    c.retired = true;
    c.retry.cancel();
    if (c.pipe) {
        // The pattern lets the connection go once nothing it carries is owed.
        std::shared_ptr<Pipe> pipe = c.pipe;
        drain(pipe);
    } else {
        c.name->sweep.start_after_ms(context_.loop().timers(), 0);
    }
}

void Socket::sweep(NamedEndpoint& name) {
    std::erase_if(connectors_, [&](const std::unique_ptr<Connector>& c) {
        return c->name == &name && c->retired && !c->pipe;
    });
}

bool Socket::has_address(const NamedEndpoint& name) const {
    for (const auto& c : connectors_)
        if (c->name == &name && !c->retired) return true;
    return false;
}

}  // namespace kro
