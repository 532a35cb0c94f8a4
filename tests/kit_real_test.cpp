// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
/*
 * kit_real_test.cpp - the test kit over real sockets of the library: text
 * frames and frame sequences through a request/reply pair, the expected
 * failure on a pair between which nothing can pass, the zero-linger close on
 * an open socket and during termination, and the sleep.  Each test has its
 * own endpoint in a private directory; checks that must fail run in a child.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "kit_child.hpp"
#include "temp_endpoint.hpp"
#include "testutil.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

/* A reply socket bound to the endpoint and a request socket connected to
 * it, in one context; whatever is still open at the end is closed. */
struct Pair {
    std::string endpoint;
    void* ctx = nullptr;
    void* server = nullptr;
    void* client = nullptr;

    explicit Pair(std::string ep) : endpoint(std::move(ep)) {
        ctx = kro_ctx_new();
        if (!ctx) return;
        server = kro_socket(ctx, KRO_SOCKET_REPLY);
        client = kro_socket(ctx, KRO_SOCKET_REQUEST);
        if (!server || !client || kro_bind(server, endpoint.c_str()) != 0 ||
            kro_connect(client, endpoint.c_str()) != 0) {
            ADD_FAILURE() << "pair not set up: " << kro_errno();
        }
    }
    ~Pair() {
        if (client) {
            EXPECT_EQ(kro_close(client), 0);
        }
        if (server) {
            EXPECT_EQ(kro_close(server), 0);
        }
        if (ctx) {
            EXPECT_EQ(kro_ctx_term(ctx), 0);
        }
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    bool ready() const { return ctx && server && client; }
};

int option(void* socket, int name) {
    int value = -12345;
    size_t size = sizeof value;
    EXPECT_EQ(kro_getsockopt(socket, name, &value, &size), 0);
    return value;
}

/* s_recv's text, freed. */
std::string take(char* text) {
    EXPECT_NE(text, nullptr);
    std::string out = text ? text : "<null>";
    std::free(text);
    return out;
}

TEST(KitOverSockets, BounceOnAPrivateEndpoint) {
    TempDir dir;
    Pair p(dir.endpoint());
    ASSERT_TRUE(p.ready());
    bounce(p.server, p.client);
}

TEST(KitOverSockets, TextFramesComeBackAsTextsOfAtMost255) {
    const std::string b255(255, 'a');
    const std::string b256 = std::string(255, 'b') + "c";
    const std::string b5000(5000, 'd');
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"hello", "hello"},
        {b255, b255},
        {b256, b256.substr(0, 255)},
        {b5000, b5000.substr(0, 255)},
    };
    TempDir dir;
    Pair p(dir.endpoint());
    ASSERT_TRUE(p.ready());
    for (const auto& [sent, received] : cases) {
        SCOPED_TRACE(sent.size());
        EXPECT_EQ(s_send(p.client, sent.c_str()), static_cast<int>(sent.size()));
        EXPECT_EQ(take(s_recv(p.server)), received);
        /* The answer in two frames: the first with more to follow. */
        EXPECT_EQ(s_sendmore(p.server, sent.c_str()), static_cast<int>(sent.size()));
        EXPECT_EQ(s_send(p.server, "end"), 3);
        EXPECT_EQ(take(s_recv(p.client)), received);
        EXPECT_EQ(option(p.client, KRO_OPTION_RECEIVE_MORE), 1);
        EXPECT_EQ(take(s_recv(p.client)), "end");
        EXPECT_EQ(option(p.client, KRO_OPTION_RECEIVE_MORE), 0);
    }
}

TEST(KitOverSockets, AFrameHoldingAZeroByteComesBackAsTheTextBeforeIt) {
    TempDir dir;
    Pair p(dir.endpoint());
    ASSERT_TRUE(p.ready());
    ASSERT_EQ(kro_send(p.client, "ab\0cd", 5, 0), 5);
    EXPECT_EQ(take(s_recv(p.server)), "ab");
    /* A text sent with its zero by s_send_seq reads back as the text. */
    s_send_seq(p.server, "xyz", SEQ_END);
    EXPECT_EQ(take(s_recv(p.client)), "xyz");
}

TEST(KitOverSockets, FailedReceiveGivesNull) {
    TempDir dir;
    Pair p(dir.endpoint());
    ASSERT_TRUE(p.ready());
    int timeout = 20;
    ASSERT_EQ(kro_setsockopt(p.server, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout), 0);
    EXPECT_EQ(s_recv(p.server), nullptr);
    EXPECT_EQ(kro_errno(), EAGAIN);
}

struct SeqCase {
    const char* name;
    void (*send)(void*);
    void (*recv)(void*);
};

/* The same list for both ends. */
#define SEQ_CASE(name, ...)                                         \
    SeqCase {                                                       \
        name, [](void* s) { s_send_seq(s, __VA_ARGS__, SEQ_END); }, \
            [](void* s) { s_recv_seq(s, __VA_ARGS__, SEQ_END); }    \
    }

const SeqCase kSequences[] = {
    SEQ_CASE("one null item", nullptr),
    SEQ_CASE("the empty text", ""),
    SEQ_CASE("one text", "single"),
    SEQ_CASE("texts, null and the empty text", "a", nullptr, "", "xyz"),
    SEQ_CASE("null items around a text", nullptr, "mid", nullptr),
};

