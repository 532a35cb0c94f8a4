// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// The traps of a TLS stream under an event loop, each with the peer that
// springs it, written with OpenSSL directly (tls_support.hpp) where the
// records or the connection must be in a test's hands:
// - records OpenSSL read ahead hold input the descriptor no longer signals;
// - a write OpenSSL could not finish must be retried with the same bytes,
//   also once they are queued elsewhere than where the first try took them;
// - a peer that closes without close_notify;
// - key updates in the middle of a stream of large frames, also while the
//   end that must answer one has its own output stuck in the kernel.
// (TLS 1.3 has no renegotiation, and nothing older is spoken: see
// TlsTraps.AnOlderProtocolIsRefused.)
#include <gtest/gtest.h>
#include <kro.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tls_support.hpp"

namespace {

using namespace tls_test;
using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// What a client sends first: its greeting and request 1, which carries the
// client's receive time-out (`time_left`, -1 for none).
std::string request_bytes(const Frames& frames, int64_t time_left = -1) {
    return stress::greeting(stress::request_type) + stress::encode(frames, 1, time_left);
}

// Two requests in two records, sent in one system call: the server's first
// read takes both into OpenSSL, which hands out one record per read.  With
// a receive high-water mark of 1 the server stops reading after the first
// request; the second, held inside OpenSSL, must come out without new input
// (kro_poll, which reads nothing itself, must see it).
TEST(TlsTraps, ARequestHeldInReadAheadRecordsIsDelivered) {
    Certificates& c = certs();
    Kro k;
    void* rep = k.rep();
    set_int(rep, KRO_OPTION_RECEIVE_HWM, 1);
    std::string bound = bind_tls(rep, c.server);
    ASSERT_NE(bound, "");
    const Frames first{"first"}, second{"second", "request"};
    std::string raw_error;
    std::string replies;
    std::thread client([&] {
        RawTls raw = RawTls::client(bound, c.ca.ca_file(), true);
        if (!raw.ok()) {
            raw_error = "no handshake";
            return;
        }
        // Two records held back, then written at once.
        if (!raw.send(request_bytes(first)) || !raw.send(stress::encode(second)) || !raw.flush()) {
            raw_error = "send failed";
            return;
        }
        replies = raw.read_exactly(stress::greeting(stress::reply_type).size() +
                                   stress::encode(first).size() + stress::encode(second).size());
    });
    for (const Frames& expected : {first, second}) {
        kro_pollitem_t item{rep, -1, KRO_POLLIN, 0};
        EXPECT_EQ(kro_poll(&item, 1, bound_ms), 1) << "request '" << expected[0] << "' not seen";
        Frames got;
        ASSERT_EQ(stress::recv_frames(rep, got), 0);
        EXPECT_EQ(got, expected);
        ASSERT_EQ(stress::send_frames(rep, got), 0);
    }
    client.join();
    EXPECT_EQ(raw_error, "");
    EXPECT_EQ(replies, stress::greeting(stress::reply_type) + stress::encode(first) +
                           stress::encode(second));
}

// A server thread that reads only when told: between two round trips it
// leaves its connection unread, so that the client's large request fills
// the kernel, OpenSSL cannot finish its write, and the pipe queues the
// rest (copies of the caller's bytes, elsewhere than the first try took
// them from).  While it waits it keeps its context moving (kro_poll on a
// gate descriptor, its socket asking for nothing), so that its own replies
// go out.  Every request of the series comes back whole.
TEST(TlsTraps, AWriteThatCouldNotFinishIsRetriedWithTheSameBytes) {
    Certificates& c = certs();
    void* server_ctx = kro_ctx_new();
    void* rep = kro_socket(server_ctx, KRO_SOCKET_REPLY);
    set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 30000);
    std::string bound = bind_tls(rep, c.server);
    ASSERT_NE(bound, "");
    // One count per request the server may take: the first at once, so
    // that the handshake is done and the client has its peer.
    int gate = ::eventfd(1, EFD_SEMAPHORE | EFD_CLOEXEC);
    ASSERT_GE(gate, 0);
    std::thread server([&] {
        Frames frames;
        for (;;) {
            kro_pollitem_t items[] = {{rep, -1, 0, 0}, {nullptr, gate, KRO_POLLIN, 0}};
            int n = kro_poll(items, 2, -1);
            if (n < 0) break;  // terminated
            if (!(items[1].revents & KRO_POLLIN)) continue;
            eventfd_t one;
            (void)::eventfd_read(gate, &one);
            if (stress::recv_frames(rep, frames) != 0) break;
            if (stress::send_frames(rep, frames) != 0) break;
        }
        kro_close(rep);
    });
    Kro k;
    void* req = k.req();
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 30000);
    ASSERT_EQ(client_tls(req, c.ca.ca_file()), 0);
    ASSERT_EQ(kro_connect(req, bound.c_str()), 0);
    const Frames series[] = {
        {"warm-up"},
        {std::string(16 << 20, 'a')},
        {std::string((1 << 20) + 1, 'b'), std::string(5 << 20, 'c'), "tail"},
        {std::string(3 << 20, 'd'), std::string(100, 'e'), std::string(7 << 20, 'f')},
        {std::string(16 << 20, 'g')},
    };
    for (const Frames& request : series) {
        SCOPED_TRACE(request[0].size());
        // The send returns with most of the request queued; only then may
        // the server read.
        int sent = stress::send_frames(req, request);
        EXPECT_EQ(sent, 0) << kro_strerror(sent);
        if (sent != 0) break;
        if (&request != &series[0]) (void)::eventfd_write(gate, 1);
        Frames reply;
        int got = stress::recv_frames(req, reply);
        EXPECT_EQ(got, 0) << kro_strerror(got) << ": "
                          << text_option(req, KRO_OPTION_LAST_PEER_ERROR);
        if (got != 0) break;
        EXPECT_TRUE(reply == request) << "the reply differs";
    }
    EXPECT_EQ(text_option(req, KRO_OPTION_LAST_PEER_ERROR), "");
    kro_ctx_term(server_ctx);  // ends the server's wait
    server.join();
    ::close(gate);
}

