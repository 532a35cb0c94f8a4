// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Hostile peers over real connections: a reply socket in a server process
// of its own is sent garbage, wrong greetings, frame headers announcing
// absurd sizes, frames cut off half way, and connections that never say
// anything.  Each bad connection must be dropped (or, when it is merely
// silent, tolerated), nothing it sent may be delivered, and the server must
// go on answering well-behaved clients without growing in descriptors or
// memory.  The raw peers write the wire format byte by byte.
#include <gtest/gtest.h>
#include <kro.h>
#include <malloc.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

using stress::Frames;
using stress::RawPeer;
using stress::ServerConfig;
using stress::ServerProcess;
using stress::ServerStats;

constexpr int drop_timeout_ms = 5000;  // upper bound for the server to drop a peer
constexpr long max_vm_growth_kb = 64 * 1024;

// Each case runs against a server that serves on its socket alone, and
// against one whose socket is served by four threads, a channel each.
class Hostile : public ::testing::TestWithParam<int> {
protected:
    void start(ServerConfig config = {}) {
        config.threads = GetParam();
        server = std::make_unique<ServerProcess>(STRESS_PEER);
        ASSERT_EQ(server->start(endpoint, config), "");
        baseline = server->stats();
        ASSERT_GE(baseline.fds, 0) << "the server does not answer";
        good_requests = 0;
    }
    void start_with_limit(int max_message) {
        ServerConfig config;
        config.max_message = max_message;
        start(config);
    }
    void TearDown() override {
        // A clean exit, and under a sanitizer no leak at exit either.
        if (server) {
            EXPECT_EQ(server->stop(), "");
        }
    }

    // A new well-behaved client is answered with its own frames.
    void expect_served(const std::string& tag) {
        stress::Client client(endpoint);
        // Small enough for every limit tried below.
        Frames request = {"well-behaved", tag, std::string(200, 'w')}, reply;
        EXPECT_EQ(client.ask(request, reply), 0) << tag;
        EXPECT_EQ(reply, request) << tag;
        ++good_requests;
    }

    // Nothing but the well-behaved requests was delivered, the server holds
    // no more descriptors than at the start and has not grown.
    void expect_unharmed() {
        ServerStats now = server->wait_fds_at_most(baseline.fds, drop_timeout_ms);
        EXPECT_EQ(now.fds, baseline.fds) << "descriptors left behind";
        EXPECT_EQ(now.served, baseline.served + good_requests) << "a bad request was delivered";
        if (stress::memory_figures_meaningful) {
            EXPECT_LT(now.vm_kb - baseline.vm_kb, max_vm_growth_kb);
            EXPECT_LT(now.rss_kb - baseline.rss_kb, max_vm_growth_kb);
        }
    }

    TempDir dir;
    std::string endpoint = dir.endpoint();
    std::string path = dir.file("ep");
    std::unique_ptr<ServerProcess> server;
    ServerStats baseline;
    unsigned long good_requests = 0;
};

INSTANTIATE_TEST_SUITE_P(Servers, Hostile, ::testing::Values(0, 4), [](const auto& info) {
    return info.param == 0 ? std::string("OneThread") : "Threads" + std::to_string(info.param);
});

// The positive control for everything below: the hand-written bytes are
// what the library speaks, in one piece and dribbled a byte at a time.
TEST_P(Hostile, RawPeerSpeakingTheWireFormatIsAnswered) {
    start();
    RawPeer peer(path);
    ASSERT_GE(peer.fd(), 0);
    Frames request = {"hello", std::string(300, 'x'), ""};
    std::string wire = stress::encode(request);
    ASSERT_TRUE(peer.send(stress::greeting(stress::request_type) + wire));
    EXPECT_EQ(peer.read_exactly(8 + wire.size(), drop_timeout_ms),
              stress::greeting(stress::reply_type) + wire);
    // Long-form headers for short frames are valid too.
    std::string long_form =
        stress::first_header(3, true, true) + "abc" + stress::header(0, false, true);
    for (char c : long_form) ASSERT_TRUE(peer.send(std::string(1, c)));
    EXPECT_EQ(peer.read_exactly(11, drop_timeout_ms), stress::encode({"abc", ""}));
    peer.close();
    good_requests = 2;
    expect_unharmed();
}

