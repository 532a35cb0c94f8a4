// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Large frames and message objects: a receive that reads a frame straight
// into the caller's buffer must never leave part of a message there for a
// later receive, nor mix it with another client's; a message under way on
// a connection that breaks is lost whole and nothing of it reaches the next
// connection, and no control frame goes between its frames; frames made
// with kro_msg_init_size and received ones are sent with kro_msg_send
// without copies, leave the message empty when sent and keep it when the
// send fails, and are freed however they end (run under AddressSanitizer
// for leaks).
#include <gtest/gtest.h>
#include <kro.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.hpp"
#include "temp_endpoint.hpp"

// A message too large to have must fail with ENOMEM, as it does without a
// sanitizer, whose allocator would otherwise end the program instead.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using stress::RawListener;
using stress::RawPeer;

constexpr int bound_ms = 5000;  // upper bound on any one wait
constexpr size_t mib = size_t(1) << 20;

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17) >> 2);
    return s;
}

void set_int(void* socket, int option, int value) {
    ASSERT_EQ(kro_setsockopt(socket, option, &value, sizeof value), 0) << option;
}

// Waits, up to bound_ms, until the kernel has handed everything `peer`
// wrote to the other end.
bool written_out(const RawPeer& peer) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    int unsent = -1;
    while (::ioctl(peer.fd(), SIOCOUTQ, &unsent) == 0 && unsent > 0 &&
           std::chrono::steady_clock::now() < deadline)
        sched_yield();
    return unsent == 0;
}

// A reply socket in a context of its own, bound to a private endpoint, with
// raw peers playing its clients.
class InPlace : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = kro_ctx_new();
        rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        ASSERT_NE(rep, nullptr);
        set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
        set_int(rep, KRO_OPTION_LINGER, 0);
        ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(kro_close(rep), 0);
        EXPECT_EQ(kro_ctx_term(ctx), 0);
    }
    // A raw client that has greeted.
    RawPeer client() {
        RawPeer peer(dir.file("ep"));
        EXPECT_TRUE(peer.send(stress::greeting(stress::request_type)));
        return peer;
    }
    // A raw client that has been answered once, so that the reply socket
    // has taken its connection in.
    RawPeer answered_client() {
        RawPeer peer = client();
        EXPECT_TRUE(peer.send(stress::encode({"hello"})));
        EXPECT_EQ(receive(16), "hello");
        answer(peer, "welcome");
        EXPECT_EQ(peer.read_exactly(8, bound_ms), stress::greeting(stress::reply_type));
        EXPECT_EQ(peer.read_exactly(stress::encode({"welcome"}).size(), bound_ms),
                  stress::encode({"welcome"}));
        return peer;
    }
    void answer(RawPeer&, const std::string& text) {
        ASSERT_EQ(kro_send(rep, text.data(), text.size(), 0), static_cast<int>(text.size()));
    }
    // Receives one frame into a buffer of `room` bytes filled with 'X'.
    std::string receive(size_t room) {
        std::string buf(room, 'X');
        int n = kro_recv(rep, buf.data(), buf.size(), 0);
        EXPECT_GE(n, 0) << kro_errno();
        buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return buf;
    }

    TempDir dir;
    void* ctx = nullptr;
    void* rep = nullptr;
};

