// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Connections that must prove they are alive: a handshake time-out closes
// connections that never complete their greeting, and heartbeats find peers
// that vanished without a word (a stopped process), while healthy quiet
// connections stay.
#include <gtest/gtest.h>
#include <kro.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using stress::Frames;
using stress::RawPeer;

long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

void set_int(void* socket, int option, int value) {
    ASSERT_EQ(kro_setsockopt(socket, option, &value, sizeof value), 0) << option;
}

// A reply socket answering every request with itself on a thread of its
// own, until destroyed; `configure` sets its options before it binds.
class EchoThread {
public:
    template <typename Configure>
    EchoThread(const std::string& endpoint, Configure configure) {
        ctx_ = kro_ctx_new();
        rep_ = kro_socket(ctx_, KRO_SOCKET_REPLY);
        set_int(rep_, KRO_OPTION_LINGER, 0);
        set_int(rep_, KRO_OPTION_RECEIVE_TIMEOUT, 20);
        configure(rep_);
        bound_ = kro_bind(rep_, endpoint.c_str()) == 0;
        char buf[256];
        size_t len = sizeof buf;
        if (bound_ && kro_getsockopt(rep_, KRO_OPTION_LAST_ENDPOINT, buf, &len) == 0)
            endpoint_ = buf;
        thread_ = std::thread([this] {
            while (!stop_) {
                Frames request;
                int err = stress::recv_frames(rep_, request);
                if (err == EAGAIN) continue;
                if (err != 0 || stress::send_frames(rep_, request) != 0) failed_ = true;
            }
        });
    }
    ~EchoThread() {
        stop_ = true;
        thread_.join();
        kro_close(rep_);
        kro_ctx_term(ctx_);
    }
    bool bound() const { return bound_; }
    bool failed() const { return failed_; }
    // As bound: with the port the system chose.
    const std::string& endpoint() const { return endpoint_; }

private:
    void* ctx_;
    void* rep_;
    bool bound_ = false;
    std::string endpoint_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// Each test runs over ipc and over tcp on loopback: `bind_to()` is where a
// server binds (port 0 for tcp); connect to what it reports as bound.
class Liveness : public ::testing::TestWithParam<const char*> {
protected:
    std::string bind_to() const {
        return std::string(GetParam()) == "tcp" ? "tcp://127.0.0.1:0" : dir.endpoint();
    }
    TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Transports, Liveness, ::testing::Values("ipc", "tcp"),
                         [](const auto& info) { return std::string(info.param); });

void expect_served(const std::string& endpoint, const std::string& tag) {
    stress::Client client(endpoint, 5000);
    Frames request = {"alive?", tag}, reply;
    EXPECT_EQ(client.ask(request, reply), 0) << tag;
    EXPECT_EQ(reply, request) << tag;
}

// Connections that send nothing, or stop half way through their greeting,
// are closed once the handshake time-out is over, and not before; their
// descriptors are freed, and a good client is served throughout.
TEST_P(Liveness, SilentAndHalfGreetedConnectionsAreClosedInTime) {
    int fds_before = stress::count_fds();
    {
        EchoThread server(bind_to(),
                          [](void* rep) { set_int(rep, KRO_OPTION_HANDSHAKE_TIMEOUT, 300); });
        ASSERT_TRUE(server.bound());
        const std::string endpoint = server.endpoint();
        expect_served(endpoint, "before");
        int fds_serving = stress::count_fds();

        std::vector<RawPeer> peers;
        std::string half = stress::greeting(stress::request_type).substr(0, 4);
        auto t0 = Clock::now();
        for (int i = 0; i < 40; ++i) {
            peers.emplace_back(endpoint);
            ASSERT_GE(peers.back().fd(), 0);
            if (i % 2 == 1) {
                ASSERT_TRUE(peers.back().send(half));
            }
        }
        expect_served(endpoint, "during");
        for (size_t i = 0; i < peers.size(); ++i) {
            std::string got;
            EXPECT_TRUE(peers[i].closed_within(5000, &got)) << i;
            // The server's own greeting is all it ever said.
            EXPECT_EQ(got, stress::greeting(stress::reply_type)) << i;
        }
        long took = ms_since(t0);
        EXPECT_GE(took, 300);
        EXPECT_LT(took, 3000);
        peers.clear();
        expect_served(endpoint, "after");
        // Every descriptor of the dropped connections is back.
        auto t1 = Clock::now();
        while (stress::count_fds() > fds_serving && ms_since(t1) < 5000)
            expect_served(endpoint, "drain");
        // (At most: a client served before may still have been counted.)
        EXPECT_LE(stress::count_fds(), fds_serving);
        EXPECT_FALSE(server.failed());
    }
    EXPECT_EQ(stress::count_fds(), fds_before);
}

TEST(Handshake, OptionsAreCheckedAndReadBack) {
    void* ctx = kro_ctx_new();
    void* s = kro_socket(ctx, KRO_SOCKET_REQUEST);
    struct Case {
        int option;
        int default_value;
    };
    for (Case c : {Case{KRO_OPTION_HANDSHAKE_TIMEOUT, 5000}, Case{KRO_OPTION_HEARTBEAT_INTERVAL, 0},
                   Case{KRO_OPTION_HEARTBEAT_TIMEOUT, 0}}) {
        int v = -7;
        size_t len = sizeof v;
        ASSERT_EQ(kro_getsockopt(s, c.option, &v, &len), 0);
        EXPECT_EQ(v, c.default_value) << c.option;
        set_int(s, c.option, 250);
        ASSERT_EQ(kro_getsockopt(s, c.option, &v, &len), 0);
        EXPECT_EQ(v, 250) << c.option;
        int bad = -1;
        EXPECT_EQ(kro_setsockopt(s, c.option, &bad, sizeof bad), -1) << c.option;
        EXPECT_EQ(kro_errno(), EINVAL);
    }
    kro_close(s);
    kro_ctx_term(ctx);
}

// A raw peer's ping is answered with a pong and is not a message.
TEST_P(Liveness, APingIsAnsweredAndNotDelivered) {
    EchoThread server(bind_to(), [](void*) {});
    ASSERT_TRUE(server.bound());
    RawPeer peer(server.endpoint());
    ASSERT_GE(peer.fd(), 0);
    const std::string ping("\x04\x01", 2), pong("\x04\x02", 2);
    ASSERT_TRUE(peer.send(stress::greeting(stress::request_type) + ping));
    EXPECT_EQ(peer.read_exactly(8 + 2, 5000), stress::greeting(stress::reply_type) + pong);
    // Pings read together are answered by one pong, before the reply to
    // the request between them.
    std::string request = stress::encode({"between", "pings"});
    ASSERT_TRUE(peer.send(ping + request + ping));
    EXPECT_EQ(peer.read_exactly(2 + request.size(), 5000), pong + request);
    ASSERT_TRUE(peer.send(ping));
    EXPECT_EQ(peer.read_exactly(2, 5000), pong);
    EXPECT_FALSE(server.failed());
}

// The client has heartbeats of 100 ms / 400 ms; the server (heartbeats
// off: it still answers pings) is stopped with SIGSTOP while a request
// waits for its reply.  The receive fails with ECONNRESET well within its
// own time-out, and the socket is served again once the server goes on.
TEST_P(Liveness, AStoppedServerIsFoundAndTheRequestFails) {
    stress::ServerProcess server(STRESS_PEER);
    ASSERT_EQ(server.start(bind_to()), "");
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    set_int(req, KRO_OPTION_LINGER, 0);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 10000);
    set_int(req, KRO_OPTION_SEND_TIMEOUT, 10000);
    set_int(req, KRO_OPTION_HEARTBEAT_INTERVAL, 100);
    set_int(req, KRO_OPTION_HEARTBEAT_TIMEOUT, 400);
    ASSERT_EQ(kro_connect(req, server.endpoint().c_str()), 0);
    Frames reply;
    ASSERT_EQ(stress::send_frames(req, {"one"}), 0);
    ASSERT_EQ(stress::recv_frames(req, reply), 0);
    // Quiet but alive for a while: pings are answered, nothing is dropped.
    char buf[8];
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 0);
    auto quiet = Clock::now();
    while (ms_since(quiet) < 1000) {
        kro_pollitem_t item = {req, -1, KRO_POLLOUT, 0};
        ASSERT_EQ(kro_poll(&item, 1, 100), 1);  // still a peer to send to
        ASSERT_EQ(item.revents, KRO_POLLOUT);
        if (ms_since(quiet) < 1000) {
            kro_pollitem_t none = {req, -1, KRO_POLLIN, 0};
            EXPECT_EQ(kro_poll(&none, 1, 100), 0);
        }
    }
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 10000);
    ASSERT_EQ(stress::send_frames(req, {"two"}), 0);
    ASSERT_EQ(stress::recv_frames(req, reply), 0);

    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    ASSERT_EQ(stress::send_frames(req, {"into the void"}), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), -1);
    EXPECT_EQ(kro_errno(), ECONNRESET);
    long took = ms_since(t0);
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 3000);

    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
    ASSERT_EQ(stress::send_frames(req, {"three"}), 0);
    ASSERT_EQ(stress::recv_frames(req, reply), 0);
    EXPECT_EQ(reply, Frames{"three"});
    kro_close(req);
    kro_ctx_term(ctx);
    EXPECT_EQ(server.stop(), "");
}

