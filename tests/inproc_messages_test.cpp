// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// inproc_messages_test.cpp - what inproc:// carries: multi-frame messages
// of every shape through plain calls and message objects, a 256 MiB
// message with kro_msg_send and kro_msg_recv, its bytes handed over rather
// than copied, and a reader that never reads: the high-water marks hold, a
// send then fails with EAGAIN, and what was queued arrives whole once the
// reader reads.  Each suite runs on ipc too (inproc_support.hpp).
#include <gtest/gtest.h>
#include <kro.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "inproc_support.hpp"

namespace {

using namespace inproc_test;

class InprocMessages : public Transport {};
KRO_INPROC_SUITE(InprocMessages);

// Sends frames `from` to `to` of `frames` as message objects, the last of
// them ending the message when `ends`.
int send_part(void* s, const Frames& frames, size_t from, size_t to, bool ends) {
    for (size_t i = from; i < to; ++i) {
        kro_msg_t msg;
        if (kro_msg_init_size(&msg, frames[i].size()) != 0) return kro_errno();
        if (!frames[i].empty()) std::memcpy(kro_msg_data(&msg), frames[i].data(), frames[i].size());
        const bool more = !ends || i + 1 < to;
        if (kro_msg_send(&msg, s, more ? KRO_SEND_MORE : 0) < 0) {
            int err = kro_errno();
            kro_msg_close(&msg);
            return err;
        }
        kro_msg_close(&msg);
    }
    return 0;
}

// Sends `frames` as message objects, each made with kro_msg_init_size.
int send_as_messages(void* s, const Frames& frames) {
    return send_part(s, frames, 0, frames.size(), true);
}

TEST_P(InprocMessages, MultiFrameMessagesOfEveryShapeArriveAsSent) {
    struct Shape {
        const char* what;
        Frames frames;
    };
    Frames hundred;
    for (int i = 0; i < 100; ++i)
        hundred.push_back(std::string(static_cast<size_t>(i), char('a' + i % 26)));
    const Shape shapes[] = {
        {"one empty frame", {""}},
        {"empty frames around one", {"", "x", ""}},
        {"a hundred frames", hundred},
        {"large and tiny frames", {std::string(1 << 20, 'L'), "t", std::string(4 << 20, 'M')}},
    };
    const std::string ep = endpoints_.next("frames");
    EchoServer server(ep, 2);
    ASSERT_TRUE(server.bound());
    Context ctx;
    for (const Shape& shape : shapes) {
        for (bool as_messages : {false, true}) {
            SCOPED_TRACE(std::string(shape.what) + (as_messages ? ", message objects" : ", plain"));
            // A connection of its own, which a failure here does not spoil
            // for the next.
            void* req = ctx.socket(KRO_SOCKET_REQUEST);
            ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
            int err = as_messages ? send_as_messages(req, shape.frames)
                                  : stress::send_frames(req, shape.frames);
            EXPECT_EQ(err, 0);
            Frames got;
            err = err != 0 ? err : stress::recv_frames(req, got);
            EXPECT_EQ(err, 0);
            if (err != 0) continue;
            EXPECT_EQ(got.size(), shape.frames.size());
            EXPECT_TRUE(got == shape.frames);
        }
    }
    // A frame longer than the buffer of a plain receive is cut to it, and
    // the receive says its whole size.
    void* req = ctx.socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    ASSERT_EQ(stress::send_frames(req, {"0123456789", "tail"}), 0);
    char buf[4];
    EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), 10);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(get_int(req, KRO_OPTION_RECEIVE_MORE), 1);
    EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "tail");
    EXPECT_EQ(get_int(req, KRO_OPTION_RECEIVE_MORE), 0);
    server.stop();
    EXPECT_EQ(server.errors(), 0);
}