// The first frame of a large message is read while a receive waits, and
// the receive gives up before the message is whole: the part already in
// its buffer is not lost, and the next receive, into another buffer, gets
// the whole message.
TEST_F(InPlace, AReceiveThatGivesUpTakesNothingOfTheMessageWithIt) {
    const std::string first = pattern(mib, 1), second = pattern(1000, 2);
    const std::string wire = stress::encode({first, second});
    RawPeer peer = answered_client();
    ASSERT_GE(peer.fd(), 0);
    const size_t part = 100000;  // the header and part of the first frame
    ASSERT_TRUE(peer.send(wire.substr(0, part)));
    set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 50);
    std::string buf(mib, 'X');
    EXPECT_EQ(kro_recv(rep, buf.data(), buf.size(), 0), -1);
    EXPECT_EQ(kro_errno(), EAGAIN);
    std::fill(buf.begin(), buf.end(), 'Y');  // the caller may do as it likes with it

    set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    std::thread rest([&] { EXPECT_TRUE(peer.send(wire.substr(part))); });
    EXPECT_EQ(receive(mib), first);
    EXPECT_EQ(receive(1000), second);
    rest.join();
    answer(peer, "ok");
    EXPECT_EQ(peer.read_exactly(stress::encode({"ok"}).size(), bound_ms), stress::encode({"ok"}));

    // A message that comes while a receive waits, its first frame read
    // straight into the receive's buffer.
    const std::string next = pattern(2 * mib, 3);
    std::thread sender([&] { EXPECT_TRUE(peer.send(stress::encode({next, second}))); });
    EXPECT_EQ(receive(2 * mib), next);
    EXPECT_EQ(receive(1000), second);
    sender.join();
}

// A receive waits with the first frame of one client's large message in its
// buffer when another client's message comes whole: that one is delivered
// into the buffer, and the first client's message, completed later, is
// delivered whole and unmixed.
TEST_F(InPlace, AnotherClientsMessageIsNotMixedWithAFrameInTheBuffer) {
    const std::string big = pattern(mib, 3);
    const std::string wire = stress::encode({big});
    RawPeer slow = answered_client();
    ASSERT_GE(slow.fd(), 0);
    const size_t part = 150000;
    ASSERT_TRUE(slow.send(wire.substr(0, part)));
    RawPeer quick(-1);
    std::thread other([&] {
        // Once the reply socket has read the first part (into the buffer of
        // the receive now waiting), a second client sends a whole request.
        ASSERT_TRUE(written_out(slow));
        quick = client();
        ASSERT_TRUE(quick.send(stress::encode({"quick"})));
    });
    EXPECT_EQ(receive(mib), "quick");
    other.join();
    answer(quick, "to quick");
    EXPECT_EQ(quick.read_exactly(8 + stress::encode({"to quick"}).size(), bound_ms),
              stress::greeting(stress::reply_type) + stress::encode({"to quick"}));

    std::thread rest([&] { EXPECT_TRUE(slow.send(wire.substr(part))); });
    EXPECT_EQ(receive(2 * mib), big);
    rest.join();
}

// A request socket connected to a raw server that plays the reply socket;
// its requests carry its receive time-out, bound_ms, as their time left.
class RawServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(listener->fd(), 0);
        ctx = kro_ctx_new();
        req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        ASSERT_NE(req, nullptr);
        set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
        set_int(req, KRO_OPTION_SEND_TIMEOUT, bound_ms);
        set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 10);
        set_int(req, KRO_OPTION_LINGER, 0);
        ASSERT_EQ(kro_connect(req, ("ipc://" + dir.file("raw")).c_str()), 0);
    }
    void TearDown() override {
        if (req) {
            EXPECT_EQ(kro_close(req), 0);
        }
        EXPECT_EQ(kro_ctx_term(ctx), 0);
    }
    // The next connection of the request socket, greeted both ways.
    RawPeer next_connection() {
        RawPeer peer = listener->accept(bound_ms);
        EXPECT_GE(peer.fd(), 0);
        EXPECT_TRUE(peer.send(stress::greeting(stress::reply_type)));
        EXPECT_EQ(peer.read_exactly(8, bound_ms), stress::greeting(stress::request_type));
        return peer;
    }

    TempDir dir;
    std::unique_ptr<RawListener> listener = std::make_unique<RawListener>(dir.file("raw"));
    void* ctx = nullptr;
    void* req = nullptr;
};

