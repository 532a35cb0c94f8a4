// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// inproc_observe_test.cpp - waiting on inproc:// sockets and watching them:
// kro_poll over several sockets and a descriptor, KRO_OPTION_FD in a poll
// of one's own with KRO_OPTION_EVENTS, requests carrying their deadlines
// (the time left told to the server, a request out of time dropped), and
// the counters of kro_stat and the events of kro_monitor over a
// connection's life.  Each suite runs on ipc too (inproc_support.hpp).
#include <gtest/gtest.h>
#include <kro.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "inproc_support.hpp"

namespace {

using namespace inproc_test;

using Clock = std::chrono::steady_clock;

int events_of(void* s) { return get_int(s, KRO_OPTION_EVENTS); }

// ---- waiting ----------------------------------------------------------------

class InprocWaits : public Transport {};
KRO_INPROC_SUITE(InprocWaits);

// Two servers and a pipe in one kro_poll: only the item with something to
// read is reported; a request socket is writable until it sent, readable
// once its reply came.
TEST_P(InprocWaits, PollReportsOnlyTheItemsThatAreReady) {
    const std::string ep_a = endpoints_.next("a"), ep_b = endpoints_.next("b");
    Context server_ctx, client_ctx;
    void* a = server_ctx.socket(KRO_SOCKET_REPLY);
    void* b = server_ctx.socket(KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(a, ep_a.c_str()), 0);
    ASSERT_EQ(kro_bind(b, ep_b.c_str()), 0);
    void* req = client_ctx.socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, ep_b.c_str()), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    kro_pollitem_t items[] = {
        {a, -1, KRO_POLLIN, 0}, {b, -1, KRO_POLLIN, 0}, {nullptr, pipe_fds[0], KRO_POLLIN, 0}};
    EXPECT_EQ(kro_poll(items, 3, 20), 0) << "nothing has come yet";
    kro_pollitem_t out{req, -1, KRO_POLLIN | KRO_POLLOUT, 0};
    ASSERT_EQ(kro_poll(&out, 1, 0), 1);
    EXPECT_EQ(out.revents, KRO_POLLOUT);
    ASSERT_EQ(kro_send(req, "to b", 4, 0), 4);
    EXPECT_EQ(kro_poll(&out, 1, 0), 0) << "a request socket is out of turn until its reply";
    ASSERT_EQ(kro_poll(items, 3, bound_ms), 1);
    EXPECT_EQ(items[0].revents, 0);
    EXPECT_EQ(items[1].revents, KRO_POLLIN);
    EXPECT_EQ(items[2].revents, 0);
    char buf[8];
    ASSERT_EQ(kro_recv(b, buf, sizeof buf, 0), 4);
    ASSERT_EQ(kro_send(b, "re", 2, 0), 2);
    ASSERT_EQ(kro_poll(&out, 1, bound_ms), 1);
    EXPECT_EQ(out.revents, KRO_POLLIN);
    ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), 2);
    // The descriptor is reported as well.
    ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
    ASSERT_EQ(kro_poll(items, 3, bound_ms), 1);
    EXPECT_EQ(items[2].revents, KRO_POLLIN);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// KRO_OPTION_FD wakes a poll(2) of one's own when a request arrives from
// a thread of another context; KRO_OPTION_EVENTS then says KRO_POLLIN.
TEST_P(InprocWaits, TheDescriptorWakesAPollOfOnesOwn) {
    const std::string ep = endpoints_.next("fd");
    Context server_ctx, client_ctx;
    void* rep = server_ctx.socket(KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
    int fd = -1;
    size_t size = sizeof fd;
    ASSERT_EQ(kro_getsockopt(rep, KRO_OPTION_FD, &fd, &size), 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(events_of(rep) & KRO_POLLIN, 0);
    void* req = client_ctx.socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    std::string reply;
    std::thread client([&] { reply = ask(req, "wake"); });
    // Readable may come before the request does (the descriptor says "look
    // again"); each time, the events say whether it is there.
    const auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
    int events = 0;
    while (!((events = events_of(rep)) & KRO_POLLIN) && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, bound_ms);
    }
    ASSERT_TRUE(events & KRO_POLLIN) << "no request within the bound";
    char buf[8];
    ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 4);
    ASSERT_EQ(kro_send(rep, buf, 4, 0), 4);
    client.join();
    EXPECT_EQ(reply, "wake");
}