// A request socket with connections of both kinds: a message begun while
// it would have gone one way (over ipc, or nowhere yet) and finished when
// it goes the other arrives whole, empty frames and a frame held by
// reference included, and so does its echo.
TEST(InprocMixedConnections, AMessageBegunForOneKindOfConnectionArrivesWholeOverTheOther) {
    const Frames request = {"", "first", std::string(5000, 's'), "", "last"};
    struct Case {
        const char* what;
        bool stream_first;  // begun with only an ipc server connected, which then goes
    };
    const Case cases[] = {
        {"begun with no connection, finished over ipc", false},
        {"begun for ipc, finished over inproc", true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ipc = dir.endpoint(c.stream_first ? "mixed-a" : "mixed-b");
        const std::string inproc = inproc_endpoint("mixed");
        auto stream_server = std::make_unique<EchoServer>(ipc, 1);
        ASSERT_TRUE(stream_server->bound());
        EchoServer link_server(inproc, 1);
        ASSERT_TRUE(link_server.bound());
        Context ctx;
        void* req = ctx.socket(KRO_SOCKET_REQUEST);
        const std::string second = c.stream_first ? inproc : ipc;
        if (c.stream_first) {
            ASSERT_EQ(kro_connect(req, ipc.c_str()), 0);
            ASSERT_EQ(ask(req, "up"), "up");  // connected: the first frames route to it
        }
        ASSERT_EQ(send_part(req, request, 0, 3, false), 0);
        ASSERT_EQ(kro_connect(req, second.c_str()), 0);
        if (c.stream_first) stream_server.reset();  // the rest can only go over the link
        ASSERT_EQ(send_part(req, request, 3, request.size(), true), 0);
        Frames got;
        ASSERT_EQ(stress::recv_frames(req, got), 0) << kro_strerror(kro_errno());
        EXPECT_EQ(got, request);
        EXPECT_EQ(link_server.served(), c.stream_first ? 1 : 0);
        if (!c.stream_first) {
            EXPECT_EQ(stream_server->served(), 1);
        }
        EXPECT_EQ(link_server.errors(), 0);
    }
}

// A word pattern that differs at every 8 bytes and for every `seed`.
void fill(unsigned char* p, size_t n, std::uint64_t seed) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t word = (i / 8 + 1) * 0x9e3779b97f4a7c15ull ^ seed;
        std::memcpy(p + i, &word, 8);
    }
}
// The first offset where `p` differs from fill's pattern, or n.
size_t first_difference(const unsigned char* p, size_t n, std::uint64_t seed) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t word = (i / 8 + 1) * 0x9e3779b97f4a7c15ull ^ seed;
        if (std::memcmp(p + i, &word, 8) != 0) return i;
    }
    return n;
}

// 256 MiB there and back with message objects: the server forwards what
// it received.  Every byte is checked at both ends; over inproc the bytes
// are those the sender made, handed over, not a copy of them.
TEST_P(InprocMessages, A256MiBMessageThereAndBack) {
    constexpr size_t size = size_t(256) << 20;
    constexpr std::uint64_t seed = 0x5eed;
    const std::string ep = endpoints_.next("huge");
    Context server_ctx, client_ctx;
    void* rep = server_ctx.socket(KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
    void* req = client_ctx.socket(KRO_SOCKET_REQUEST);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 60000);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    std::atomic<bool> client_done{false};
    const void* server_got = nullptr;
    size_t server_size = 0, server_diff = 0;
    std::thread server([&] {
        set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 60000);
        kro_msg_t msg;
        kro_msg_init(&msg);
        if (kro_msg_recv(&msg, rep, 0) < 0) {
            ADD_FAILURE() << "server receive: " << kro_strerror(kro_errno());
            kro_msg_close(&msg);
            return;
        }
        server_got = kro_msg_data(&msg);
        server_size = kro_msg_size(&msg);
        server_diff =
            first_difference(static_cast<unsigned char*>(kro_msg_data(&msg)), server_size, seed);
        EXPECT_EQ(kro_msg_send(&msg, rep, 0), static_cast<int>(server_size));
        kro_msg_close(&msg);
        // A send does not wait for the peer: the context moves the reply
        // on while a thread waits in it, until the client has it all.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!client_done && std::chrono::steady_clock::now() < until) {
            kro_pollitem_t item{rep, -1, KRO_POLLIN, 0};
            kro_poll(&item, 1, 20);
        }
    });
    kro_msg_t msg;
    ASSERT_EQ(kro_msg_init_size(&msg, size), 0);
    fill(static_cast<unsigned char*>(kro_msg_data(&msg)), size, seed);
    const void* sent = kro_msg_data(&msg);
    ASSERT_EQ(kro_msg_send(&msg, req, 0), static_cast<int>(size));
    EXPECT_EQ(kro_msg_size(&msg), 0u) << "a sent message is left empty";
    kro_msg_close(&msg);
    kro_msg_t reply;
    kro_msg_init(&reply);
    int n = kro_msg_recv(&reply, req, 0);
    client_done = true;
    server.join();
    ASSERT_EQ(n, static_cast<int>(size)) << kro_strerror(kro_errno());
    EXPECT_EQ(server_size, size);
    EXPECT_EQ(server_diff, size) << "the server's bytes differ from the sender's there";
    EXPECT_EQ(first_difference(static_cast<unsigned char*>(kro_msg_data(&reply)), size, seed),
              size);
    if (endpoints_.inproc()) {
        EXPECT_EQ(server_got, sent) << "the request's bytes were copied on their way";
        EXPECT_EQ(kro_msg_data(&reply), sent) << "the reply's bytes were copied on their way";
    }
    kro_msg_close(&reply);
}

