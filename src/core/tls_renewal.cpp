// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tls_renewal.cpp - TLS options set on a socket with tls+tcp endpoints:
// their streams made again, all or none, for the connections made from
// then on; one half of a certificate and key renewed at new paths held
// until the other comes.
#include <cerrno>

#include "core/socket.hpp"
#include "kro.h"

namespace kro {

int Socket::set_tls(int option, const void* value, size_t length) {
    transport::StreamSettings next;
    if (int err = tls_.with(option, value, length, next)) return err;
    // The streams of every tls+tcp endpoint, made again with the new
    // settings (their files read again): bindings, names (whose addresses
    // share their name's), plain connectors.
    std::vector<std::shared_ptr<transport::StreamMaker>> made;
    int err = 0;
    auto remake = [&](const transport::Endpoint& ep, bool for_bind) {
        made.emplace_back();
        if (err == 0) err = ep.transport->make_streams(ep.address, for_bind, next, made.back());
    };
    for (const auto& b : bindings_)
        if (b->streams) remake(transport::Endpoint{&b->transport, b->address}, true);
    for (const auto& n : names_)
        if (n->streams) remake(n->endpoint, false);
    for (const auto& c : connectors_)
        if (c->streams && c->name == nullptr) remake(c->endpoint, false);
    if (err == transport::pair_incomplete) {
        // One half of a pair being renewed at new paths does not match the
        // other yet: it is held, and the endpoints keep the pair they have
        // until the other half comes.  A pair that does not match once
        // both halves were set, or read again from the same paths, fails.
        const transport::StreamSettings& now = tls_.settings();
        bool new_half =
            option == KRO_OPTION_TLS_CERTIFICATE
                ? next.certificate != now.certificate
                : option == KRO_OPTION_TLS_PRIVATE_KEY && next.private_key != now.private_key;
        if (!new_half || (tls_.held() != 0 && tls_.held() != option)) return EINVAL;
        tls_.take(std::move(next), option);
        return 0;
    }
    if (err != 0) return err;
    // The connections made from now on use them; those made before keep
    // their own.
    size_t at = 0;
    for (const auto& b : bindings_)
        if (b->streams) b->streams = std::move(made[at++]);
    for (const auto& n : names_)
        if (n->streams) n->streams = std::move(made[at++]);
    for (const auto& c : connectors_) {
        if (!c->streams) continue;
        c->streams = c->name != nullptr ? c->name->streams : std::move(made[at++]);
    }
    tls_.take(std::move(next), 0);
    return 0;
}

}  // namespace kro