// The connection breaks after the first frames of a large request went out:
// the rest of the request goes nowhere, the receive fails with ECONNRESET,
// and the next request, on the next connection, arrives alone and whole.
TEST_F(RawServer, AMessageCutOffByALostConnectionIsLostWhole) {
    RawPeer first = next_connection();
    const std::string a = pattern(mib, 4), b = pattern(2 * mib, 5);
    ASSERT_EQ(kro_send(req, a.data(), a.size(), KRO_SEND_MORE), static_cast<int>(a.size()));
    std::string got = first.read_exactly(1000, bound_ms);
    EXPECT_EQ(got, stress::encode({a, ""}, 1, bound_ms).substr(0, 1000))
        << "the request has not begun";
    first.close();
    EXPECT_EQ(kro_send(req, b.data(), b.size(), 0), static_cast<int>(b.size()));
    char buf[16];
    EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), -1);
    EXPECT_EQ(kro_errno(), ECONNRESET);

    // The socket reconnects inside its own calls: the raw server takes the
    // next connection on a thread of its own.
    std::thread second([&] {
        RawPeer peer = next_connection();
        // The socket's second request: its id is 2, and the answer carries it.
        const std::string again = stress::encode({"again"}, 2, bound_ms);
        EXPECT_EQ(peer.read_exactly(again.size(), bound_ms), again);
        EXPECT_TRUE(peer.send(stress::encode({"answer"}, 2)));
        EXPECT_TRUE(peer.closed_within(bound_ms));
    });
    ASSERT_EQ(kro_send(req, "again", 5, 0), 5);
    EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), 6);
    EXPECT_EQ(kro_close(req), 0);
    req = nullptr;
    second.join();
    EXPECT_EQ(std::string(buf, 6), "answer");
}

// A send that finds its only connection broken, with no other peer to come,
// waits for one no longer than its time-out.
TEST_F(RawServer, ASendThatFindsItsConnectionBrokenEndsWithItsTimeOut) {
    RawPeer server = next_connection();
    server.close();
    listener.reset();  // nobody to reconnect to
    set_int(req, KRO_OPTION_SEND_TIMEOUT, 100);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kro_send(req, "lost", 4, 0), -1);
    EXPECT_EQ(kro_errno(), EAGAIN);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(bound_ms));
}