// ---- deadlines --------------------------------------------------------------

class InprocDeadlines : public Transport {};
KRO_INPROC_SUITE(InprocDeadlines);

// A request carries the time its client waits: the server is told what is
// left of it.
TEST_P(InprocDeadlines, ARequestCarriesTheTimeItsClientWaits) {
    const std::string ep = endpoints_.next("deadline");
    Context server_ctx, client_ctx;
    void* rep = server_ctx.socket(KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
    void* req = client_ctx.socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 3000);
    std::string reply;
    std::thread client([&] { reply = ask(req, "timed"); });
    char buf[8];
    ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 5);
    const int left = get_int(rep, KRO_OPTION_REQUEST_TIME_LEFT);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 3000);
    ASSERT_EQ(kro_send(rep, "ok", 2, 0), 2);
    client.join();
    EXPECT_EQ(reply, "ok");
}

// A request whose client gave up before the server took it is never
// handed over, and is counted as dropped: one whose time ran out while it
// waited at the server (both ends in one context, so that the client's
// wait moves the server's connection too), and one its client abandoned
// for a new request (the ends in two contexts).
TEST_P(InprocDeadlines, ARequestGivenUpBeforeTheServerTookItIsDropped) {
    for (bool two_contexts : {false, true}) {
        SCOPED_TRACE(two_contexts ? "abandoned, two contexts" : "out of time, one context");
        const std::string ep = endpoints_.next("drop");
        Context server_ctx, client_ctx;
        void* rep = server_ctx.socket(KRO_SOCKET_REPLY);
        ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
        void* req = (two_contexts ? client_ctx : server_ctx).socket(KRO_SOCKET_REQUEST);
        ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
        set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 50);
        EXPECT_EQ(ask(req, "too late"), error_text(EAGAIN));
        if (two_contexts) {
            ASSERT_EQ(kro_send(req, "next", 4, 0), 4);
        }
        set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 300);
        char buf[16];
        const int n = kro_recv(rep, buf, sizeof buf, 0);
        if (two_contexts) {
            EXPECT_EQ(n, 4) << "the request after the one abandoned did not come";
            EXPECT_EQ(std::string(buf, n == 4 ? 4 : 0), "next");
        } else {
            EXPECT_EQ(n, -1) << "a request out of time was handed over";
            EXPECT_EQ(kro_errno(), EAGAIN);
        }
        uint64_t dropped = 0, timed_out = 0;
        ASSERT_EQ(kro_stat(rep, "requests_dropped", &dropped), 0);
        ASSERT_EQ(kro_stat(req, "requests_timed_out", &timed_out), 0);
        EXPECT_EQ(dropped, 1u);
        EXPECT_EQ(timed_out, 1u);
    }
}

// ---- counters and events ----------------------------------------------------

class InprocWatch : public Transport {};
KRO_INPROC_SUITE(InprocWatch);

std::map<std::string, uint64_t> stats(void* s, std::initializer_list<const char*> names) {
    std::map<std::string, uint64_t> out;
    for (const char* name : names) {
        uint64_t v = ~uint64_t{0};
        EXPECT_EQ(kro_stat(s, name, &v), 0) << name;
        out[name] = v;
    }
    return out;
}

