// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// reconnect.cpp - a request socket's connection attempts against a
// listener that closes each at once.
#include "reconnect.hpp"

#include <arpa/inet.h>
#include <kro.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "harness.hpp"

namespace bench {

namespace {

void set_int(void* s, int option, int value) {
    if (kro_setsockopt(s, option, &value, sizeof value) != 0)
        die("kro_setsockopt %d: %s", option, kro_strerror(kro_errno()));
}

// A listener on 127.0.0.1, port chosen by the system: its descriptor and
// port.
int listen_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        die("listener: %s", std::strerror(errno));
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

int kro_reconnect_attempts(int base_ms, int max_ms, int ms) {
    int port = 0;
    const int listener = listen_loopback(port);
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    if (req == nullptr) die("kro_socket: %s", kro_strerror(kro_errno()));
    set_int(req, KRO_OPTION_LINGER, 0);
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL, base_ms);
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL_MAX, max_ms);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    const std::int64_t end = now_ns() + std::int64_t{ms} * 1000000;
    if (kro_connect(req, endpoint.c_str()) != 0)
        die("kro_connect %s: %s", endpoint.c_str(), kro_strerror(kro_errno()));
    int attempts = 0;
    // kro_poll keeps the socket's context going (its reconnect timer) while
    // it waits for the listener.
    for (std::int64_t now = now_ns(); now < end; now = now_ns()) {
        kro_pollitem_t items[2] = {{nullptr, listener, KRO_POLLIN, 0}, {req, -1, KRO_POLLIN, 0}};
        const long left_ms = std::max<long>(1, static_cast<long>((end - now) / 1000000));
        if (kro_poll(items, 2, left_ms) < 0) die("kro_poll: %s", kro_strerror(kro_errno()));
        if (!(items[0].revents & KRO_POLLIN)) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++attempts;
        ::close(fd);
    }
    kro_close(req);
    kro_ctx_term(ctx);
    ::close(listener);
    return attempts;
}

}  // namespace bench