// A server that closes the TCP connection without close_notify: a reply
// that came whole before is delivered; one cut off fails the request at
// once (not at its time-out) with ECONNRESET, and the client says why.
TEST(TlsTraps, AServerThatClosesWithoutCloseNotify) {
    Certificates& c = certs();
    const Frames request{"question"};
    const std::string reply = stress::encode({"answer", std::string(50000, 'z')});
    struct Case {
        const char* what;
        size_t sent;  // bytes of the reply sent before the close
    };
    for (const Case& t : {Case{"whole reply", reply.size()}, Case{"cut reply", reply.size() / 2},
                          Case{"no reply", 0}}) {
        SCOPED_TRACE(t.what);
        int port = 0;
        int listen_fd = listen_tcp(port);
        ASSERT_GE(listen_fd, 0);
        const std::string endpoint = "tls+tcp://127.0.0.1:" + std::to_string(port);
        std::string raw_error;
        std::thread server([&] {
            // A client takes its server for there once it greeted.
            RawTls raw = RawTls::accept(listen_fd, c.server);
            std::string want = request_bytes(request, 4 * bound_ms);
            if (!raw.ok() || !raw.send(stress::greeting(stress::reply_type)) ||
                raw.read_exactly(want.size()) != want) {
                raw_error = "no request";
                return;
            }
            raw.send(reply.substr(0, t.sent));
            raw.drop();
        });
        Kro k;
        void* req = k.req();
        set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 4 * bound_ms);
        set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 60000);
        ASSERT_EQ(client_tls(req, c.ca.ca_file()), 0);
        ASSERT_EQ(kro_connect(req, endpoint.c_str()), 0);
        ASSERT_EQ(stress::send_frames(req, request), 0);
        auto t0 = Clock::now();
        Frames got;
        int rc = stress::recv_frames(req, got);
        server.join();
        ::close(listen_fd);
        EXPECT_EQ(raw_error, "");
        if (t.sent == reply.size()) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(stress::encode(got), reply);
            // The close itself is found too.
            wait_peer_error(req, "e");
        } else {
            EXPECT_EQ(rc, ECONNRESET) << kro_strerror(rc);
            EXPECT_LT(ms_since(t0), bound_ms) << "the request waited for its time-out";
        }
        std::string why = text_option(req, KRO_OPTION_LAST_PEER_ERROR);
        EXPECT_EQ(why.rfind(endpoint + ": ", 0), 0u) << why;
        // OpenSSL's words, or ours where it has none.
        EXPECT_TRUE(has(why, "unexpected eof") || has(why, "without a TLS close_notify")) << why;
    }
}