// A server that never reads: the client's sends are queued up to the
// high-water marks and then fail with EAGAIN (a send time-out of 0), and go
// on failing however often they are tried; memory stays bounded by them.
// Once the server reads, every queued request arrives whole, in the order
// sent, and is answered.
TEST_P(InprocMessages, AReaderThatNeverReadsHoldsTheHighWaterMarks) {
    constexpr int hwm = 4;
    const std::string payload(64 << 10, 'p');
    const std::string ep = endpoints_.next("hwm");
    Context server_ctx, client_ctx;
    void* rep = server_ctx.socket(KRO_SOCKET_REPLY);
    set_int(rep, KRO_OPTION_RECEIVE_HWM, hwm);
    set_int(rep, KRO_OPTION_SEND_HWM, hwm);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
    void* req = client_ctx.socket(KRO_SOCKET_REQUEST);
    set_int(req, KRO_OPTION_SEND_HWM, hwm);
    set_int(req, KRO_OPTION_RECEIVE_HWM, hwm);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    // One round trip, so that the connection is made and greeted before
    // the sends that may not wait.
    Frames first;
    ASSERT_EQ(kro_send(req, "hello", 5, 0), 5);
    ASSERT_EQ(stress::recv_frames(rep, first), 0);
    ASSERT_EQ(kro_send(rep, "hi", 2, 0), 2);
    ASSERT_EQ(stress::recv_frames(req, first), 0);

    // Over ipc the kernel's socket buffers hold some messages too; over
    // inproc there is nothing but the two queues.
    const int most = endpoints_.inproc() ? 2 * hwm + 2 : 2 * hwm + 64;
    std::vector<void*> channels;
    std::vector<std::string> sent;
    int err = 0;
    for (int i = 0; i < 1000; ++i) {
        void* ch = kro_channel(req);
        ASSERT_NE(ch, nullptr);
        set_int(ch, KRO_OPTION_SEND_TIMEOUT, 0);
        const std::string request = std::to_string(i) + ":" + payload;
        channels.push_back(ch);
        if (kro_send(ch, request.data(), request.size(), 0) < 0) {
            err = kro_errno();
            break;
        }
        sent.push_back(request);
    }
    EXPECT_EQ(err, EAGAIN);
    EXPECT_GE(sent.size(), size_t{hwm}) << "the queue did not take its high-water mark";
    EXPECT_LE(sent.size(), size_t(most)) << "the high-water marks did not hold";
    RecordProperty("queued", static_cast<int>(sent.size()));
    // It stays full: more sends, on fresh channels, fail the same.
    for (int i = 0; i < 20; ++i) {
        void* ch = kro_channel(req);
        set_int(ch, KRO_OPTION_SEND_TIMEOUT, 0);
        EXPECT_EQ(kro_send(ch, payload.data(), payload.size(), 0), -1);
        EXPECT_EQ(kro_errno(), EAGAIN);
        kro_close(ch);
    }
    // The reader reads now: each request whole and in order, each answered;
    // the client takes its replies meanwhile on a thread of its own (whose
    // waits move the client's queue on, too).
    int reply_errors = 0;
    std::atomic<bool> replies_in{false};
    std::thread client([&] {
        for (size_t i = 0; i < sent.size(); ++i) {
            char buf[8];
            if (kro_recv(channels[i], buf, sizeof buf, 0) != 8 ||
                std::string(buf, 8) != sent[i].substr(0, 8))
                ++reply_errors;
        }
        replies_in = true;
    });
    for (size_t i = 0; i < sent.size(); ++i) {
        Frames got;
        ASSERT_EQ(stress::recv_frames(rep, got), 0) << i;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0] == sent[i]) << "request " << i << " is not the one sent";
        ASSERT_EQ(kro_send(rep, got[0].data(), 8, 0), 8);
    }
    // The last replies go while the server's context moves on (the
    // client's receives are bounded by their time-out).
    while (!replies_in) {
        kro_pollitem_t item{rep, -1, KRO_POLLIN, 0};
        kro_poll(&item, 1, 10);
    }
    client.join();
    EXPECT_EQ(reply_errors, 0);
    for (void* ch : channels) kro_close(ch);
}

}  // namespace