// Bad starts and bad headers: each connection is dropped, the next client
// is served.
TEST_P(Hostile, BadGreetingsAndHeadersAreDroppedAndTheServerGoesOn) {
    start();
    const std::string hello = stress::greeting(stress::request_type);
    const std::string more_a = stress::first_header(1, true) + "a";  // a message begun
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string bad_magic = hello, reserved = hello;
    bad_magic[3] = 'X';
    reserved[7] = 1;
    const Case cases[] = {
        {"text instead of a greeting", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"zero bytes", std::string(64, '\0')},
        {"wrong magic", bad_magic},
        {"older version", stress::greeting(stress::request_type, 3)},
        {"newer version", stress::greeting(stress::request_type, 5)},
        {"reserved byte set", reserved},
        {"greeting of a reply socket", stress::greeting(stress::reply_type)},
        {"greeting of an unknown type", stress::greeting(99)},
        {"greeting of type 0", stress::greeting(0)},
        {"unknown flag bit", hello + "\x10\x01"
                                     "a"},
        {"a first frame without an id", hello + std::string("\x00\x01a", 3)},
        {"a ping inside a message", hello + more_a + "\x04\x01"},
        {"high flag bit", hello + more_a +
                              "\x80\x01"
                              "a"},
        {"length 2^63", hello + stress::first_header(uint64_t(1) << 63, false)},
        {"length 2^64-1", hello + stress::first_header(~uint64_t(0), true)},
        {"length 2^62+1", hello + stress::first_header((uint64_t(1) << 62) + 1, false)},
        {"over the default 1 GiB", hello + stress::first_header((uint64_t(1) << 30) + 1, false)},
        {"2^63 after a good frame", hello + more_a + stress::header(uint64_t(1) << 63, false)},
        {"frames adding up past 1 GiB", hello + more_a + stress::header(uint64_t(1) << 30, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(path);
        ASSERT_GE(peer.fd(), 0);
        peer.send(c.bytes);  // may fail once the server has hung up
        std::string got;
        EXPECT_TRUE(peer.closed_within(drop_timeout_ms, &got)) << "the connection was kept";
        // Whatever came back is (a prefix of) the server's greeting, no reply.
        EXPECT_EQ(got, stress::greeting(stress::reply_type).substr(0, got.size()));
        expect_served(c.name);
    }
    expect_unharmed();
}

// KRO_OPTION_MAX_MESSAGE_SIZE bounds the whole message, all frames
// together; -1 leaves only the implementation's limit of 2^62.
TEST_P(Hostile, MaximumMessageSizeIsEnforcedOverAllFrames) {
    struct Case {
        std::string name;
        std::string bytes;  // after the greeting
        bool served;        // answered (with the same bytes), else dropped
    };
    auto msg = [](std::initializer_list<size_t> sizes) {
        Frames f;
        for (size_t n : sizes) f.push_back(std::string(n, 'm'));
        return stress::encode(f);
    };
    struct Limit {
        int value;
        std::vector<Case> cases;
    };
    const Limit limits[] = {
        {1000,
         {{"one frame at the limit", msg({1000}), true},
          {"one frame over it", msg({1001}), false},
          // Each frame after the first costs 16 bytes of the limit too.
          {"two frames at the limit", msg({584, 400}), true},
          {"two frames over it", msg({584, 401}), false},
          {"many empty frames and one at the limit", msg({0, 0, 952, 0}), true},
          {"many empty frames and one over it", msg({0, 0, 953, 0}), false}}},
        {-1,
         {{"2^62+1 announced", stress::first_header((uint64_t(1) << 62) + 1, false), false},
          {"2^63 announced", stress::first_header(uint64_t(1) << 63, false), false},
          {"a frame of 2 MiB", msg({2 << 20}), true}}},
    };
    for (const Limit& limit : limits) {
        SCOPED_TRACE("limit " + std::to_string(limit.value));
        ServerConfig config;
        config.max_message = limit.value;
        start(config);
        if (HasFatalFailure()) return;
        for (const Case& c : limit.cases) {
            SCOPED_TRACE(c.name);
            RawPeer peer(path);
            ASSERT_GE(peer.fd(), 0);
            peer.send(stress::greeting(stress::request_type) + c.bytes);
            if (c.served) {
                const std::string hello = stress::reply_greeting(limit.value);
                EXPECT_EQ(peer.read_exactly(hello.size() + c.bytes.size(), drop_timeout_ms),
                          hello + c.bytes);
                ++good_requests;
            } else {
                EXPECT_TRUE(peer.closed_within(drop_timeout_ms)) << "the connection was kept";
            }
            expect_served(c.name);
        }
        expect_unharmed();
        EXPECT_EQ(server->stop(), "");
        server.reset();
    }
}

// A limit of 0 admits only messages of one empty frame (every further frame
// costs 16 bytes of the limit).  Seen from a request socket in the same
// process, which learns the limit from the server: an empty request is
// answered; a one-byte request, or one of two empty frames, fails at its
// send with EMSGSIZE, nothing of it reaches the server, and the connection
// carries on (a raw peer that sends such a request anyway is dropped: see
// MaximumMessageSizeIsEnforcedOverAllFrames).
TEST(HostileLimit, ZeroAdmitsOnlyEmptyFramesAndTheClientKeepsToIt) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    int value = -2;
    size_t size = sizeof value;
    ASSERT_EQ(kro_getsockopt(rep, KRO_OPTION_MAX_MESSAGE_SIZE, &value, &size), 0);
    EXPECT_EQ(value, 1073741824) << "the documented default";
    int zero = 0, timeout = 5000;
    ASSERT_EQ(kro_setsockopt(rep, KRO_OPTION_MAX_MESSAGE_SIZE, &zero, sizeof zero), 0);
    for (void* s : {rep, req}) {
        kro_setsockopt(s, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
        kro_setsockopt(s, KRO_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
    }
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    ASSERT_EQ(kro_connect(req, dir.endpoint().c_str()), 0);
    Frames got;
    auto empty_round_trip = [&] {
        ASSERT_EQ(stress::send_frames(req, {""}), 0);
        ASSERT_EQ(stress::recv_frames(rep, got), 0);
        EXPECT_EQ(got, Frames{""});
        ASSERT_EQ(stress::send_frames(rep, {"answer"}), 0);
        ASSERT_EQ(stress::recv_frames(req, got), 0);
        EXPECT_EQ(got, Frames{"answer"});
    };
    empty_round_trip();  // the limit has come with the greeting
    for (const Frames& refused : {Frames{"x"}, Frames{"", ""}}) {
        EXPECT_EQ(stress::send_frames(req, refused), EMSGSIZE);
        char buf[1];
        EXPECT_EQ(kro_recv(req, buf, 1, 0), -1) << "no request is in flight";
        EXPECT_EQ(kro_errno(), KRO_EFSM);
        empty_round_trip();
    }
    ASSERT_EQ(kro_setsockopt(rep, KRO_OPTION_RECEIVE_TIMEOUT, &zero, sizeof zero), 0);
    EXPECT_EQ(stress::recv_frames(rep, got), EAGAIN) << "a refused request was delivered";
    // Raised again, the limit is announced again, and the request goes.
    int small = 100;
    ASSERT_EQ(kro_setsockopt(rep, KRO_OPTION_MAX_MESSAGE_SIZE, &small, sizeof small), 0);
    ASSERT_EQ(kro_setsockopt(rep, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout), 0);
    for (int tries = 0; tries < 1000; ++tries) {
        int rc = stress::send_frames(req, {"x"});
        if (rc == 0) break;
        ASSERT_EQ(rc, EMSGSIZE);
        kro_pollitem_t item{req, -1, KRO_POLLIN, 0};
        ASSERT_GE(kro_poll(&item, 1, 1), 0);  // the context reads the new limit
    }
    ASSERT_EQ(stress::recv_frames(rep, got), 0);
    EXPECT_EQ(got, Frames{"x"});
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

// A header may announce up to the limit; the server must not allocate
// what is announced before it arrives, and must go on serving while such a
// frame trickles in.
TEST_P(Hostile, AnnouncedSizeIsNotAllocatedUpFront) {
    struct Case {
        int limit;
        uint64_t announced;
    };
    const Case cases[] = {
        {INT_MIN, uint64_t(1) << 30}, {-1, uint64_t(1) << 40}, {-1, (uint64_t(1) << 62) - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("announced " + std::to_string(c.announced));
        // A frame larger than half the address space is refused outright,
        // whatever the limit (on 32-bit systems that includes 2^40); the
        // refusal of oversized frames is tested above.
        if (c.announced > std::numeric_limits<size_t>::max() / 2) continue;
        ServerConfig config;
        config.max_message = c.limit;
        start(config);
        if (HasFatalFailure()) return;
        std::vector<RawPeer> peers;
        for (int i = 0; i < 8; ++i) {
            peers.emplace_back(path);
            ASSERT_GE(peers.back().fd(), 0);
            ASSERT_TRUE(peers.back().send(stress::greeting(stress::request_type) +
                                          stress::first_header(c.announced, false) +
                                          std::string(256 << 10, 'p')));
        }
        expect_served("while huge frames are announced");
        // The library reads a large payload in chunks of a few MiB; an
        // allocation of the announced size would add at least 1 GiB a peer.
        ServerStats now = server->stats();
        EXPECT_LT(now.vm_kb - baseline.vm_kb, 16 * 1024 * long(peers.size()))
            << "virtual size grew from " << baseline.vm_kb << " KiB to " << now.vm_kb << " KiB";
        EXPECT_GE(now.fds, baseline.fds + 8) << "the peers were not even accepted";
        peers.clear();
        expect_served("after the peers left");
        expect_unharmed();
        EXPECT_EQ(server->stop(), "");
        server.reset();
    }
}

// A message cut off half way is never delivered, whether its peer goes
// away or stays silent; meanwhile others are served.
TEST_P(Hostile, MessageCutOffHalfWayIsNeverDelivered) {
    start();
    const std::string hello = stress::greeting(stress::request_type);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"half a greeting", hello.substr(0, 5)},
        {"half a long header", hello + stress::first_header(1000, false, true).substr(0, 8)},
        {"half a small frame", hello + stress::first_header(200, false) + std::string(100, 'h')},
        {"half a 1 MiB frame",
         hello + stress::first_header(1 << 20, false) + std::string(512 << 10, 'h')},
        {"the last frame missing",
         hello + stress::first_header(5, true) + "first" + stress::header(6, true) + "second"},
        {"a whole message, then half of one",
         hello + stress::encode({"whole"}) + stress::first_header(10, false) + "half"},
    };
    for (bool peer_stays : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (peer_stays ? ", peer stays" : ", peer gone"));
            RawPeer peer(path);
            ASSERT_GE(peer.fd(), 0);
            ASSERT_TRUE(peer.send(c.bytes));
            bool whole_first = std::string(c.name).rfind("a whole", 0) == 0;
            if (whole_first) {
                // The whole message before the cut is answered.
                EXPECT_EQ(peer.read_exactly(8 + stress::encode({"whole"}).size(), drop_timeout_ms),
                          stress::greeting(stress::reply_type) + stress::encode({"whole"}));
                ++good_requests;
            }
            if (!peer_stays) peer.close();
            expect_served(c.name);
            peer.close();
        }
    }
    expect_unharmed();
}

// A peer that sends request after request and never reads a reply: its
// replies fill the kernel's buffer and then its queue up to the send
// high-water mark.  The server must still answer others.
TEST_P(Hostile, PeerThatNeverReadsItsRepliesDoesNotStopTheServer) {
    start();
    RawPeer flooder(path);
    ASSERT_GE(flooder.fd(), 0);
    std::string requests = stress::greeting(stress::request_type);
    for (int i = 0; i < 20000; ++i) requests += stress::encode({std::string(64, 'f')});
    // Whatever the kernel takes now; then, while others are served, more.
    size_t sent = flooder.send_until_full(requests);
    ASSERT_GT(sent, 100000u);
    for (int i = 0; i < 5; ++i) {
        expect_served("while a peer floods");
        sent += flooder.send_until_full(requests.substr(sent));
    }
    std::printf("the flooder got %zu bytes of requests across\n", sent);
    // Once it reads, it is answered in turn, request after request.
    const std::string reply = stress::encode({std::string(64, 'f')});
    std::string expected = stress::greeting(stress::reply_type);
    for (int i = 0; i < 3000; ++i) expected += reply;
    EXPECT_EQ(flooder.read_exactly(expected.size(), drop_timeout_ms), expected);
    flooder.close();
    expect_served("after the flood");
    ServerStats now = server->wait_fds_at_most(baseline.fds, drop_timeout_ms);
    EXPECT_EQ(now.fds, baseline.fds);
}

// Connections that never send anything, or stop inside the greeting, do
// not keep the server from accepting and answering others.
TEST_P(Hostile, ManySilentConnectionsDoNotStopTheServer) {
    start();
    long room = stress::fd_limit() - stress::count_fds() - 64;
    int count = static_cast<int>(room < 600 ? room : 600);
    ASSERT_GE(count, 30) << "descriptor limit too low for this test";
    std::vector<RawPeer> peers;
    const std::string hello = stress::greeting(stress::request_type);
    for (int i = 0; i < count; ++i) {
        peers.emplace_back(path);
        ASSERT_GE(peers.back().fd(), 0) << "connection " << i;
        // A third say nothing, a third stop inside the greeting, a third
        // greet and then say nothing.
        if (i % 3 != 0) {
            ASSERT_TRUE(peers.back().send(i % 3 == 1 ? hello.substr(0, 4) : hello));
        }
    }
    for (int i = 0; i < 20; ++i) expect_served("client " + std::to_string(i));
    ServerStats now = server->stats();
    EXPECT_GE(now.fds, baseline.fds + count) << "the silent connections were not accepted";
    // None of them was answered or dropped: each holds the server's
    // greeting and nothing more, and is still open.
    for (size_t i = 0; i < peers.size(); i += 37) {
        EXPECT_EQ(peers[i].read_exactly(8, drop_timeout_ms), stress::greeting(stress::reply_type))
            << "connection " << i;
    }
    peers.clear();
    expect_served("after the silent ones left");
    expect_unharmed();
}

// A peer that greets and then sends empty frames with more-to-follow set,
// without end, to a server whose size limit is 1 MiB: every frame after a
// message's first costs 16 bytes of the limit, so it is cut off after 65,536
// of them.  Meanwhile the server's memory stays within a small multiple of
// the limit, and other clients are served.
TEST_P(Hostile, EndlessEmptyFramesOfOneMessageAreCutOff) {
    const int limit = 1 << 20;
    start_with_limit(limit);
    const long peak_before = stress::memory_of(server->pid()).peak_rss_kb;
    RawPeer peer(path);
    ASSERT_GE(peer.fd(), 0);
    ASSERT_TRUE(peer.send(stress::greeting(stress::request_type) + stress::first_header(0, true)));
    std::string frames;
    for (int i = 0; i < 32768; ++i) frames += stress::header(0, true);  // 64 KiB of them
    // Far more frames than the limit admits; a server that never cut the
    // peer off would take them all.
    const size_t most = size_t(64) << 20;
    size_t sent = 0;
    while (sent < most && peer.send(frames)) sent += frames.size();
    EXPECT_LT(sent, most) << "the peer was never cut off";
    EXPECT_LE(sent, size_t(1) << 20) << "cut off late";
    EXPECT_TRUE(peer.closed_within(drop_timeout_ms));
    expect_served("after the endless message");
    if (stress::memory_figures_meaningful) {
        long grew = stress::memory_of(server->pid()).peak_rss_kb - peak_before;
        EXPECT_LT(grew, 4 * limit / 1024) << "peak resident size grew by " << grew << " KiB";
    }
    expect_unharmed();
}

// A client that sends request after request and never reads a reply may not
// make the server hold more than a small multiple of the size limit: the
// server stops taking its requests while its queued replies add up to more
// than twice the limit, and stops reading them while those it holds do.
// Either mark in messages (1,000) would let it hold hundreds of times more.
TEST_P(Hostile, AClientThatNeverReadsRepliesHoldsLittleOfTheServer) {
    const int limit = 64 << 10;
    start_with_limit(limit);
    RawPeer flooder(path);
    ASSERT_GE(flooder.fd(), 0);
    timeval stalled{0, 300000};  // the server has stopped reading it
    ASSERT_EQ(::setsockopt(flooder.fd(), SOL_SOCKET, SO_SNDTIMEO, &stalled, sizeof stalled), 0);
    const std::string request = stress::encode({std::string(limit / 2, 'r')});
    std::string requests = stress::greeting(stress::request_type);
    for (int i = 0; i < 1000; ++i) requests += request;
    EXPECT_FALSE(flooder.send(requests)) << "the server took all 1,000 requests in";
    ServerStats now = server->stats();
    // Replies the kernel holds for the client (its buffers), twice the
    // limit queued, and the one that went over.
    EXPECT_LT(now.served - baseline.served, 40u)
        << "requests taken from a client that reads nothing";
    if (stress::memory_figures_meaningful) {
        EXPECT_LT(now.rss_kb - baseline.rss_kb, 8 * 1024) << "resident size grew";
    }
    expect_served("while a client reads nothing");
    flooder.close();
    // Its connection goes (its requests taken meanwhile are not counted).
    EXPECT_EQ(server->wait_fds_at_most(baseline.fds, drop_timeout_ms).fds, baseline.fds);
}

// Tiny requests sent at once, many more than the receive high-water mark:
// the reply socket decodes no more of them than the mark allows (the rest
// waits undecoded, a read's worth of bytes, not a thousand small blocks),
// and yet every one is delivered, in order.
TEST(HostileFlood, TinyRequestsBeyondTheHighWaterMarkWaitUndecoded) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    int hwm = 100, timeout = drop_timeout_ms;
    ASSERT_EQ(kro_setsockopt(rep, KRO_OPTION_RECEIVE_HWM, &hwm, sizeof hwm), 0);
    ASSERT_EQ(kro_setsockopt(rep, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout), 0);
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    RawPeer peer(dir.file("ep"));
    ASSERT_GE(peer.fd(), 0);
    const int count = 9000;  // 63,000 bytes: one read
    std::string requests = stress::greeting(stress::request_type);
    for (int i = 0; i < count; ++i) requests += stress::encode({std::string(1, char(i))});
    ASSERT_TRUE(peer.send(requests));
    size_t held_before = ::mallinfo2().uordblks;
    char byte = 0;
    ASSERT_EQ(kro_recv(rep, &byte, 1, 0), 1);
    size_t held_after = ::mallinfo2().uordblks;
    if (stress::memory_figures_meaningful) {
        // Each request decoded costs a list of frame sizes and a place in
        // the inbox, about 100 bytes: 9,000 of them would be 900 KB.
        EXPECT_LT(held_after - std::min(held_after, held_before), size_t(512) << 10)
            << "allocated " << held_after - held_before << " bytes for one request";
    }
    // The client reads its replies as they come (else the server would
    // stop taking its requests once their replies filled its queue).
    std::string replies;
    for (int i = 0; i < count; ++i) replies += stress::encode({std::string(1, char(i))});
    std::atomic<bool> read_all{false};
    std::thread reader([&] {
        EXPECT_EQ(peer.read_exactly(8 + replies.size(), drop_timeout_ms),
                  stress::greeting(stress::reply_type) + replies);
        read_all = true;
    });
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            ASSERT_EQ(kro_recv(rep, &byte, 1, 0), 1) << "request " << i;
        }
        ASSERT_EQ(byte, char(i)) << "request " << i;
        ASSERT_EQ(kro_send(rep, &byte, 1, 0), 1);
    }
    // Replies the kernel could not take yet are flushed only inside the
    // library's calls: keep the context moving until the client has them.
    kro_pollitem_t item{rep, -1, KRO_POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drop_timeout_ms);
    while (!read_all && std::chrono::steady_clock::now() < deadline) kro_poll(&item, 1, 10);
    reader.join();
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

}  // namespace
