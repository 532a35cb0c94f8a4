// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Reconnects that back off: the waits (core/backoff.hpp) on their own, and
// the attempts a socket makes against a listener that closes every
// connection at once, over tcp and ipc: the waits double up to
// KRO_OPTION_RECONNECT_INTERVAL_MAX, start again after a connection that
// greeted, and each is drawn within 25 % of its value.  Times are checked
// as bounds: a wait is never shorter than three quarters of its value (the
// timer never fires early), and never much longer than five quarters.
#include "core/backoff.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <kro.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int bound_ms = 5000;
// How much later than its value a wait may end on a busy machine.
constexpr long late_ms = 250;

int set_int(void* s, int option, int v) { return kro_setsockopt(s, option, &v, sizeof v); }

// ---- the waits ---------------------------------------------------------------------

TEST(Backoff, WaitsDoubleUpToTheCeilingAndStartAgainAfterAReset) {
    struct Case {
        int base, max;
        std::vector<long long> values;  // the waits' values, in turn
    };
    const Case cases[] = {
        {100, 1000, {100, 200, 400, 800, 1000, 1000, 1000}},
        {100, 2000, {100, 200, 400, 800, 1600, 2000, 2000}},
        {3, 10, {3, 6, 10, 10}},
        // A ceiling at or below the base, or 0: a fixed interval.
        {100, 100, {100, 100, 100}},
        {100, 50, {100, 100, 100}},
        {100, 0, {100, 100, 100}},
        // No overflow, however long it goes on.
        {INT_MAX / 2 + 1, INT_MAX, {INT_MAX / 2 + 1, INT_MAX, INT_MAX}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + " to " + std::to_string(c.max));
        kro::Backoff b;
        for (int round = 0; round < 2; ++round) {
            for (long long value : c.values) {
                int wait = b.next(c.base, c.max);
                EXPECT_GE(wait, value - value / 4);
                EXPECT_LE(wait, value + value / 4);
            }
            b.reset();  // the next round starts from the base again
        }
    }
}

TEST(Backoff, WaitsAreDrawnAcrossAQuarterEitherSide) {
    for (int ms : {1, 4, 100, 1000, INT_MAX}) {
        SCOPED_TRACE(ms);
        const long long low = ms - ms / 4;
        const long long high = std::min<long long>(static_cast<long long>(ms) + ms / 4, INT_MAX);
        long long least = LLONG_MAX, most = 0, sum = 0;
        const int draws = 4000;
        for (int i = 0; i < draws; ++i) {
            int w = kro::jittered(ms);
            ASSERT_GE(w, low);
            ASSERT_LE(w, high);
            least = std::min<long long>(least, w);
            most = std::max<long long>(most, w);
            sum += w;
        }
        if (ms >= 100 && ms < INT_MAX / 2) {  // INT_MAX: clamped from above
            // The draws reach both ends and centre on the value.
            EXPECT_LE(least, low + ms / 50);
            EXPECT_GE(most, high - ms / 50);
            EXPECT_NEAR(static_cast<double>(sum) / draws, ms, ms * 0.02);
        }
    }
    EXPECT_EQ(kro::jittered(0), 0);
}

// ---- attempts against a listener that closes at once ------------------------------------

// A listener that takes every connection and closes it at once, before
// any greeting: to the socket, every attempt fails.
class Closer {
public:
    // "tcp" on 127.0.0.1 (port chosen by the system, or `port`), "ipc" in
    // `dir`.
    Closer(const std::string& transport, const TempDir& dir, int port = 0) {
        open(transport, dir, port);
    }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
        if (fd_ >= 0) ::close(fd_);
    }
    const std::string& endpoint() const { return endpoint_; }
    // What each connection is sent before it is closed ("": nothing).
    std::string say;

    // Closes the connections that come while `req`'s context runs, until
    // `count` came or `within_ms` passed: when each came.
    std::vector<Clock::time_point> attempts(void* req, size_t count, long within_ms) {
        std::vector<Clock::time_point> times;
        auto end = Clock::now() + std::chrono::milliseconds(within_ms);
        while (times.size() < count && Clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            kro_pollitem_t items[2] = {{nullptr, fd_, KRO_POLLIN, 0}, {req, -1, KRO_POLLIN, 0}};
            kro_poll(items, 2, std::max(1L, static_cast<long>(left.count())));
            if (!(items[0].revents & KRO_POLLIN)) continue;
            int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            times.push_back(Clock::now());
            if (!say.empty()) (void)::send(fd, say.data(), say.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
        return times;
    }

private:
    void open(const std::string& transport, const TempDir& dir, int port) {
        if (transport == "tcp") {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            socklen_t len = sizeof a;
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                return;
            endpoint_ = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        } else {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::string path = dir.file("closer");
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
            endpoint_ = "ipc://" + path;
        }
        if (::listen(fd_, 64) != 0) endpoint_.clear();
    }

    int fd_ = -1;
    std::string endpoint_;
};

long gap_us(const std::vector<Clock::time_point>& t, size_t i) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(t[i] - t[i - 1]).count());
}

