// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// KRO_OPTION_LAST_PEER_ERROR on the plain transports, ipc and tcp alike:
// each way a connection is refused or dropped, on a server (a peer of
// another protocol, version or socket type, one that never greets, one
// whose message is over the limit, one an allow-list refuses) and on a
// client (a server that is not one, one that closes, one that stops
// answering heartbeats, one nobody listens for), says why and where.
// Raw peers build their bytes with stress_support's helpers only.
#include <gtest/gtest.h>
#include <kro.h>
#include <unistd.h>

#include <string>

#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

using stress::text_option;
using stress::wait_peer_error;

int set_int(void* s, int option, int v) { return kro_setsockopt(s, option, &v, sizeof v); }

class PeerError : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ctx_ = kro_ctx_new();
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        for (void* s : sockets_) kro_close(s);
        kro_ctx_term(ctx_);
    }
    bool tcp() const { return std::string(GetParam()) == "tcp"; }
    void* socket(int type) {
        void* s = kro_socket(ctx_, type);
        set_int(s, KRO_OPTION_LINGER, 0);
        set_int(s, KRO_OPTION_SEND_TIMEOUT, 5000);
        set_int(s, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
        sockets_.push_back(s);
        return s;
    }
    // A reply socket bound on this test's transport (over ipc on a file
    // named `name`); its endpoint as bound.
    std::string bind_server(void* rep, const std::string& name = "server") {
        std::string where = tcp() ? "tcp://127.0.0.1:0" : dir_.endpoint(name);
        if (kro_bind(rep, where.c_str()) != 0) return "";
        return text_option(rep, KRO_OPTION_LAST_ENDPOINT);
    }
    // Where the server says a connection came from: its endpoint, and the
    // peer's address over tcp.
    std::string from(const std::string& bound) const {
        return tcp() ? bound + ", peer 127.0.0.1:" : bound + ": ";
    }
    TempDir dir_;
    void* ctx_ = nullptr;
    std::vector<void*> sockets_;
};

