// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of socket options and time-outs: every option reads back what was
// set, bad values and lengths are refused, and blocking calls honour their
// time-outs.
#include <gtest/gtest.h>
#include <kro.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "temp_endpoint.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Checks the values, refusals and time-outs of socket options through the C interface. The fixture
// gives each test one context with a request and a reply socket, neither bound nor connected;
// tests that need traffic bind or connect them at the temporary directory's endpoint. A table
// drives the round trip of values, and times_out measures blocking calls that must end in EAGAIN.
// The test outside the fixture makes two contexts of its own, so that its request socket shares a
// context with no other socket.
class Options : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = kro_ctx_new();
        req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        ASSERT_TRUE(ctx && req && rep);
    }
    void TearDown() override {
        EXPECT_EQ(kro_close(req), 0);
        EXPECT_EQ(kro_close(rep), 0);
        EXPECT_EQ(kro_ctx_term(ctx), 0);
    }
    // Starts from -12345, which is neither a default nor a good value in the table, so a call that
    // reports success without writing v shows up in the caller's comparison.
    int get(void* s, int option) {
        int v = -12345;
        size_t len = sizeof v;
        EXPECT_EQ(kro_getsockopt(s, option, &v, &len), 0) << option;
        EXPECT_EQ(len, sizeof v);
        return v;
    }
    int set(void* s, int option, int v) { return kro_setsockopt(s, option, &v, sizeof v); }

    TempDir dir;
    void* ctx = nullptr;
    void* req = nullptr;
    void* rep = nullptr;
};

// good_value has to differ from default_value, or reading it back would not show that the set took
// effect.
struct OptionCase {
    int option;
    int default_value;
    int good_value;
    int bad_value;
};
// What is refused depends on the option: -1 is the send time-out's default, so its bad value is
// -2, while KRO_OPTION_BUSY_POLL refuses -1 and KRO_OPTION_SEND_HWM refuses 0.
const OptionCase option_cases[] = {
    {KRO_OPTION_SEND_TIMEOUT, -1, 150, -2},
    {KRO_OPTION_RECEIVE_TIMEOUT, -1, 0, -7},
    {KRO_OPTION_LINGER, 1000, 0, -2},
    {KRO_OPTION_SEND_HWM, 1000, 5, 0},
    {KRO_OPTION_RECEIVE_HWM, 1000, 1, -1},
    {KRO_OPTION_MAX_MESSAGE_SIZE, 1 << 30, -1, -2},
    {KRO_OPTION_RECONNECT_INTERVAL, 100, 10, 0},
    {KRO_OPTION_RECONNECT_INTERVAL_MAX, 2000, 0, -1},
    {KRO_OPTION_RESOLVE_INTERVAL, 30000, 0, -5},
    {KRO_OPTION_BUSY_POLL, 0, 1000, -1},
};

TEST_F(Options, EveryOptionReadsBackWhatWasSetAndRefusesBadValues) {
    for (const auto& c : option_cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(get(req, c.option), c.default_value);
        EXPECT_EQ(set(req, c.option, c.good_value), 0);
        EXPECT_EQ(get(req, c.option), c.good_value);
        EXPECT_EQ(get(rep, c.option), c.default_value);  // per socket
        // The bad value comes after the good one so that the last read can tell a refusal from a
        // fall back to the default: KRO_OPTION_LINGER must still read 0, not 1000 and not -2.
        EXPECT_EQ(set(req, c.option, c.bad_value), -1);
        EXPECT_EQ(kro_errno(), EINVAL);
        EXPECT_EQ(get(req, c.option), c.good_value);  // unchanged by the refusal
    }
}

// Each case keeps its call in a lambda that runs later, in the loop. The lambdas share len by
// reference, so those that pass it set it inside the call: 2 is too short for an int, while 4 fits
// one and leaves the null pointer or the unknown option as the reason to refuse.
TEST_F(Options, WrongLengthsUnknownAndReadOnlyOptionsAreRefused) {
    int v = 1;
    long long wide = 1;
    size_t len = 0;
    struct Case {
        const char* name;
        std::function<int()> call;
        int err;
    } cases[] = {
        {"short value", [&] { return kro_setsockopt(req, KRO_OPTION_LINGER, &v, 2); }, EINVAL},
        {"long value", [&] { return kro_setsockopt(req, KRO_OPTION_LINGER, &wide, sizeof wide); },
         EINVAL},
        {"null value", [&] { return kro_setsockopt(req, KRO_OPTION_LINGER, nullptr, sizeof v); },
         EFAULT},
        {"unknown option", [&] { return kro_setsockopt(req, 9999, &v, sizeof v); }, EINVAL},
        {"read-only option",
         [&] { return kro_setsockopt(req, KRO_OPTION_RECEIVE_MORE, &v, sizeof v); }, EINVAL},
        {"get: short length",
         [&] { return len = 2, kro_getsockopt(req, KRO_OPTION_LINGER, &v, &len); }, EINVAL},
        {"get: null length", [&] { return kro_getsockopt(req, KRO_OPTION_LINGER, &v, nullptr); },
         EFAULT},
        {"get: null value",
         [&] { return len = 4, kro_getsockopt(req, KRO_OPTION_LINGER, nullptr, &len); }, EFAULT},
        {"get: unknown option", [&] { return len = 4, kro_getsockopt(req, -3, &v, &len); }, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Neighbouring cases expect the same code, so errno is cleared to keep an earlier EINVAL
        // from passing for a new one.
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(kro_errno(), c.err);
    }
    // A longer length is accepted and set back to an int's.
    len = 16;
    EXPECT_EQ(kro_getsockopt(req, KRO_OPTION_LINGER, &wide, &len), 0);
    EXPECT_EQ(len, sizeof(int));
}

// Measures how long `call` takes and checks it failed with EAGAIN.
template <typename Call>
milliseconds times_out(Call call) {
    auto start = steady_clock::now();
    int rc = call();
    // Read straight after the call, before the clock or an expectation can run code that changes
    // the error.
    int err = kro_errno();
    // The cast drops fractions: a wait of 59.9 ms counts as 59 and fails a check for at least 60,
    // so no wait may end early.
    auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EAGAIN);
    return took;
}