// The counters of both ends after ten round trips, and after the client
// went: each counts exactly.
TEST_P(InprocWatch, CountersCountAConnectionsRequestsAndItsEnd) {
    constexpr uint64_t rounds = 10;
    const std::string request(100, 'r');
    const std::string ep = endpoints_.next("stats");
    Context server_ctx, client_ctx;
    void* rep = server_ctx.socket(KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
    void* req = client_ctx.socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    std::thread server([&] {
        char buf[128];
        for (uint64_t i = 0; i < rounds; ++i) {
            int n = kro_recv(rep, buf, sizeof buf, 0);
            if (n < 0 || kro_send(rep, buf, static_cast<size_t>(n), 0) != n) {
                ADD_FAILURE() << "server: " << kro_strerror(kro_errno());
                return;
            }
        }
    });
    for (uint64_t i = 0; i < rounds; ++i) EXPECT_EQ(ask(req, request), request);
    server.join();
    const auto client = stats(req, {"requests_sent", "replies_received", "connections", "connects",
                                    "messages_sent", "messages_received", "bytes_sent"});
    EXPECT_EQ(client.at("requests_sent"), rounds);
    EXPECT_EQ(client.at("replies_received"), rounds);
    EXPECT_EQ(client.at("connections"), 1u);
    EXPECT_EQ(client.at("connects"), 1u);
    EXPECT_EQ(client.at("messages_sent"), rounds);
    EXPECT_EQ(client.at("messages_received"), rounds);
    EXPECT_GE(client.at("bytes_sent"), rounds * request.size());
    const auto served = stats(rep, {"requests_received", "replies_sent", "connections", "accepts",
                                    "messages_received", "bytes_received", "protocol_errors"});
    EXPECT_EQ(served.at("requests_received"), rounds);
    EXPECT_EQ(served.at("replies_sent"), rounds);
    EXPECT_EQ(served.at("connections"), 1u);
    EXPECT_EQ(served.at("accepts"), 1u);
    EXPECT_EQ(served.at("messages_received"), rounds);
    EXPECT_GE(served.at("bytes_received"), rounds * request.size());
    EXPECT_EQ(served.at("protocol_errors"), 0u);
    // The client goes: the server's gauge falls once its context has moved
    // on, and the loss is counted.
    ASSERT_EQ(client_ctx.close(req), 0);
    const auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
    uint64_t connections = 1;
    while (Clock::now() < deadline) {
        ASSERT_EQ(kro_stat(rep, "connections", &connections), 0);
        if (connections == 0) break;
        kro_pollitem_t item{rep, -1, KRO_POLLIN, 0};
        kro_poll(&item, 1, 10);
    }
    EXPECT_EQ(connections, 0u);
    uint64_t disconnects = 0;
    ASSERT_EQ(kro_stat(rep, "disconnects", &disconnects), 0);
    EXPECT_EQ(disconnects, 1u);
}

// The monitor's next event, or "(error: ...)".
std::string next_event(void* monitor) {
    char buf[512];
    int n = kro_recv(monitor, buf, sizeof buf, 0);
    if (n < 0) return std::string("(error: ") + kro_strerror(kro_errno()) + ")";
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : 0);
}

// A connection's life as both ends' monitors tell it.
TEST_P(InprocWatch, MonitorsTellAConnectionsLifeAtBothEnds) {
    const std::string ep = endpoints_.next("events");
    Context server_ctx, client_ctx;
    void* rep = server_ctx.socket(KRO_SOCKET_REPLY);
    void* server_events = kro_monitor(rep);
    ASSERT_NE(server_events, nullptr);
    set_int(server_events, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
    EXPECT_EQ(next_event(server_events), "listening " + ep);
    void* req = client_ctx.socket(KRO_SOCKET_REQUEST);
    void* client_events = kro_monitor(req);
    ASSERT_NE(client_events, nullptr);
    set_int(client_events, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    std::string reply;
    std::thread client([&] { reply = ask(req, "q"); });
    char buf[8];
    ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 1);
    ASSERT_EQ(kro_send(rep, "a", 1, 0), 1);
    client.join();
    EXPECT_EQ(reply, "a");
    EXPECT_EQ(next_event(server_events), "accepted " + ep);
    EXPECT_EQ(next_event(client_events), "connected " + ep);
    ASSERT_EQ(server_ctx.close(rep), 0);
    // The server's monitor ends with its socket; the client is told its
    // server went (its context moves on while the monitor waits).
    EXPECT_EQ(next_event(server_events), "closed");
    const std::string lost = next_event(client_events);
    EXPECT_EQ(lost.rfind("disconnected " + ep + ": ", 0), 0u) << lost;
    kro_close(server_events);
    kro_close(client_events);
}

}  // namespace