// While a large request is under way (its first frame out, the last still
// to be sent), the peer pings and the request socket's heartbeat comes due:
// neither pong nor ping may go between the frames of the message.
TEST_F(RawServer, NoControlFrameGoesBetweenTheFramesOfAMessage) {
    set_int(req, KRO_OPTION_HEARTBEAT_INTERVAL, 5);
    set_int(req, KRO_OPTION_HEARTBEAT_TIMEOUT, 60000);
    RawPeer server = next_connection();
    const std::string a = pattern(mib, 6), b = pattern(3000, 7);
    const std::string wire = stress::encode({a, b}, 1, bound_ms);
    std::atomic<bool> pinged{false}, done{false};
    std::string got;
    std::thread reader([&] {
        // The whole first frame, so that nothing is queued when the ping
        // comes: only the frame still to be sent holds the pong back.
        got = server.read_exactly(stress::encode({a, ""}, 1, bound_ms).size() - 2, bound_ms);
        EXPECT_TRUE(server.send(std::string("\x04\x01", 2)));  // a ping
        pinged = true;
        got += server.read_exactly(wire.size() - got.size(), bound_ms);
        done = true;
    });
    ASSERT_EQ(kro_send(req, a.data(), a.size(), KRO_SEND_MORE), static_cast<int>(a.size()));
    // The request socket's calls meanwhile hand the kernel the rest of the
    // first frame, read the ping and run the heartbeat timer.
    kro_pollitem_t item{req, -1, KRO_POLLIN, 0};
    for (int after_ping = 0; after_ping < 5; after_ping += pinged ? 1 : 0)
        EXPECT_EQ(kro_poll(&item, 1, 10), 0);
    ASSERT_EQ(kro_send(req, b.data(), b.size(), 0), static_cast<int>(b.size()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!done && std::chrono::steady_clock::now() < deadline) kro_poll(&item, 1, 10);
    reader.join();
    EXPECT_EQ(got, wire);
}

// A reply socket and a request socket in one context, joined.
class Messages : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = kro_ctx_new();
        rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        ASSERT_NE(rep, nullptr);
        ASSERT_NE(req, nullptr);
        for (void* s : {rep, req}) {
            set_int(s, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
            set_int(s, KRO_OPTION_SEND_TIMEOUT, bound_ms);
        }
        ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
        ASSERT_EQ(kro_connect(req, dir.endpoint().c_str()), 0);
    }
    void TearDown() override {
        if (req) {
            EXPECT_EQ(kro_close(req), 0);
        }
        if (rep) {
            EXPECT_EQ(kro_close(rep), 0);
        }
        if (ctx) {
            EXPECT_EQ(kro_ctx_term(ctx), 0);
        }
    }
    // A message of `size` bytes from kro_msg_init_size, filled with `text`.
    static void make(kro_msg_t& msg, const std::string& text) {
        ASSERT_EQ(kro_msg_init_size(&msg, text.size()), 0);
        ASSERT_EQ(kro_msg_size(&msg), text.size());
        if (!text.empty()) std::memcpy(kro_msg_data(&msg), text.data(), text.size());
    }
    static std::string text_of(kro_msg_t& msg) {
        return std::string(static_cast<const char*>(kro_msg_data(&msg)), kro_msg_size(&msg));
    }
    // Receives a whole message into message objects.
    std::vector<kro_msg_t> receive_all(void* socket) {
        std::vector<kro_msg_t> frames;
        int more = 1;
        while (more) {
            frames.emplace_back();
            kro_msg_init(&frames.back());
            EXPECT_GE(kro_msg_recv(&frames.back(), socket, 0), 0) << kro_errno();
            size_t length = sizeof more;
            EXPECT_EQ(kro_getsockopt(socket, KRO_OPTION_RECEIVE_MORE, &more, &length), 0);
        }
        return frames;
    }

    TempDir dir;
    void* ctx = nullptr;
    void* rep = nullptr;
    void* req = nullptr;
};

// Frames of every size made with kro_msg_init_size go out with
// kro_msg_send, which leaves the message empty; the reply socket sends the
// frame it received straight back the same way.
TEST_F(Messages, MadeAndReceivedFramesAreSentAndLeaveTheMessageEmpty) {
    for (size_t size :
         {size_t(0), size_t(1), size_t(16), size_t(17), size_t(70000), 4 * mib, 16 * mib}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string text = pattern(size, static_cast<unsigned>(size));
        kro_msg_t msg;
        make(msg, text);
        ASSERT_EQ(kro_msg_send(&msg, req, 0), static_cast<int>(size));
        EXPECT_EQ(kro_msg_size(&msg), 0u) << "the message still holds the frame sent";

        kro_msg_t got;
        ASSERT_EQ(kro_msg_init(&got), 0);
        ASSERT_EQ(kro_msg_recv(&got, rep, 0), static_cast<int>(size));
        EXPECT_EQ(text_of(got), text);
        ASSERT_EQ(kro_msg_send(&got, rep, 0), static_cast<int>(size));  // the echo
        EXPECT_EQ(kro_msg_size(&got), 0u);
        std::string back(size, 'X');
        ASSERT_EQ(kro_recv(req, back.data(), back.size(), 0), static_cast<int>(size));
        EXPECT_EQ(back, text);
        EXPECT_EQ(kro_msg_close(&msg), 0);
        EXPECT_EQ(kro_msg_close(&got), 0);
    }
}