TEST(KitOverSockets, SequencesGoThroughAsSent) {
    TempDir dir;
    Pair p(dir.endpoint());
    ASSERT_TRUE(p.ready());
    for (const SeqCase& c : kSequences) {
        SCOPED_TRACE(c.name);
        c.send(p.client);
        c.recv(p.server);
        c.send(p.server);
        c.recv(p.client);
    }
}

/* A message the client sends, and a list the server checks it against,
 * which fails; everything runs in a child with its own pair. */
struct SeqMismatch {
    const char* name;
    void (*send)(void*);
    void (*recv)(void*);
    const char* expr;
};

TEST(KitOverSockets, SequenceMismatchesFailTheirCheck) {
    const SeqMismatch cases[] = {
        {"list one item short", [](void* s) { s_send_seq(s, "a", "b", SEQ_END); },
         [](void* s) { s_recv_seq(s, "a", SEQ_END); }, "!more == end"},
        {"list one item long", [](void* s) { s_send_seq(s, "a", "b", SEQ_END); },
         [](void* s) { s_recv_seq(s, "a", "b", "c", SEQ_END); }, "!more == end"},
        {"a list of one against two frames",
         [](void* s) { s_send_seq(s, nullptr, nullptr, SEQ_END); },
         [](void* s) { s_recv_seq(s, nullptr, SEQ_END); }, "!more == end"},
        {"the empty text for a null item", [](void* s) { s_send_seq(s, "", SEQ_END); },
         [](void* s) { s_recv_seq(s, nullptr, SEQ_END); }, "kro_msg_size (&msg) == 0"},
        {"a text sent without its zero", [](void* s) { s_send(s, "abc"); },
         [](void* s) { s_recv_seq(s, "abc", SEQ_END); },
         "strcmp (data, (const char *)kro_msg_data (&msg)) == 0"},
        {"an empty frame for the empty text", [](void* s) { s_send_seq(s, nullptr, SEQ_END); },
         [](void* s) { s_recv_seq(s, "", SEQ_END); },
         "strcmp (data, (const char *)kro_msg_data (&msg)) == 0"},
    };
    for (const SeqMismatch& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir; /* made here: the child leaves its socket file behind */
        ChildOutcome child = run_forked([&](int) {
            Pair p(dir.endpoint());
            if (!p.ready()) std::_Exit(3);
            c.send(p.client);
            c.recv(p.server);
        });
        EXPECT_TRUE(aborted_at(child, c.expr, "testutil.hpp", "void s_recv_seq(void*, ...)"));
    }
}

TEST(KitOverSockets, ExpectBounceFailOnAClientWithNoPeer) {
    /* The client is connected to an endpoint that nobody binds: its first
     * send waits the send time-out for a peer and fails with EAGAIN, which
     * is the failure expected. */
    TempDir dir;
    Pair p(dir.endpoint());
    ASSERT_TRUE(p.ready());
    void* lonely = kro_socket(p.ctx, KRO_SOCKET_REQUEST);
    ASSERT_NE(lonely, nullptr);
    ASSERT_EQ(kro_connect(lonely, dir.endpoint("nobody").c_str()), 0);

    Clock::time_point start = Clock::now();
    expect_bounce_fail(p.server, lonely);
    EXPECT_GE(elapsed_ms(start), 100);
    EXPECT_LT(elapsed_ms(start), 10000);

    for (void* s : {p.server, lonely}) {
        EXPECT_EQ(option(s, KRO_OPTION_SEND_TIMEOUT), 150);
        EXPECT_EQ(option(s, KRO_OPTION_RECEIVE_TIMEOUT), 150);
    }
    EXPECT_EQ(kro_close(lonely), 0);
}

TEST(KitOverSockets, CloseZeroLingerClosesAnOpenSocket) {
    TempDir dir;
    Pair p(dir.endpoint());
    ASSERT_TRUE(p.ready());
    close_zero_linger(p.server);
    p.server = nullptr;
    /* The endpoint is free again once its socket has closed. */
    void* again = kro_socket(p.ctx, KRO_SOCKET_REPLY);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(kro_bind(again, p.endpoint.c_str()), 0);
    close_zero_linger(again);
}

TEST(KitOverSockets, CloseZeroLingerWhileTheContextIsTerminated) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    ASSERT_NE(ctx, nullptr);
    void* socket = kro_socket(ctx, KRO_SOCKET_REPLY);
    ASSERT_NE(socket, nullptr);
    ASSERT_EQ(kro_bind(socket, dir.endpoint().c_str()), 0);

    int term_rc = -2;
    std::thread terminator([&] { term_rc = kro_ctx_term(ctx); });

    /* Wait, without sleeping, until the termination shows on the socket. */
    int linger = 0;
    bool terminated = false;
    Clock::time_point start = Clock::now();
    while (!terminated && elapsed_ms(start) < 10000) {
        int rc = kro_setsockopt(socket, KRO_OPTION_LINGER, &linger, sizeof linger);
        terminated = rc == -1 && errno == KRO_ETERM;
        if (!terminated) {
            ASSERT_EQ(rc, 0);
            sched_yield();
        }
    }
    EXPECT_TRUE(terminated);

    close_zero_linger(socket); /* the linger setting fails; the close not */
    terminator.join();
    EXPECT_EQ(term_rc, 0);
}

TEST(KitOverSockets, MSleepSleepsAtLeastThatLong) {
    Clock::time_point start = Clock::now();
    msleep(0);
    EXPECT_LT(elapsed_ms(start), 1000);

    start = Clock::now();
    msleep(50);
    long ms = elapsed_ms(start);
    EXPECT_GE(ms, 50);
    EXPECT_LT(ms, 5000);
}

}  // namespace