// Key updates between and inside large requests, the client asking the
// server to update its keys too; and one asked for while the server's
// reply is stuck in the kernel (the client does not read yet), so that the
// server's read has to write before it can go on.
TEST(TlsTraps, KeyUpdatesInTheMiddleOfLargeFrames) {
    Certificates& c = certs();
    EchoThread echo;
    std::string bound = bind_tls(echo.rep(), c.server);
    ASSERT_NE(bound, "");
    echo.start();
    RawTls raw = RawTls::client(bound, c.ca.ca_file());
    ASSERT_TRUE(raw.ok());
    const std::string hello = stress::greeting(stress::reply_type);
    ASSERT_TRUE(raw.send(stress::greeting(stress::request_type)));
    bool greeted = false;
    for (size_t size : {size_t{4} << 20, size_t{1} << 20, size_t{9} << 20, size_t{70000}}) {
        SCOPED_TRACE(size);
        std::string wire = stress::encode({std::string(size, 'k'), "after"});
        // Half, a key update, the rest.
        ASSERT_TRUE(raw.send(wire.substr(0, wire.size() / 2)));
        ASSERT_TRUE(raw.key_update());
        ASSERT_TRUE(raw.send(wire.substr(wire.size() / 2)));
        std::string expect = (greeted ? "" : hello) + wire;
        greeted = true;
        EXPECT_TRUE(raw.read_exactly(expect.size()) == expect) << "the echo differs";
        ASSERT_TRUE(raw.key_update());
    }
    // A large request whose echo fills the kernel while a key update and a
    // second request follow it, then both echoes.
    std::string big = stress::encode({std::string(12 << 20, 'b')});
    std::string small = stress::encode({"small"});
    ASSERT_TRUE(raw.send(big));
    ASSERT_TRUE(raw.key_update());
    ASSERT_TRUE(raw.send(small));
    EXPECT_TRUE(raw.read_exactly(big.size() + small.size()) == big + small) << "the echoes differ";
}

// The library's own reads of key updates from a server, between and in
// the middle of large replies.
TEST(TlsTraps, KeyUpdatesFromTheServerInTheMiddleOfLargeReplies) {
    Certificates& c = certs();
    int port = 0;
    int listen_fd = listen_tcp(port);
    ASSERT_GE(listen_fd, 0);
    const size_t sizes[] = {size_t{4} << 20, size_t{100}, size_t{9} << 20};
    std::string raw_error;
    std::thread server([&] {
        RawTls raw = RawTls::accept(listen_fd, c.server);
        if (!raw.ok() || !raw.send(stress::greeting(stress::reply_type))) {
            raw_error = "no handshake";
            return;
        }
        bool greeted = false;
        uint32_t id = 0;  // the client's requests are numbered from 1
        for (size_t size : sizes) {
            ++id;
            std::string want = (greeted ? "" : stress::greeting(stress::request_type)) +
                               stress::encode({std::to_string(size)}, id, bound_ms);
            greeted = true;
            if (raw.read_exactly(want.size()) != want) {
                raw_error = "request " + std::to_string(size) + " differs";
                return;
            }
            std::string wire = stress::encode({std::string(size, 'r')}, id);
            if (!raw.key_update() || !raw.send(wire.substr(0, wire.size() / 2)) ||
                !raw.key_update() || !raw.send(wire.substr(wire.size() / 2))) {
                raw_error = "send failed";
                return;
            }
        }
        raw.read_exactly(1);  // until the client goes
    });
    Kro k;
    void* req = k.req();
    ASSERT_EQ(client_tls(req, c.ca.ca_file()), 0);
    ASSERT_EQ(kro_connect(req, ("tls+tcp://127.0.0.1:" + std::to_string(port)).c_str()), 0);
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        ASSERT_EQ(stress::send_frames(req, {std::to_string(size)}), 0);
        Frames reply;
        ASSERT_EQ(stress::recv_frames(req, reply), 0)
            << text_option(req, KRO_OPTION_LAST_PEER_ERROR);
        EXPECT_TRUE(reply == Frames{std::string(size, 'r')});
    }
    kro_close(req);
    server.join();
    ::close(listen_fd);
    EXPECT_EQ(raw_error, "");
}

}  // namespace
