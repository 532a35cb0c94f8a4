// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// kro_stat and kro_stats_text: counters exact in scripted scenarios
// (requests, resends, time-outs, abandoned requests, connections coming and
// going, protocol errors from raw peers), both ends agreeing on the bytes
// between them, the text's sizing, the calls' errors, and counting from
// many threads at once (for ThreadSanitizer).  The counts every transport
// shares are checked over ipc and over inproc.
#include "core/counters.hpp"

#include <gtest/gtest.h>
#include <kro.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

constexpr int bound_ms = 5000;  // upper bound on any one wait

int set_int(void* s, int option, int v) { return kro_setsockopt(s, option, &v, sizeof v); }

uint64_t stat(void* s, const char* name) {
    uint64_t v = 0;
    if (kro_stat(s, name, &v) != 0) ADD_FAILURE() << name << ": " << kro_strerror(kro_errno());
    return v;
}

// Moves the context on (kro_poll on `s`) until `name` reads `want`, at most
// bound_ms; the value it read last.
uint64_t wait_stat(void* s, const char* name, uint64_t want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    uint64_t v = stat(s, name);
    while (v != want && std::chrono::steady_clock::now() < until) {
        kro_pollitem_t item{s, -1, 0, 0};
        kro_poll(&item, 1, 10);
        v = stat(s, name);
    }
    return v;
}

class Counters : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = kro_ctx_new();
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        for (void* s : sockets_) kro_close(s);
        kro_ctx_term(ctx_);
    }
    void* socket(int type) {
        void* s = kro_socket(ctx_, type);
        set_int(s, KRO_OPTION_LINGER, 0);
        set_int(s, KRO_OPTION_SEND_TIMEOUT, bound_ms);
        set_int(s, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
        sockets_.push_back(s);
        return s;
    }
    void close(void* s) {
        std::erase(sockets_, s);
        kro_close(s);
    }
    // A reply socket bound here and a request socket connected to it.
    void pair(void*& req, void*& rep) {
        rep = socket(KRO_SOCKET_REPLY);
        ASSERT_EQ(kro_bind(rep, ep_.c_str()), 0);
        req = socket(KRO_SOCKET_REQUEST);
        ASSERT_EQ(kro_connect(req, ep_.c_str()), 0);
    }
    // One request from `req` answered by `rep`, on this thread.
    void round_trip(void* req, void* rep, const std::string& text = "hello") {
        char buf[64];
        ASSERT_EQ(kro_send(req, text.data(), text.size(), 0), static_cast<int>(text.size()));
        ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), static_cast<int>(text.size()));
        ASSERT_EQ(kro_send(rep, buf, text.size(), 0), static_cast<int>(text.size()));
        ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), static_cast<int>(text.size()));
    }
    TempDir dir_;
    std::string ep_ = dir_.endpoint();
    void* ctx_ = nullptr;
    std::vector<void*> sockets_;
};