TEST_F(Options, ReceiveTimeOutEndsAWaitWithEagain) {
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    ASSERT_EQ(kro_connect(req, dir.endpoint().c_str()), 0);
    char buf[4];
    // With 0 the receive looks once and returns; the 1000 ms allowed is slack for a slow machine.
    ASSERT_EQ(set(rep, KRO_OPTION_RECEIVE_TIMEOUT, 0), 0);
    EXPECT_LT(times_out([&] { return kro_recv(rep, buf, sizeof buf, 0); }), milliseconds(1000));
    ASSERT_EQ(set(rep, KRO_OPTION_RECEIVE_TIMEOUT, 60), 0);
    milliseconds took = times_out([&] { return kro_recv(rep, buf, sizeof buf, 0); });
    // The lower bound is the time-out itself, the upper one only shows that the wait ends.
    EXPECT_GE(took, milliseconds(60));
    EXPECT_LT(took, milliseconds(5000));
    // The request socket waits for its reply the same way.
    ASSERT_EQ(kro_send(req, "q", 1, 0), 1);
    ASSERT_EQ(set(req, KRO_OPTION_RECEIVE_TIMEOUT, 30), 0);
    EXPECT_GE(times_out([&] { return kro_recv(req, buf, sizeof buf, 0); }), milliseconds(30));
    // After a time-out the exchange goes on where it was.
    ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 1);
    ASSERT_EQ(kro_send(rep, "a", 1, 0), 1);
    // Both receives and the reply succeed with the short time-outs still set, so the timed-out
    // receive on req did not cancel its request.
    EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), 1);
}

// A request socket alone in its context waits for its reply in a plain
// read; the receive time-out bounds that read as well.
TEST(OptionsAlone, ReceiveTimeOutBoundsARequestSocketWaitingAlone) {
    TempDir dir;
    // The server gets its own context, since a reply socket in the client's would mean that req no
    // longer waits alone.
    void* server_ctx = kro_ctx_new();
    void* rep = kro_socket(server_ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, dir.endpoint().c_str()), 0);
    ASSERT_EQ(kro_send(req, "q", 1, 0), 1);
    char buf[4];
    // The second lap waits for the same unanswered request, so a timed-out receive must leave it
    // pending. Going from 80 down to 20 also shows that a new time-out applies to the next
    // receive.
    for (int timeout : {80, 20}) {
        SCOPED_TRACE(timeout);
        ASSERT_EQ(kro_setsockopt(req, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout), 0);
        milliseconds took = times_out([&] { return kro_recv(req, buf, sizeof buf, 0); });
        EXPECT_GE(took, milliseconds(timeout));
        EXPECT_LT(took, milliseconds(5000));
    }
    // The reply still arrives, with no time-out.
    ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 1);
    ASSERT_EQ(kro_send(rep, "a", 1, 0), 1);
    int forever = -1;
    ASSERT_EQ(kro_setsockopt(req, KRO_OPTION_RECEIVE_TIMEOUT, &forever, sizeof forever), 0);
    EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), 1);
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_ctx_term(server_ctx), 0);
}

TEST_F(Options, RequestWithoutPeerWaitsInItsSendAndIsNotDropped) {
    std::string ep = dir.endpoint();
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);  // nobody has bound it
    // Below the default of 100, so that req soon tries again once the server has bound.
    ASSERT_EQ(set(req, KRO_OPTION_RECONNECT_INTERVAL, 5), 0);
    ASSERT_EQ(set(req, KRO_OPTION_SEND_TIMEOUT, 0), 0);
    EXPECT_LT(times_out([&] { return kro_send(req, "x", 1, 0); }), milliseconds(1000));
    ASSERT_EQ(set(req, KRO_OPTION_SEND_TIMEOUT, 50), 0);
    // The 0 and 50 ms sends both fail, and neither "x" may stay queued; the server's first receive
    // below checks that.
    EXPECT_GE(times_out([&] { return kro_send(req, "x", 1, 0); }), milliseconds(50));

    // With no time-out the send waits until a peer binds: here a server in
    // another context and thread, which answers once.
    ASSERT_EQ(set(req, KRO_OPTION_SEND_TIMEOUT, -1), 0);
    // Takes a copy of the endpoint, so the thread does not depend on this function's string.
    std::thread server([ep] {
        void* c = kro_ctx_new();
        void* s = kro_socket(c, KRO_SOCKET_REPLY);
        EXPECT_EQ(kro_bind(s, ep.c_str()), 0);
        char buf[16];
        // 7 is the length of "waiting". Had either timed-out send left its "x" behind, this first
        // receive would return 1.
        EXPECT_EQ(kro_recv(s, buf, sizeof buf, 0), 7);
        EXPECT_EQ(kro_send(s, buf, 7, 0), 7);
        EXPECT_EQ(kro_close(s), 0);
        EXPECT_EQ(kro_ctx_term(c), 0);
    });
    EXPECT_EQ(kro_send(req, "waiting", 7, 0), 7);
    char buf[16];
    EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), 7);
    EXPECT_EQ(std::string(buf, 7), "waiting");
    // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
    // ends the process.
    server.join();
}

}  // namespace
