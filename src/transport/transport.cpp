// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// transport.cpp - finding an endpoint's transport by its scheme.
#include "transport/transport.hpp"

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "transport/inproc.hpp"
#include "transport/ipc.hpp"
#include "transport/tcp.hpp"
#ifdef KRO_HAVE_TLS
#include "transport/tls.hpp"
#endif

namespace kro::transport {

int parse(const char* endpoint, bool for_bind, Endpoint& out) {
    if (endpoint == nullptr) return EINVAL;
    const char* sep = std::strstr(endpoint, "://");
    if (sep == nullptr || sep == endpoint) return EINVAL;
    // Schemes are case-insensitive (RFC 3986): "TCP://" is "tcp://".
    // Without OpenSSL at build time, tls+tcp:// is an unknown transport.
    const Transport* transports[] = {&ipc::transport(), &tcp::transport(), &inproc::transport(),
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