// The cases whose counts every transport shares, over ipc and over inproc
// (bytes and connection attempts are a byte stream's own).
class CountersOn : public Counters, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        if (std::string(GetParam()) == "inproc") ep_ = inproc_endpoint("counters");
        Counters::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, CountersOn, ::testing::Values("ipc", "inproc"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// A duration goes to the first bucket whose bound it does not pass (the
// bounds are inclusive, as Prometheus's "le" says), past the last to +Inf.
TEST(Histogram, EachDurationFallsInItsBucket) {
    const struct {
        uint64_t ns;
        size_t bucket;
    } cases[] = {
        {0, 0},
        {50'000, 0},  // 50 us: the first bound itself
        {50'001, 1},
        {999'999, 4},
        {1'000'000, 4},  // 1 ms
        {1'000'001, 5},
        {10'000'000'000, 13},  // 10 s, the last bound
        {10'000'000'001, 14},  // +Inf
    };
    kro::Histogram h;
    uint64_t sum = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        kro::Histogram one;
        one.observe(c.ns);
        for (size_t i = 0; i <= kro::Histogram::bounds_ns.size(); ++i)
            EXPECT_EQ(one.bucket(i), i == c.bucket ? 1u : 0u) << "bucket " << i;
        h.observe(c.ns);
        sum += c.ns;
    }
    EXPECT_EQ(h.count(), std::size(cases));
    EXPECT_EQ(h.sum_ns(), sum);
    kro::Histogram merged;
    merged.merge(h);
    merged.merge(h);
    EXPECT_EQ(merged.count(), 2 * std::size(cases));
    EXPECT_EQ(merged.bucket(14), 2u);
}

// The counters' clock (the time-stamp counter where the kernel's clock is
// it) measures what steady_clock measures, to a part in a hundred, from a
// millisecond to a tenth of a second; a reading not after its start is 0.
TEST(Ticks, DurationsAgreeWithTheSteadyClock) {
    for (int ms : {1, 20, 100}) {
        SCOPED_TRACE(ms);
        auto t0 = std::chrono::steady_clock::now();
        uint64_t start = kro::ticks::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        uint64_t end = kro::ticks::now();
        auto t1 = std::chrono::steady_clock::now();
        auto steady = static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        auto ticked = static_cast<double>(kro::ticks::ns_between(start, end));
        EXPECT_GE(ticked, 0.99 * ms * 1e6);
        EXPECT_LE(ticked, 1.01 * steady + 20'000);
        EXPECT_EQ(kro::ticks::ns_between(end, start), 0u);
        EXPECT_EQ(kro::ticks::ns_between(end, end), 0u);
    }
}

TEST_F(Counters, AHundredRequestsCountExactlyAtBothEnds) {
    void *req, *rep;
    pair(req, rep);
    EXPECT_EQ(stat(req, "requests_sent"), 0u);
    for (int i = 0; i < 100; ++i) ASSERT_NO_FATAL_FAILURE(round_trip(req, rep));
    struct Case {
        void* socket;
        const char* name;
        uint64_t want;
    };
    const Case cases[] = {
        {req, "requests_sent", 100},
        {req, "replies_received", 100},
        {req, "messages_sent", 100},
        {req, "messages_received", 100},
        {req, "requests_resent", 0},
        {req, "requests_timed_out", 0},
        {req, "requests_abandoned", 0},
        {req, "requests_given_back", 0},
        {req, "connections", 1},
        {req, "connects", 1},
        {req, "connect_failures", 0},
        {req, "disconnects", 0},
        {rep, "requests_received", 100},
        {rep, "replies_sent", 100},
        {rep, "messages_sent", 100},
        {rep, "messages_received", 100},
        {rep, "requests_dropped", 0},
        {rep, "connections", 1},
        {rep, "accepts", 1},
        {rep, "handshake_failures", 0},
        {rep, "protocol_errors", 0},
        {rep, "refused", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stat(c.socket, c.name), c.want) << (c.socket == req ? "req " : "rep ") << c.name;
    // What one end wrote the other read, to the byte: the greeting and
    // 100 messages of a 5-byte frame with its header each way.
    uint64_t sent = stat(req, "bytes_sent");
    EXPECT_GT(sent, 8u + 100 * 5);
    EXPECT_EQ(stat(rep, "bytes_received"), sent);
    EXPECT_EQ(stat(req, "bytes_received"), stat(rep, "bytes_sent"));
    // A channel's requests count for its socket, also once it is closed.
    void* channel = kro_channel(req);
    ASSERT_NE(channel, nullptr);
    ASSERT_NO_FATAL_FAILURE(round_trip(channel, rep));
    EXPECT_EQ(stat(req, "requests_sent"), 101u);
    kro_close(channel);
    EXPECT_EQ(stat(req, "requests_sent"), 101u);
    EXPECT_EQ(stat(req, "replies_received"), 101u);
}

TEST_P(CountersOn, AResentRequestCountsOnceSentAndOnceResent) {
    void *req, *rep;
    pair(req, rep);
    set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, 300);
    char buf[16];
    ASSERT_EQ(kro_send(req, "q", 1, 0), 1);
    ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 1);  // taken, not answered
    ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 1);  // the same request again, resent
    ASSERT_EQ(kro_send(rep, "a", 1, 0), 1);
    ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), 1);
    EXPECT_EQ(stat(req, "requests_sent"), 1u);
    EXPECT_EQ(stat(req, "requests_resent"), 1u);
    EXPECT_EQ(stat(req, "replies_received"), 1u);
    EXPECT_EQ(stat(req, "messages_sent"), 2u);
    EXPECT_EQ(stat(rep, "requests_received"), 2u);
    EXPECT_EQ(stat(rep, "replies_sent"), 1u);
}

// A message of several frames, empty ones among them, counts once at each
// end, sent as it is or kept to be sent again; what one end sent the other
// received, to the byte, and over a link that is the frames' payload.
TEST_P(CountersOn, AMessageOfSeveralFramesCountsOnceAndItsBytesAtBothEnds) {
    void *req, *rep;
    pair(req, rep);
    const stress::Frames request = {"", "three", "", std::string(300, 'f')};
    uint64_t payload = 0;
    for (const std::string& frame : request) payload += frame.size();
    const bool link = std::string(GetParam()) == "inproc";
    for (int resend : {0, 10000}) {
        SCOPED_TRACE(resend == 0 ? "resends off" : "kept to be sent again");
        set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, resend);
        const uint64_t sent_before = stat(req, "messages_sent");
        const uint64_t bytes_before = stat(req, "bytes_sent");
        const uint64_t replied_bytes_before = stat(rep, "bytes_sent");
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(stress::send_frames(req, request), 0) << kro_strerror(kro_errno());
            stress::Frames got;
            ASSERT_EQ(stress::recv_frames(rep, got), 0) << kro_strerror(kro_errno());
            ASSERT_EQ(got, request);
            ASSERT_EQ(stress::send_frames(rep, got), 0) << kro_strerror(kro_errno());
            ASSERT_EQ(stress::recv_frames(req, got), 0) << kro_strerror(kro_errno());
            ASSERT_EQ(got, request);
        }
        EXPECT_EQ(stat(req, "messages_sent") - sent_before, 10u);
        EXPECT_EQ(stat(rep, "messages_received"), stat(req, "messages_sent"));
        EXPECT_EQ(stat(rep, "messages_sent"), stat(req, "messages_received"));
        EXPECT_EQ(stat(rep, "bytes_received"), stat(req, "bytes_sent"));
        EXPECT_EQ(stat(req, "bytes_received"), stat(rep, "bytes_sent"));
        const uint64_t bytes = stat(req, "bytes_sent") - bytes_before;
        const uint64_t replied_bytes = stat(rep, "bytes_sent") - replied_bytes_before;
        if (link) {
            EXPECT_EQ(bytes, 10 * payload);
            EXPECT_EQ(replied_bytes, 10 * payload);
        } else {
            // With the frames' headers (a request's with its deadline field).
            EXPECT_GT(bytes, 10 * payload);
            EXPECT_GT(replied_bytes, 10 * payload);
        }
    }
    EXPECT_EQ(stat(req, "requests_resent"), 0u);
}