// The frames of a received message are references into its bytes, not
// copies (each lies right after the one before), and a reply socket that
// forwards them sends the whole message on; message objects may be
// released by another thread than the one that received them.
TEST_F(Messages, AReceivedMultiFrameMessageIsForwardedAsItCame) {
    const std::vector<std::string> frames = {pattern(100, 8), pattern(300000, 9), pattern(50, 10)};
    for (size_t i = 0; i < frames.size(); ++i) {
        kro_msg_t msg;
        make(msg, frames[i]);
        ASSERT_EQ(kro_msg_send(&msg, req, i + 1 < frames.size() ? KRO_SEND_MORE : 0),
                  static_cast<int>(frames[i].size()));
        kro_msg_close(&msg);
    }
    std::vector<kro_msg_t> got = receive_all(rep);
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(text_of(got[i]), frames[i]);
        if (i > 0) {
            EXPECT_EQ(static_cast<char*>(kro_msg_data(&got[i])),
                      static_cast<char*>(kro_msg_data(&got[i - 1])) + frames[i - 1].size())
                << "frame " << i << " was copied";
        }
    }
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(kro_msg_send(&got[i], rep, i + 1 < got.size() ? KRO_SEND_MORE : 0),
                  static_cast<int>(frames[i].size()));
        EXPECT_EQ(kro_msg_size(&got[i]), 0u);
        kro_msg_close(&got[i]);
    }
    std::vector<kro_msg_t> back = receive_all(req);
    ASSERT_EQ(back.size(), frames.size());
    for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(text_of(back[i]), frames[i]);
    std::thread([&] {
        for (kro_msg_t& m : back) EXPECT_EQ(kro_msg_close(&m), 0);
    }).join();
}