INSTANTIATE_TEST_SUITE_P(Transports, PeerError, ::testing::Values("ipc", "tcp"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(PeerError, AServerSaysWhyItDroppedAPeer) {
    const std::string hello = stress::greeting(stress::request_type);
    struct Case {
        const char* what;
        std::string bytes;
        const char* says;
    };
    const Case cases[] = {
        {"bytes of another protocol", "GET / HTTP/1.1\r\n\r\n",
         "not a peer of this protocol (its first bytes are no greeting)"},
        {"another version", stress::greeting(stress::request_type, 1),
         "a peer of another version of the wire format"},
        {"another socket type", stress::greeting(stress::reply_type),
         "a peer of the wrong socket type (4; this socket takes peers of type 3)"},
        {"a message over the limit", hello + stress::first_header(1000, false),
         "a message over the size limit"},
        {"a frame the format does not allow", hello + std::string(1, '\x40'),
         "a frame the wire format does not allow"},
        {"a peer that never greets", "", "no greeting within the handshake time-out"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        void* rep = socket(KRO_SOCKET_REPLY);
        set_int(rep, KRO_OPTION_MAX_MESSAGE_SIZE, 100);
        set_int(rep, KRO_OPTION_HANDSHAKE_TIMEOUT, 200);
        std::string bound = bind_server(rep, t.what);
        ASSERT_NE(bound, "");
        EXPECT_EQ(text_option(rep, KRO_OPTION_LAST_PEER_ERROR), "");
        stress::RawPeer peer(bound);
        ASSERT_GE(peer.fd(), 0);
        ASSERT_TRUE(peer.send(t.bytes));
        std::string why = wait_peer_error(rep, t.says);
        EXPECT_EQ(why.rfind(from(bound), 0), 0u) << why;
        EXPECT_NE(why.find(t.says), std::string::npos) << why;
        EXPECT_TRUE(peer.closed_within(5000));
    }
}

// A client that leaves, even with a reset, is no fault: nothing is said.
TEST_P(PeerError, AClientThatLeavesIsNoFault) {
    void* rep = socket(KRO_SOCKET_REPLY);
    std::string bound = bind_server(rep);
    ASSERT_NE(bound, "");
    {
        // It closes with the server's greeting unread: a reset.
        stress::RawPeer peer(bound);
        ASSERT_TRUE(peer.send(stress::greeting(stress::request_type)));
        kro_pollitem_t item{rep, -1, KRO_POLLIN, 0};
        kro_poll(&item, 1, 50);
    }
    kro_pollitem_t item{rep, -1, KRO_POLLIN, 0};
    kro_poll(&item, 1, 50);
    EXPECT_EQ(text_option(rep, KRO_OPTION_LAST_PEER_ERROR), "");
}

TEST_P(PeerError, AllowListsSayWhomTheyRefused) {
    if (tcp()) GTEST_SKIP() << "allow-lists are for ipc only";
    void* rep = socket(KRO_SOCKET_REPLY);
    ASSERT_EQ(set_int(rep, KRO_OPTION_ALLOW_UID, static_cast<int>(::getuid()) + 1), 0);
    std::string bound = bind_server(rep);
    ASSERT_NE(bound, "");
    stress::RawPeer peer(bound);
    std::string why = wait_peer_error(rep, "allow-lists");
    EXPECT_EQ(why, bound + ": a peer the allow-lists do not admit");
}

TEST_P(PeerError, AClientSaysWhyItLostItsServer) {
    const std::string hello = stress::greeting(stress::reply_type);
    struct Case {
        const char* what;
        std::string bytes;  // what the raw server sends, before it closes
        bool close;
        const char* says;
    };
    const Case cases[] = {
        {"not a server of this protocol", "SSH-2.0-x\r\n", false, "not a peer of this protocol"},
        {"a server that closes", hello, true, "connection closed by the peer"},
        {"a server of the wrong type", stress::greeting(stress::request_type), false,
         "a peer of the wrong socket type"},
        {"a server that stops answering", hello, false, "no heartbeat within"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        stress::RawListener listener(tcp() ? "tcp://127.0.0.1:0" : dir_.file(t.what));
        ASSERT_GE(listener.fd(), 0);
        std::string endpoint = tcp() ? "tcp://127.0.0.1:" + std::to_string(listener.port())
                                     : "ipc://" + dir_.file(t.what);
        void* req = socket(KRO_SOCKET_REQUEST);
        if (!t.close) set_int(req, KRO_OPTION_HEARTBEAT_INTERVAL, 50);
        set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 60000);
        ASSERT_EQ(kro_connect(req, endpoint.c_str()), 0);
        stress::RawPeer server = listener.accept(5000);
        ASSERT_GE(server.fd(), 0);
        ASSERT_TRUE(server.send(t.bytes));
        if (t.close) {
            // Once it has read the client's greeting: an orderly close.
            server.read_exactly(stress::greeting(stress::request_type).size(), 5000);
            server.close();
        }
        std::string why = wait_peer_error(req, t.says);
        EXPECT_EQ(why.rfind(endpoint + ": ", 0), 0u) << why;
        EXPECT_NE(why.find(t.says), std::string::npos) << why;
    }
}

TEST_P(PeerError, AClientSaysItWasRefused) {
    if (!tcp()) GTEST_SKIP() << "an ipc endpoint nobody binds has no file to refuse";
    stress::RawListener listener("tcp://127.0.0.1:0");
    std::string endpoint = "tcp://127.0.0.1:" + std::to_string(listener.port());
    ::close(listener.fd());  // nobody listens there now
    void* req = socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, endpoint.c_str()), 0);
    std::string why = wait_peer_error(req, "refused");
    EXPECT_EQ(why, endpoint + ": Connection refused");
}

}  // namespace
