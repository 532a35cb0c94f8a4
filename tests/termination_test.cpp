// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of closing and termination: kro_ctx_term from another thread makes
// blocked and later calls fail with KRO_ETERM while kro_close still works,
// and linger decides what happens to frames still queued at close.
#include <gtest/gtest.h>
#include <kro.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

int set_int(void* s, int option, int v) { return kro_setsockopt(s, option, &v, sizeof v); }

// Runs kro_ctx_term on another thread; join() gives its result.
class Terminator {
public:
    explicit Terminator(void* ctx) : thread_([this, ctx] { rc_ = kro_ctx_term(ctx); }) {}
    int join() {
        thread_.join();
        return rc_;
    }

private:
    int rc_ = -2;
    std::thread thread_;
};

TEST(Termination, WakesABlockedReceiveAndSendWithEterm) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    ASSERT_EQ(kro_connect(req, dir.endpoint("nobody").c_str()), 0);

    // One thread waits for a request that never comes, another sends a
    // request that has no peer to go to; both wait for ever until the term.
    int recv_rc = 0, recv_err = 0, send_rc = 0, send_err = 0;
    std::thread receiver([&] {
        char buf[8];
        recv_rc = kro_recv(rep, buf, sizeof buf, 0);
        recv_err = kro_errno();
        EXPECT_EQ(kro_close(rep), 0);
    });
    std::thread sender([&] {
        send_rc = kro_send(req, "x", 1, 0);
        send_err = kro_errno();
        EXPECT_EQ(kro_close(req), 0);
    });
    Terminator term(ctx);
    receiver.join();
    sender.join();
    EXPECT_EQ(term.join(), 0);
    EXPECT_EQ(recv_rc, -1);
    EXPECT_EQ(recv_err, KRO_ETERM);
    EXPECT_EQ(send_rc, -1);
    EXPECT_EQ(send_err, KRO_ETERM);
}

// A request socket alone in its context waits for its reply in a plain
// read; termination from another thread must still wake it.
TEST(Termination, WakesARequestSocketWaitingAloneForItsReply) {
    TempDir dir;
    void* server_ctx = kro_ctx_new();
    void* rep = kro_socket(server_ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);

    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, dir.endpoint().c_str()), 0);
    ASSERT_EQ(kro_send(req, "unanswered", 10, 0), 10);
    int rc = 0, err = 0;
    std::thread waiter([&] {
        char buf[16];
        rc = kro_recv(req, buf, sizeof buf, 0);  // nobody answers
        err = kro_errno();
        EXPECT_EQ(kro_close(req), 0);
    });
    Terminator term(ctx);
    waiter.join();
    EXPECT_EQ(term.join(), 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, KRO_ETERM);
    // The socket closed with its request in flight: the request was
    // cancelled, and the server, which had not taken it, drops it.
    char buf[16];
    EXPECT_EQ(set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 200), 0);
    EXPECT_EQ(kro_recv(rep, buf, sizeof buf, 0), -1);
    EXPECT_EQ(kro_errno(), EAGAIN);
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_ctx_term(server_ctx), 0);
}

TEST(Termination, EveryCallButCloseFailsOnceTerminated) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    void* s = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_NE(s, nullptr);
    Terminator term(ctx);
    // Wait, without sleeping, until the term has begun: a call then fails.
    int linger = 0;
    for (int i = 0; i < 1000000; ++i)
        if (kro_setsockopt(s, KRO_OPTION_LINGER, &linger, sizeof linger) == -1) break;
    ASSERT_EQ(kro_errno(), KRO_ETERM);

    char buf[4];
    size_t len = sizeof linger;
    kro_msg_t msg;
    kro_msg_init(&msg);
    struct Case {
        const char* name;
        std::function<int()> call;
    } cases[] = {
        {"send", [&] { return kro_send(s, "x", 1, 0); }},
        {"recv", [&] { return kro_recv(s, buf, sizeof buf, 0); }},
        {"msg_recv", [&] { return kro_msg_recv(&msg, s, 0); }},
        {"bind", [&] { return kro_bind(s, dir.endpoint().c_str()); }},
        {"connect", [&] { return kro_connect(s, dir.endpoint().c_str()); }},
        {"getsockopt", [&] { return kro_getsockopt(s, KRO_OPTION_LINGER, &linger, &len); }},
        {"setsockopt", [&] { return set_int(s, KRO_OPTION_SEND_TIMEOUT, 5); }},
        {"socket", [&] { return kro_socket(ctx, KRO_SOCKET_REPLY) == nullptr ? -1 : 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(kro_errno(), KRO_ETERM);
    }
    kro_msg_close(&msg);
    EXPECT_EQ(kro_close(s), 0);
    EXPECT_EQ(term.join(), 0);
    EXPECT_EQ(kro_ctx_term(ctx), -1);  // the handle is gone
    EXPECT_EQ(kro_errno(), EFAULT);
}

// A request socket sends a message much larger than the kernel's socket
// buffer to a server, then is closed and its context terminated at once.
// What reaches the server depends on the linger: with one, the whole
// request and then its cancel (nobody waits for its reply any more); with
// none, the request cut short.  The server is a raw peer that reads bytes,
// so that what arrives is seen as it is.
struct LingerResult {
    bool whole = false;      // the request arrived whole
    bool cancelled = false;  // and then a cancel of its id
};

LingerResult send_then_close(int linger) {
    TempDir dir;
    const std::string path = dir.file("s");
    const std::string payload(8 << 20, 'L');
    stress::RawListener listener(path);
    LingerResult result;
    std::thread server([&] {
        stress::RawPeer peer = listener.accept(5000);
        if (peer.fd() < 0 || !peer.send(stress::greeting(stress::reply_type)) ||
            peer.read_exactly(8, 5000) != stress::greeting(stress::request_type))
            return;
        stress::Frames frames;
        uint32_t id = 0;
        result.whole =
            peer.read_message(frames, id, 5000) && frames.size() == 1 && frames[0] == payload;
        const std::string cancel = peer.read_exactly(6, 5000);
        std::string expected = {'\x04', '\x08'};
        for (int i = 0; i < 4; ++i) expected += static_cast<char>(id >> (8 * i));
        result.cancelled = result.whole && cancel == expected;
    });
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    EXPECT_EQ(set_int(req, KRO_OPTION_LINGER, linger), 0);
    EXPECT_EQ(kro_connect(req, ("ipc://" + path).c_str()), 0);
    EXPECT_EQ(kro_send(req, payload.data(), payload.size(), 0), static_cast<int>(payload.size()));
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
    server.join();
    return result;
}

TEST(Linger, QueuedFramesAreDeliveredAfterCloseAndTheRequestCancelled) {
    for (int linger : {-1, 10000}) {
        SCOPED_TRACE(linger);
        LingerResult got = send_then_close(linger);
        EXPECT_TRUE(got.whole);
        EXPECT_TRUE(got.cancelled);
    }
}

TEST(Linger, ZeroDropsQueuedFramesAtOnce) { EXPECT_FALSE(send_then_close(0).whole); }

}  // namespace