TEST_P(CountersOn, TimeOutsCountOncePerRequestAndAbandonedRequestsEachOnce) {
    void *req, *rep;
    pair(req, rep);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 30);
    char buf[16];
    ASSERT_EQ(kro_send(req, "q", 1, 0), 1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), -1);
        ASSERT_EQ(kro_errno(), EAGAIN);
    }
    EXPECT_EQ(stat(req, "requests_timed_out"), 1u);
    // A receive that does not wait is no time-out.
    ASSERT_EQ(kro_send(req, "r", 1, 0), 1);  // abandons the first
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 0);
    ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), -1);
    EXPECT_EQ(stat(req, "requests_timed_out"), 1u);
    EXPECT_EQ(stat(req, "requests_abandoned"), 1u);
    // A channel closed with its request in flight abandons it.
    void* channel = kro_channel(req);
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(kro_send(channel, "c", 1, 0), 1);
    kro_close(channel);
    EXPECT_EQ(stat(req, "requests_abandoned"), 2u);
    EXPECT_EQ(stat(req, "requests_sent"), 3u);
    // The next request abandons the one still awaited; the server, which
    // took none of the three, dropped each (cancelled or out of time).
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    ASSERT_NO_FATAL_FAILURE(round_trip(req, rep));
    EXPECT_EQ(stat(req, "requests_abandoned"), 3u);
    EXPECT_EQ(stat(rep, "requests_dropped"), 3u);
    EXPECT_EQ(stat(rep, "requests_received"), 1u);
    // A request whose reply was received is not abandoned by the next.
    ASSERT_NO_FATAL_FAILURE(round_trip(req, rep));
    EXPECT_EQ(stat(req, "requests_abandoned"), 3u);
    EXPECT_EQ(stat(req, "replies_received"), 2u);
}

TEST_P(CountersOn, ACancelledRequestIsCountedDropped) {
    void *req, *rep;
    pair(req, rep);
    ASSERT_NO_FATAL_FAILURE(round_trip(req, rep));  // connected both ways
    char buf[16];
    ASSERT_EQ(kro_send(req, "a", 1, 0), 1);
    ASSERT_EQ(kro_send(req, "b", 1, 0), 1);  // abandons "a", which is cancelled
    ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 1);
    EXPECT_EQ(buf[0], 'b');
    EXPECT_EQ(stat(rep, "requests_dropped"), 1u);
    EXPECT_EQ(stat(rep, "requests_received"), 2u);
    EXPECT_EQ(stat(req, "requests_abandoned"), 1u);
}