// The server has heartbeats; a client greets, asks once and then goes
// silent, answering no ping, as a stopped process or a lost machine would.
// The server pings it and drops the connection after the time-out, not
// before, while it serves others.
TEST_P(Liveness, ASilentClientIsDroppedByTheServer) {
    EchoThread server(bind_to(), [](void* rep) {
        set_int(rep, KRO_OPTION_HEARTBEAT_INTERVAL, 100);
        set_int(rep, KRO_OPTION_HEARTBEAT_TIMEOUT, 400);
    });
    ASSERT_TRUE(server.bound());
    const std::string endpoint = server.endpoint();
    RawPeer silent(endpoint);
    ASSERT_GE(silent.fd(), 0);
    std::string request = stress::encode({"and then nothing"});
    // From before the request: the server counts its time-out from the last
    // bytes it received, which come before the answer is read here.
    auto t0 = Clock::now();
    ASSERT_TRUE(silent.send(stress::greeting(stress::request_type) + request));
    std::string answer = stress::greeting(stress::reply_type) + request;
    ASSERT_EQ(silent.read_exactly(answer.size(), 5000), answer);
    std::thread others([&] {
        for (int i = 0; i < 5; ++i) expect_served(endpoint, "meanwhile " + std::to_string(i));
    });
    std::string got;
    EXPECT_TRUE(silent.closed_within(5000, &got));
    long took = ms_since(t0);
    others.join();
    EXPECT_EQ(got.substr(0, 2), std::string("\x04\x01", 2)) << "no ping before the drop";
    EXPECT_GE(took, 400);
    EXPECT_LT(took, 3000);
    EXPECT_FALSE(server.failed());
}