class Reconnects : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ctx = kro_ctx_new();
        req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        set_int(req, KRO_OPTION_LINGER, 0);
    }
    void TearDown() override {
        kro_close(req);
        kro_ctx_term(ctx);
    }
    TempDir dir;
    void* ctx = nullptr;
    void* req = nullptr;
};

// Each wait at least three quarters of its doubled value, at most five
// quarters of the ceiling (and a machine's lateness): a wait that went on
// doubling past the ceiling would be longer than that by the fifth.  A
// peer that closes before it greets, and one that greets as a peer of the
// wrong kind (a request socket's greeting to a request socket), are both
// failed attempts.
TEST_P(Reconnects, WaitsDoubleUpToTheCeiling) {
    for (bool wrong_peer : {false, true}) {
        SCOPED_TRACE(wrong_peer ? "a peer of the wrong kind" : "a peer that closes at once");
        TempDir here;
        Closer closer(GetParam(), here);
        ASSERT_NE(closer.endpoint(), "");
        if (wrong_peer) closer.say = stress::greeting(stress::request_type);
        const int base = 50, ceiling = 200;
        set_int(req, KRO_OPTION_RECONNECT_INTERVAL, base);
        set_int(req, KRO_OPTION_RECONNECT_INTERVAL_MAX, ceiling);
        ASSERT_EQ(kro_connect(req, closer.endpoint().c_str()), 0);
        // 50, 100, 200, 200, ...: 9 attempts in about 1.35 s.
        std::vector<Clock::time_point> t = closer.attempts(req, 9, bound_ms);
        ASSERT_EQ(t.size(), 9u);
        for (size_t i = 1; i < t.size(); ++i) {
            SCOPED_TRACE("wait " + std::to_string(i));
            const long value = std::min(base << (i - 1), ceiling);
            EXPECT_GE(gap_us(t, i), value * 750 - 1000);
            EXPECT_LE(gap_us(t, i), (value * 5 / 4 + late_ms) * 1000);
        }
        kro_close(req);
        req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        set_int(req, KRO_OPTION_LINGER, 0);
    }
}

// A fixed interval (ceiling 0): every wait drawn around the interval, some
// of them below it, which a wait without its random part never is.
TEST_P(Reconnects, FixedWaitsAreDrawnAroundTheInterval) {
    Closer closer(GetParam(), dir);
    ASSERT_NE(closer.endpoint(), "");
    const int interval = 40;
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL, interval);
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL_MAX, 0);
    ASSERT_EQ(kro_connect(req, closer.endpoint().c_str()), 0);
    std::vector<Clock::time_point> t = closer.attempts(req, 25, bound_ms);
    ASSERT_EQ(t.size(), 25u);
    long shortest = LONG_MAX;
    for (size_t i = 1; i < t.size(); ++i) {
        EXPECT_GE(gap_us(t, i), interval * 750 - 1000) << "wait " << i;
        shortest = std::min(shortest, gap_us(t, i));
    }
    EXPECT_LT(shortest, (interval - 1) * 1000) << "no wait was drawn below the interval";
}

// A connection that greeted starts the waits again from the first: after
// its server goes, the first attempt comes about one interval later, not
// after the long wait that the failures before it had reached.
TEST_P(Reconnects, AConnectionThatGreetedStartsTheWaitsAgain) {
    const int base = 50, ceiling = 1600;
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL, base);
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL_MAX, ceiling);
    std::string endpoint;
    {
        Closer closer(GetParam(), dir);
        ASSERT_NE(closer.endpoint(), "");
        endpoint = closer.endpoint();
        ASSERT_EQ(kro_connect(req, endpoint.c_str()), 0);
        // 50, 100, 200: the next wait is 400, then 800.
        ASSERT_EQ(closer.attempts(req, 4, bound_ms).size(), 4u);
    }
    if (GetParam() == std::string("ipc")) ::unlink(dir.file("closer").c_str());
    // A real server there now: the socket finds it at its next attempt.
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    set_int(rep, KRO_OPTION_LINGER, 0);
    ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0) << kro_strerror(kro_errno());
    set_int(req, KRO_OPTION_SEND_TIMEOUT, bound_ms);
    set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    char buf[8];
    ASSERT_EQ(kro_send(req, "hi", 2, 0), 2);
    ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 2);
    ASSERT_EQ(kro_send(rep, "ho", 2, 0), 2);
    ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), 2);
    // The server goes, and the closer takes its place at once.
    ASSERT_EQ(kro_close(rep), 0);
    auto gone = Clock::now();
    Closer again(GetParam(), dir, std::atoi(endpoint.c_str() + endpoint.rfind(':') + 1));
    ASSERT_EQ(again.endpoint(), endpoint);
    std::vector<Clock::time_point> t = again.attempts(req, 1, bound_ms);
    ASSERT_EQ(t.size(), 1u);
    // From the first wait (at most 62 ms, or 125 should the closer not have
    // been listening yet), not from 400 or more.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t[0] - gone).count();
    EXPECT_LT(ms, 300) << "the waits did not start again";
}

INSTANTIATE_TEST_SUITE_P(Transports, Reconnects, ::testing::Values("tcp", "ipc"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
