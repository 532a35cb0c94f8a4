// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Counters and connection events over tls+tcp://: a client refused by a
// mutual-TLS server, and a server a client does not trust, are handshake
// failures at both ends, told with the same reason as
// KRO_OPTION_LAST_PEER_ERROR; a client let in is a connection like any.
#include <gtest/gtest.h>
#include <kro.h>

#include <chrono>
#include <string>

#include "tls_support.hpp"

namespace {

using namespace tls_test;

uint64_t stat(void* s, const char* name) {
    uint64_t v = 0;
    EXPECT_EQ(kro_stat(s, name, &v), 0) << name;
    return v;
}

// Moves both sockets' context on until `name` of `s` is at least `want`.
uint64_t wait_at_least(void* s, const char* name, uint64_t want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    uint64_t v = stat(s, name);
    while (v < want && std::chrono::steady_clock::now() < until) {
        kro_pollitem_t item{s, -1, 0, 0};
        kro_poll(&item, 1, 10);
        v = stat(s, name);
    }
    return v;
}

// The next event of `monitor` that starts with `kind`, or "".
std::string event(void* monitor, const std::string& kind) {
    int timeout = bound_ms;
    kro_setsockopt(monitor, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    char buf[1024];
    for (;;) {
        int n = kro_recv(monitor, buf, sizeof buf, 0);
        if (n < 0) return "";
        std::string e(buf, static_cast<size_t>(n));
        if (e.rfind(kind, 0) == 0) return e;
    }
}

TEST(TlsCounters, RefusedHandshakesAreCountedAndToldAtBothEnds) {
    Certificates& c = certs();
    struct Case {
        const char* what;
        const pki::Issued* server;
        const pki::Issued* client;
        const char* server_says;  // "" when the server sees no failure of its own
        const char* client_says;
    };
    const Case cases[] = {
        {"a client without certificate", &c.server, nullptr, "peer did not return a certificate",
         "alert"},
        {"a server of another CA", &c.server_other_ca, &c.client, "alert",
         "certificate verify failed (unable to get local issuer certificate)"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        Kro k;
        void* rep = k.rep();
        void* server = kro_monitor(rep);
        ASSERT_NE(server, nullptr);
        std::string bound = bind_tls(rep, *t.server, c.ca.ca_file(), 1);
        ASSERT_NE(bound, "");
        void* req = k.req();
        void* client = kro_monitor(req);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(client_tls(req, c.ca.ca_file(), t.client), 0);
        set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 50);
        ASSERT_EQ(kro_connect(req, bound.c_str()), 0);
        EXPECT_GE(wait_at_least(rep, "handshake_failures", 1), 1u);
        EXPECT_GE(wait_at_least(req, "handshake_failures", 1), 1u);
        for (void* s : {rep, req}) {
            EXPECT_EQ(stat(s, "connections"), 0u);
            EXPECT_EQ(stat(s, "protocol_errors"), 0u);
            EXPECT_EQ(stat(s, "disconnects"), 0u);
        }
        EXPECT_EQ(stat(req, "connects"), 0u);
        std::string failed = event(server, "handshake-failed ");
        EXPECT_EQ(failed.rfind("handshake-failed " + bound + " 127.0.0.1:", 0), 0u) << failed;
        EXPECT_TRUE(has(failed, t.server_says)) << failed;
        std::string refused = event(client, "handshake-failed ");
        EXPECT_EQ(refused.rfind("handshake-failed " + bound + ": ", 0), 0u) << refused;
        EXPECT_TRUE(has(refused, t.client_says)) << refused;
        kro_close(server);
        kro_close(client);
    }
}

TEST(TlsCounters, AClientLetInIsAConnection) {
    Certificates& c = certs();
    Kro k;
    void* rep = k.rep();
    std::string bound = bind_tls(rep, c.server, c.ca.ca_file(), 1);
    ASSERT_NE(bound, "");
    void* req = k.req();
    void* client = kro_monitor(req);
    ASSERT_EQ(client_tls(req, c.ca.ca_file(), &c.client), 0);
    ASSERT_EQ(kro_connect(req, bound.c_str()), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(round_trip(req, rep, {"let in"}), "");
    EXPECT_EQ(event(client, "connected "), "connected " + bound);
    EXPECT_EQ(stat(req, "connects"), 1u);
    EXPECT_EQ(stat(req, "requests_sent"), 3u);
    EXPECT_EQ(stat(rep, "replies_sent"), 3u);
    EXPECT_EQ(stat(rep, "accepts"), 1u);
    EXPECT_EQ(stat(rep, "handshake_failures"), 0u);
    // Bytes over TLS are the messages' bytes, encrypted records apart:
    // what one end wrote the other read.
    EXPECT_EQ(stat(req, "bytes_sent"), stat(rep, "bytes_received"));
    kro_close(client);
}

}  // namespace