// A send that fails leaves the message holding its frame: out of turn, and
// once the context is terminated.  Bad messages fail with EFAULT, and a
// frame too large to have fails with ENOMEM leaving the message empty.
TEST_F(Messages, AFailedSendKeepsTheFrameAndBadMessagesAreRefused) {
    const std::string text = pattern(100000, 11);
    kro_msg_t msg;
    make(msg, text);
    EXPECT_EQ(kro_msg_send(&msg, rep, 0), -1);  // no request to answer
    EXPECT_EQ(kro_errno(), KRO_EFSM);
    EXPECT_EQ(text_of(msg), text);
    EXPECT_EQ(kro_msg_send(&msg, req, 8), -1);
    EXPECT_EQ(kro_errno(), EINVAL);
    EXPECT_EQ(text_of(msg), text);

    kro_msg_t junk;
    std::memset(&junk, 0xab, sizeof junk);
    EXPECT_EQ(kro_msg_send(&junk, req, 0), -1);
    EXPECT_EQ(kro_errno(), EFAULT);
    EXPECT_EQ(kro_msg_send(nullptr, req, 0), -1);
    EXPECT_EQ(kro_errno(), EFAULT);
    EXPECT_EQ(kro_msg_init_size(nullptr, 10), -1);
    EXPECT_EQ(kro_errno(), EFAULT);
    kro_msg_t huge;
    EXPECT_EQ(kro_msg_init_size(&huge, SIZE_MAX - 4096), -1);
    EXPECT_EQ(kro_errno(), ENOMEM);
    EXPECT_EQ(kro_msg_size(&huge), 0u);
    EXPECT_EQ(kro_msg_close(&huge), 0);

    // Termination from another thread: every send fails with KRO_EFSM
    // until it is seen, then with KRO_ETERM, and the frame stays.
    std::thread term([&] { EXPECT_EQ(kro_ctx_term(ctx), 0); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (kro_msg_send(&msg, rep, 0) == -1 && kro_errno() == KRO_EFSM &&
           std::chrono::steady_clock::now() < deadline)
        sched_yield();
    EXPECT_EQ(kro_errno(), KRO_ETERM);
    EXPECT_EQ(text_of(msg), text);
    EXPECT_EQ(kro_msg_send(&msg, req, 0), -1);
    EXPECT_EQ(kro_errno(), KRO_ETERM);
    EXPECT_EQ(text_of(msg), text);
    EXPECT_EQ(kro_msg_close(&msg), 0);
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_close(rep), 0);
    term.join();
    req = rep = ctx = nullptr;
}

// Frames sent from message objects and still queued when their connection
// goes are freed with it: dropped at close by a linger of 0, left behind at
// termination after a short linger, or taken along when the peer vanishes.
// (The check is AddressSanitizer's, at exit.)
TEST(MessagesQueued, FramesStillQueuedAreFreedHoweverTheyEnd) {
    for (int ending = 0; ending < 3; ++ending) {
        SCOPED_TRACE(ending == 0 ? "linger 0" : ending == 1 ? "termination" : "peer gone");
        TempDir dir;
        RawListener listener(dir.file("raw"));
        ASSERT_GE(listener.fd(), 0);
        void* ctx = kro_ctx_new();
        void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        set_int(req, KRO_OPTION_LINGER, ending == 0 ? 0 : 20);
        ASSERT_EQ(kro_connect(req, ("ipc://" + dir.file("raw")).c_str()), 0);
        RawPeer server = listener.accept(bound_ms);  // never reads
        ASSERT_GE(server.fd(), 0);
        const std::vector<std::string> frames = {pattern(300000, 12), pattern(4 * mib, 13)};
        for (size_t i = 0; i < frames.size(); ++i) {
            kro_msg_t msg;
            ASSERT_EQ(kro_msg_init_size(&msg, frames[i].size()), 0);
            std::memcpy(kro_msg_data(&msg), frames[i].data(), frames[i].size());
            ASSERT_EQ(kro_msg_send(&msg, req, i == 0 ? KRO_SEND_MORE : 0),
                      static_cast<int>(frames[i].size()));
            EXPECT_EQ(kro_msg_close(&msg), 0);
        }
        if (ending == 2) {
            server.close();
            char buf[1];
            EXPECT_EQ(kro_recv(req, buf, 1, 0), -1);
            EXPECT_EQ(kro_errno(), ECONNRESET);
        }
        EXPECT_EQ(kro_close(req), 0);
        EXPECT_EQ(kro_ctx_term(ctx), 0);
    }
}

// A program whose sockets are closed by the destructor of a static object,
// which runs at exit after the thread's own storage is gone (the library's
// buffer store among it): the buffers and message objects freed then must
// not touch that storage.  The child exits through exit(3); under a
// sanitizer a use after free fails it.
TEST(MessagesQueued, SocketsClosedByAStaticDestructorAtExit) {
    TempDir dir;
    const std::string endpoint = dir.endpoint();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct World {
            void* ctx = kro_ctx_new();
            void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
            void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
            kro_msg_t held;
            ~World() {
                kro_msg_close(&held);
                kro_close(req);
                kro_close(rep);
                kro_ctx_term(ctx);
            }
        };
        static World world;
        int zero = 0;
        kro_setsockopt(world.req, KRO_OPTION_LINGER, &zero, sizeof zero);
        if (kro_bind(world.rep, endpoint.c_str()) != 0 ||
            kro_connect(world.req, endpoint.c_str()) != 0)
            ::_exit(2);
        // A request of two large frames, received into a message object
        // that is still held at exit, and its reply queued and not read.
        const std::string big = pattern(4 * mib, 14);
        kro_msg_t frame;
        for (int more : {KRO_SEND_MORE, 0}) {
            if (kro_msg_init_size(&frame, big.size()) != 0) ::_exit(3);
            std::memcpy(kro_msg_data(&frame), big.data(), big.size());
            if (kro_msg_send(&frame, world.req, more) < 0) ::_exit(4);
            kro_msg_close(&frame);
        }
        kro_msg_init(&world.held);
        if (kro_msg_recv(&world.held, world.rep, 0) < 0) ::_exit(5);
        kro_msg_init(&frame);
        if (kro_msg_recv(&frame, world.rep, 0) < 0) ::_exit(6);
        if (kro_msg_send(&frame, world.rep, 0) < 0) ::_exit(7);
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << stress::describe_status(status);
}

}  // namespace
