// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// transport.cpp - finding an endpoint's transport by its scheme.
#include "transport/transport.hpp"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "transport/ipc.hpp"
#include "transport/tcp.hpp"
#ifdef KRO_HAVE_TLS
#include "transport/tls.hpp"
#endif

namespace kro::transport {

namespace {

class ConnectAtOnce final : public Connecting {
public:
    ConnectAtOnce(const Transport& transport, std::string address)
        : transport_(transport), address_(std::move(address)) {}
    int finish(bool& in_progress) override { return transport_.connect(address_, in_progress); }

private:
    const Transport& transport_;
    std::string address_;
};

}  // namespace

std::unique_ptr<Connecting> Transport::start_connect(const std::string& address) const {
    try {
        return std::make_unique<ConnectAtOnce>(*this, address);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int parse(const char* endpoint, bool for_bind, Endpoint& out) {
    if (endpoint == nullptr) return EINVAL;
    const char* sep = std::strstr(endpoint, "://");
    if (sep == nullptr || sep == endpoint) return EINVAL;
    // Schemes are case-insensitive (RFC 3986): "TCP://" is "tcp://".
    // Without OpenSSL at build time, tls+tcp:// is an unknown transport.
    const Transport* transports[] = {&ipc::transport(), &tcp::transport(),
#ifdef KRO_HAVE_TLS
                                     &tls::transport()
#endif
    };
    for (const Transport* t : transports) {
        size_t n = std::strlen(t->scheme());
        if (static_cast<size_t>(sep - endpoint) != n ||
            ::strncasecmp(endpoint, t->scheme(), n) != 0)
            continue;
        std::string address = sep + 3;
        if (int err = t->check(address, for_bind)) return err;
        out.transport = t;
        out.address = std::move(address);
        return 0;
    }
    return EPROTONOSUPPORT;
}

}  // namespace kro::transport