TEST_F(Counters, ConnectionsComingAndGoing) {
    void* req = socket(KRO_SOCKET_REQUEST);
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 10);
    // Nobody listens yet: the attempt fails, and is tried again.
    ASSERT_EQ(kro_connect(req, ep_.c_str()), 0);
    EXPECT_GE(stat(req, "connect_failures"), 1u);
    EXPECT_EQ(stat(req, "connections"), 0u);
    void* rep = socket(KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, ep_.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(round_trip(req, rep));
    EXPECT_EQ(stat(req, "connects"), 1u);
    EXPECT_EQ(stat(req, "connections"), 1u);
    uint64_t failures = stat(req, "connect_failures");

    std::vector<void*> clients;
    for (int i = 0; i < 3; ++i) {
        void* c = socket(KRO_SOCKET_REQUEST);
        ASSERT_EQ(kro_connect(c, ep_.c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(round_trip(c, rep));
        clients.push_back(c);
    }
    EXPECT_EQ(stat(rep, "accepts"), 4u);
    EXPECT_EQ(stat(rep, "connections"), 4u);
    close(clients[0]);
    close(clients[1]);
    EXPECT_EQ(wait_stat(rep, "disconnects", 2), 2u);
    EXPECT_EQ(stat(rep, "connections"), 2u);
    EXPECT_EQ(stat(rep, "accepts"), 4u);

    // The server goes: each client has lost its connection.
    close(rep);
    EXPECT_EQ(wait_stat(req, "disconnects", 1), 1u);
    EXPECT_EQ(stat(req, "connections"), 0u);
    EXPECT_EQ(wait_stat(clients[2], "disconnects", 1), 1u);
    EXPECT_EQ(stat(req, "connects"), 1u);
    EXPECT_GE(stat(req, "connect_failures"), failures);
}

TEST_F(Counters, PeersThatBreakTheProtocolAreCounted) {
    void* rep = socket(KRO_SOCKET_REPLY);
    set_int(rep, KRO_OPTION_MAX_MESSAGE_SIZE, 100);
    ASSERT_EQ(kro_bind(rep, ep_.c_str()), 0);
    const std::string hello = stress::greeting(stress::request_type);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"garbage", "GET / HTTP/1.1\r\n\r\n"},
        {"another socket type", stress::greeting(stress::reply_type)},
        {"a frame the format does not allow", hello + std::string(1, '\x40')},
        {"a message over the limit", hello + stress::first_header(1000, false)},
    };
    uint64_t errors = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stress::RawPeer peer(ep_);
        ASSERT_GE(peer.fd(), 0);
        ASSERT_TRUE(peer.send(c.bytes));
        EXPECT_EQ(wait_stat(rep, "protocol_errors", ++errors), errors);
        // Broken before the connection was made: lost, but never made.
        EXPECT_EQ(stat(rep, "disconnects"), 0u);
        EXPECT_EQ(stat(rep, "handshake_failures"), 0u);
        EXPECT_EQ(stat(rep, "connections"), 0u);
        EXPECT_TRUE(peer.closed_within(bound_ms));
    }
    // A peer that greets, and breaks the protocol once connected.
    stress::RawPeer peer(ep_);
    ASSERT_TRUE(peer.send(hello));
    ASSERT_EQ(wait_stat(rep, "connections", 1), 1u);
    ASSERT_TRUE(peer.send(std::string(1, '\x40')));
    EXPECT_EQ(wait_stat(rep, "protocol_errors", ++errors), errors);
    EXPECT_EQ(stat(rep, "disconnects"), 1u);
    EXPECT_EQ(stat(rep, "connections"), 0u);
    // A peer that never greets is a handshake failure, not a protocol error.
    set_int(rep, KRO_OPTION_HANDSHAKE_TIMEOUT, 50);
    stress::RawPeer quiet(ep_);
    ASSERT_TRUE(quiet.send("\x7f"));
    EXPECT_EQ(wait_stat(rep, "handshake_failures", 1), 1u);
    EXPECT_EQ(stat(rep, "protocol_errors"), errors);
    EXPECT_EQ(stat(rep, "accepts"), 6u);
}