// A server that takes longer than the client's heartbeat time-out to answer,
// but stays inside the library meanwhile, is alive: the reply arrives.
TEST_P(Liveness, ASlowButLiveServerIsNotDropped) {
    void* server_ctx = kro_ctx_new();
    void* rep = kro_socket(server_ctx, KRO_SOCKET_REPLY);
    set_int(rep, KRO_OPTION_LINGER, 0);
    set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
    ASSERT_EQ(kro_bind(rep, bind_to().c_str()), 0);
    char bound[256];
    size_t bound_len = sizeof bound;
    ASSERT_EQ(kro_getsockopt(rep, KRO_OPTION_LAST_ENDPOINT, bound, &bound_len), 0);
    std::thread slow([&] {
        Frames request;
        ASSERT_EQ(stress::recv_frames(rep, request), 0);
        // 800 ms in the library without a reply: kro_poll keeps the
        // connection moving (a reply socket holding a request is only
        // writable, so nothing here is ready to read).
        kro_pollitem_t item = {rep, -1, KRO_POLLIN, 0};
        EXPECT_EQ(kro_poll(&item, 1, 800), 0);
        ASSERT_EQ(stress::send_frames(rep, request), 0);
    });
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    set_int(req, KRO_OPTION_LINGER, 0);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
    set_int(req, KRO_OPTION_HEARTBEAT_INTERVAL, 50);
    set_int(req, KRO_OPTION_HEARTBEAT_TIMEOUT, 200);
    ASSERT_EQ(kro_connect(req, bound), 0);
    Frames reply;
    ASSERT_EQ(stress::send_frames(req, {"take your time"}), 0);
    EXPECT_EQ(stress::recv_frames(req, reply), 0);
    EXPECT_EQ(reply, Frames{"take your time"});
    slow.join();
    kro_close(req);
    kro_ctx_term(ctx);
    kro_close(rep);
    kro_ctx_term(server_ctx);
}

}  // namespace
