// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// peer_error.cpp - where a refused or dropped connection came from, and
// string options read out.
#include "core/peer_error.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kro {

std::string accepted_from(const std::string& bound, int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    // The order matters: getpeername fills in the family and length that the later tests use. A
    // Unix-domain peer stops at the family test. The numeric flags avoid a name lookup, which
    // could block.
    if (::getpeername(fd, sa, &len) != 0 || (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) ||
        ::getnameinfo(sa, len, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return bound;
    std::string text = bound;
    text += ", peer ";
    // Brackets keep the address's own colons apart from the port's, as in [::1]:5000.
    if (ss.ss_family == AF_INET6) text += '[';
    text += host;
    if (ss.ss_family == AF_INET6) text += ']';
    text += ':';
    text += port;
    return text;
}

int copy_string_out(const std::string& text, void* value, size_t* length) {
    size_t need = text.size() + 1;
    if (*length < need) {
        *length = need;  // what it takes
        return EINVAL;
    }
    std::memcpy(value, text.c_str(), need);
    *length = need;
    return 0;
}

}  // namespace kro