TEST_F(Counters, BadCallsFail) {
    void *req, *rep;
    pair(req, rep);
    uint64_t v = 7;
    struct Case {
        void* socket;
        const char* name;
        uint64_t* value;
        int err;
    };
    int junk = 0;
    void* channel = kro_channel(req);
    ASSERT_NE(channel, nullptr);
    const Case cases[] = {
        {nullptr, "requests_sent", &v, ENOTSOCK},
        {&junk, "requests_sent", &v, ENOTSOCK},
        {ctx_, "requests_sent", &v, ENOTSOCK},
        {channel, "requests_sent", &v, ENOTSUP},
        {req, "no_such_counter", &v, EINVAL},
        {req, "requests_received", &v, EINVAL},  // a reply socket's
        {rep, "requests_sent", &v, EINVAL},      // a request socket's
        {req, "", &v, EINVAL},
        {req, nullptr, &v, EINVAL},
        {req, "requests_sent", nullptr, EFAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        errno = 0;
        EXPECT_EQ(kro_stat(c.socket, c.name, c.value), -1);
        EXPECT_EQ(kro_errno(), c.err);
        EXPECT_EQ(v, 7u);  // untouched
    }
    size_t length = 0;
    EXPECT_EQ(kro_stats_text(channel, nullptr, &length), -1);
    EXPECT_EQ(kro_errno(), ENOTSUP);
    EXPECT_EQ(kro_stats_text(nullptr, nullptr, &length), -1);
    EXPECT_EQ(kro_errno(), ENOTSOCK);
    EXPECT_EQ(kro_stats_text(req, nullptr, nullptr), -1);
    EXPECT_EQ(kro_errno(), EFAULT);
    length = 10;
    EXPECT_EQ(kro_stats_text(req, nullptr, &length), -1);
    EXPECT_EQ(kro_errno(), EFAULT);
    kro_close(channel);
    void* closed = socket(KRO_SOCKET_REQUEST);
    close(closed);
    EXPECT_EQ(kro_stat(closed, "requests_sent", &v), -1);
    EXPECT_EQ(kro_errno(), ENOTSOCK);
}

TEST_F(Counters, TheTextSaysTheSizeItNeeds) {
    void *req, *rep;
    pair(req, rep);
    ASSERT_NO_FATAL_FAILURE(round_trip(req, rep));
    size_t need = 0;
    ASSERT_EQ(kro_stats_text(req, nullptr, &need), -1);
    ASSERT_EQ(kro_errno(), ENOBUFS);
    ASSERT_GT(need, 0u);
    std::string text(need + 10, '#');
    size_t length = need - 1;
    ASSERT_EQ(kro_stats_text(req, text.data(), &length), -1);
    EXPECT_EQ(kro_errno(), ENOBUFS);
    EXPECT_EQ(length, need);
    EXPECT_EQ(text[0], '#');  // nothing written
    EXPECT_EQ(text[1], '#');
    length = text.size();
    ASSERT_EQ(kro_stats_text(req, text.data(), &length), 0);
    EXPECT_EQ(length, need);
    EXPECT_EQ(text[need], '#');  // no NUL after the text
    text.resize(length);
    EXPECT_NE(text.find("# TYPE kro_requests_sent_total counter\n"), std::string::npos) << text;
    EXPECT_NE(text.find("kro_requests_sent_total{type=\"request\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("kro_connections{type=\"request\",endpoint=\"" + ep_ + "\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("kro_request_duration_seconds_count{type=\"request\"} 1\n"),
              std::string::npos);
    EXPECT_EQ(text.find("requests_received"), std::string::npos);  // a reply socket's
    // The exact size is enough.
    length = need;
    EXPECT_EQ(kro_stats_text(req, text.data(), &length), 0);
}

// A histogram's sum in the text, in seconds: the line NAME_sum{...} VALUE.
double histogram_sum(void* s, const std::string& name) {
    std::string text(1 << 16, '\0');
    size_t length = text.size();
    if (kro_stats_text(s, text.data(), &length) != 0) {
        ADD_FAILURE() << "kro_stats_text: " << kro_strerror(kro_errno());
        return -1;
    }
    text.resize(length);
    size_t at = text.find("\n" + name + "_sum{");
    if (at == std::string::npos) {
        ADD_FAILURE() << name << "_sum not in:\n" << text;
        return -1;
    }
    return std::stod(text.substr(text.find("} ", at) + 2));
}

// A reply socket times its handling from the request taken to the reply
// sent, not the wait before: neither a server that waited in its receive
// for the request nor a request that waited in the queue for the server
// counts that wait.  The client times its request from send to reply, the
// queue's wait included.
TEST_P(CountersOn, HandlingIsTimedFromTakenToReplied) {
    using std::chrono::milliseconds;
    static constexpr int wait_ms = 300;  // before the request comes, or is taken
    static constexpr int hold_ms = 30;   // the server's handling
    const struct {
        const char* name;
        bool server_waits_first;
    } cases[] = {{"server waits in its receive", true}, {"request waits in the queue", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void *req, *rep;
        ASSERT_NO_FATAL_FAILURE(pair(req, rep));
        auto serve = [rep] {
            char buf[16];
            int n = kro_recv(rep, buf, sizeof buf, 0);
            std::this_thread::sleep_for(milliseconds(hold_ms));
            if (n > 0) kro_send(rep, buf, static_cast<size_t>(n), 0);
        };
        char buf[16];
        if (c.server_waits_first) {
            std::thread server(serve);
            std::this_thread::sleep_for(milliseconds(wait_ms));
            ASSERT_EQ(kro_send(req, "hi", 2, 0), 2);
            ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), 2);
            server.join();
        } else {
            ASSERT_EQ(kro_send(req, "hi", 2, 0), 2);
            ASSERT_EQ(wait_stat(rep, "messages_received", 1), 1u);
            std::this_thread::sleep_for(milliseconds(wait_ms));
            std::thread server(serve);
            ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), 2);
            server.join();
        }
        double handling = histogram_sum(rep, "kro_request_handling_seconds");
        double duration = histogram_sum(req, "kro_request_duration_seconds");
        EXPECT_GE(handling, hold_ms / 1000.0);
        EXPECT_LT(handling, wait_ms / 1000.0);
        EXPECT_GE(duration, handling);
        if (c.server_waits_first) {
            EXPECT_LT(duration, wait_ms / 1000.0);
        } else {
            EXPECT_GE(duration, (wait_ms + hold_ms) / 1000.0);
        }
        close(req);
        close(rep);
    }
}

