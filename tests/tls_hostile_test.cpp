// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Hostile and mistaken peers of tls+tcp:// endpoints, over loopback: a
// plain tcp client, a TLS client on a plain tcp endpoint, random bytes, a
// ClientHello cut short, a connection that never speaks, a client of an
// older TLS; then two thousand failed handshakes in a row, while good
// clients are served, the server keeping no descriptor and no memory of
// them, and saying why it refused the last.
#include <gtest/gtest.h>
#include <kro.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "tls_support.hpp"

namespace {

using namespace tls_test;

// The tcp:// form of a tls+tcp:// endpoint, for raw TCP peers.
std::string tcp_of(const std::string& tls) { return tls.substr(std::strlen("tls+")); }

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char& b : bytes) b = static_cast<char>(gen());
    return bytes;
}

// Each peer is closed by the server, the server says why, and a good
// client is served after it.
TEST(TlsHostile, PeersThatDoNotSpeakTlsAreClosedAndNamed) {
    Certificates& c = certs();
    const std::string hello = client_hello();
    struct Case {
        const char* what;
        std::string bytes;  // sent, then the peer waits
        const char* says;   // in the server's LAST_PEER_ERROR
    };
    const Case cases[] = {
        {"a plain client's greeting",
         stress::greeting(stress::request_type) + stress::encode({"plain"}), ""},
        {"random bytes", random_bytes(3000, 7), ""},
        {"a ClientHello and garbage", hello + random_bytes(200, 8), ""},
        {"a ClientHello cut short", hello.substr(0, hello.size() / 2),
         "TLS handshake not done within the handshake time-out"},
        {"nothing at all", "", "TLS handshake not done within the handshake time-out"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        Kro k;
        void* rep = k.rep();
        set_int(rep, KRO_OPTION_HANDSHAKE_TIMEOUT, 300);
        std::string bound = bind_tls(rep, c.server);
        ASSERT_NE(bound, "");
        stress::RawPeer peer(tcp_of(bound));
        ASSERT_GE(peer.fd(), 0);
        ASSERT_TRUE(peer.send(t.bytes));
        // The server runs in this thread: move it on until the peer is out.
        std::string why = wait_peer_error(rep, bound + ", peer 127.0.0.1:");
        EXPECT_TRUE(peer.closed_within(bound_ms)) << "the peer was not closed";
        EXPECT_NE(why.find(t.says), std::string::npos) << why;
        EXPECT_GT(why.size(), (bound + ", peer 127.0.0.1:1: ").size()) << why;
        void* req = k.req();
        ASSERT_EQ(client_tls(req, c.ca.ca_file()), 0);
        ASSERT_EQ(kro_connect(req, bound.c_str()), 0);
        EXPECT_EQ(round_trip(req, rep, {"still served"}), "");
    }
}

// A TLS client on a plain tcp endpoint, and a plain client on a TLS one:
// both ends refuse, and say so.
TEST(TlsHostile, TlsAndPlainTcpDoNotMix) {
    Certificates& c = certs();
    Kro k;
    void* plain = k.rep();
    ASSERT_EQ(kro_bind(plain, "tcp://127.0.0.1:0"), 0);
    std::string plain_ep = text_option(plain, KRO_OPTION_LAST_ENDPOINT);
    void* tls_client = k.req();
    ASSERT_EQ(client_tls(tls_client, c.ca.ca_file()), 0);
    std::string wrong = "tls+" + plain_ep;
    ASSERT_EQ(kro_connect(tls_client, wrong.c_str()), 0);
    std::string server_says = wait_peer_error(plain, "not a peer of this protocol");
    EXPECT_NE(server_says.find("not a peer of this protocol"), std::string::npos) << server_says;
    std::string client_says = wait_peer_error(tls_client, wrong + ": ");
    EXPECT_EQ(client_says.rfind(wrong + ": ", 0), 0u) << client_says;

    void* secure = k.rep();
    std::string tls_ep = bind_tls(secure, c.server);
    ASSERT_NE(tls_ep, "");
    void* plain_client = k.req();
    std::string mistaken = tcp_of(tls_ep);
    ASSERT_EQ(kro_connect(plain_client, mistaken.c_str()), 0);
    server_says = wait_peer_error(secure, tls_ep + ", peer");
    EXPECT_EQ(server_says.rfind(tls_ep + ", peer 127.0.0.1:", 0), 0u) << server_says;
    client_says = wait_peer_error(plain_client, mistaken + ": ");
    EXPECT_EQ(client_says.rfind(mistaken + ": ", 0), 0u) << client_says;
}

// Only TLS 1.3 is spoken (so that there is no renegotiation either).
TEST(TlsHostile, AnOlderProtocolIsRefused) {
    Certificates& c = certs();
    EchoThread echo;
    std::string bound = bind_tls(echo.rep(), c.server);
    ASSERT_NE(bound, "");
    echo.start();
    RawTls old = RawTls::old_client(bound, c.ca.ca_file());
    EXPECT_FALSE(old.ok()) << "a TLS 1.2 handshake succeeded";
    Kro k;
    void* req = k.req();
    ASSERT_EQ(client_tls(req, c.ca.ca_file()), 0);
    ASSERT_EQ(kro_connect(req, bound.c_str()), 0);
    std::string why = ask_peer_error(req);
    EXPECT_NE(why.find("unsupported protocol"), std::string::npos) << why;
}

// Two thousand failed handshakes in a row, of every kind above, against a
// server on a thread of its own: good clients are served between them, and
// once they are gone the server holds no more descriptors (nor, where the
// figures mean something, memory) than before.
TEST(TlsHostile, TwoThousandFailedHandshakes) {
    Certificates& c = certs();
    EchoThread echo;
    set_int(echo.rep(), KRO_OPTION_HANDSHAKE_TIMEOUT, 2000);
    std::string bound = bind_tls(echo.rep(), c.server);
    ASSERT_NE(bound, "");
    echo.start();
    Kro k;
    void* good = k.req();
    ASSERT_EQ(client_tls(good, c.ca.ca_file()), 0);
    ASSERT_EQ(kro_connect(good, bound.c_str()), 0);
    Frames reply;
    ASSERT_EQ(stress::send_frames(good, {"before"}), 0);
    ASSERT_EQ(stress::recv_frames(good, reply), 0);
    const int fds_before = stress::count_fds();
    const long rss_before = stress::memory_of(::getpid()).rss_kb;
    const std::string hello = client_hello();
    // A record of a ServerHello's type where the ClientHello should be.
    std::string wrong_message = hello;
    wrong_message[5] = 2;
    const std::string kinds[] = {stress::greeting(stress::request_type), random_bytes(500, 1),
                                 hello.substr(0, 40), hello + random_bytes(64, 2), wrong_message};
    constexpr int attempts = 2000;
    for (int i = 0; i < attempts; ++i) {
        stress::RawPeer peer(tcp_of(bound));
        ASSERT_GE(peer.fd(), 0) << "attempt " << i;
        peer.send(kinds[i % 5]);
        // A cut hello waits for the rest: the peer closes first there.
        if (i % 5 != 2) {
            ASSERT_TRUE(peer.closed_within(bound_ms)) << "attempt " << i;
        }
        if (i % 250 == 0) {
            ASSERT_EQ(stress::send_frames(good, {"during", std::to_string(i)}), 0);
            ASSERT_EQ(stress::recv_frames(good, reply), 0);
            EXPECT_EQ(reply, (Frames{"during", std::to_string(i)}));
        }
    }
    std::string why = ask_peer_error(good);
    EXPECT_EQ(why.rfind(bound + ", peer 127.0.0.1:", 0), 0u) << why;
    // The server's descriptors: the test's own raw peers are closed, so the
    // count comes back to what it was (the server closes a cut hello's
    // connection when the peer goes, within a round of its loop).
    int fds_after = stress::count_fds();
    for (int round = 0; round < 100 && fds_after > fds_before; ++round) {
        ASSERT_EQ(stress::send_frames(good, {"settle"}), 0);
        ASSERT_EQ(stress::recv_frames(good, reply), 0);
        fds_after = stress::count_fds();
    }
    EXPECT_EQ(fds_after, fds_before) << "descriptors left behind";
    if (stress::memory_figures_meaningful) {
        long growth = stress::memory_of(::getpid()).rss_kb - rss_before;
        EXPECT_LT(growth, 8 * 1024) << "resident memory grew by " << growth << " KiB";
    }
}

}  // namespace