// Requests and replies counted by many threads at once, while another
// thread reads the counters and the text meanwhile (a few hundred times,
// letting the others run in between, as a scraper would).
TEST_P(CountersOn, ManyThreadsCountEveryRequest) {
    void *req, *rep;
    pair(req, rep);
    constexpr int threads = 4;
    constexpr int each = 200;
    std::vector<void*> server_channels, client_channels;
    for (int i = 0; i < threads; ++i) {
        server_channels.push_back(kro_channel(rep));
        client_channels.push_back(kro_channel(req));
        ASSERT_NE(server_channels.back(), nullptr);
        ASSERT_NE(client_channels.back(), nullptr);
    }
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (void* c : server_channels) {
        workers.emplace_back([c, &failures] {
            char buf[64];
            for (;;) {
                int n = kro_recv(c, buf, sizeof buf, 0);
                if (n < 0) return;  // the socket closed, or time ran out
                if (kro_send(c, buf, static_cast<size_t>(n), 0) != n) ++failures;
            }
        });
    }
    std::vector<std::thread> clients;
    for (void* c : client_channels) {
        clients.emplace_back([c, &failures] {
            char buf[64];
            for (int i = 0; i < each; ++i)
                if (kro_send(c, "ping", 4, 0) != 4 || kro_recv(c, buf, sizeof buf, 0) != 4)
                    ++failures;
        });
    }
    std::thread reader([&] {
        std::string text(1 << 16, '\0');
        uint64_t last = 0;
        for (int i = 0; i < 300 && !done; ++i) {
            uint64_t v = 0;
            // Never backwards, never beyond what is sent.
            if (kro_stat(req, "requests_sent", &v) != 0 || v < last || v > threads * each)
                ++failures;
            last = v;
            size_t length = text.size();
            if (kro_stats_text(rep, text.data(), &length) != 0) ++failures;
            std::this_thread::yield();
        }
    });
    for (auto& t : clients) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(stat(req, "requests_sent"), uint64_t{threads * each});
    EXPECT_EQ(stat(req, "replies_received"), uint64_t{threads * each});
    EXPECT_EQ(stat(rep, "requests_received"), uint64_t{threads * each});
    EXPECT_EQ(wait_stat(rep, "replies_sent", threads * each), uint64_t{threads * each});
    for (void* c : client_channels) kro_close(c);
    close(rep);  // ends the servers' receives
    for (auto& t : workers) t.join();
    for (void* c : server_channels) kro_close(c);
}

}  // namespace
