// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of where a request socket sends its requests: to the connection
// with the fewest in flight, ties in turn; a resend to a connection the
// request has not been sent on while there is one; nothing new to a
// connection being drained, which goes once nothing is in flight on it.
// Raw servers (the test plays them byte by byte) show each choice; reply
// sockets in this process, and stress_peer processes, show what the choices
// add up to under load: a slow server holds few requests, a stopped one
// keeps only what it had.
#include <gtest/gtest.h>
#include <kro.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/socket.hpp"
#include "event/wakeup.hpp"
#include "patterns/req.hpp"
#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

using stress::Frames;
using stress::RawListener;
using stress::RawPeer;

constexpr int bound_ms = 10000;  // against hangs only

void set_int(void* s, int option, int value) {
    ASSERT_EQ(kro_setsockopt(s, option, &value, sizeof value), 0) << kro_errno();
}

// Receives a reply of one frame on `channel`: its text, or "error N".
std::string reply_on(void* channel) {
    Frames frames;
    int err = stress::recv_frames(channel, frames);
    if (err != 0) return "error " + std::to_string(err);
    return frames.size() == 1 ? frames[0] : "(" + std::to_string(frames.size()) + " frames)";
}

// What a test reaches inside the library: the request socket's connection
// made for `endpoint`, handed to `act` under the context's lock.  False
// when the socket has no such connection.
template <typename Act>
bool with_connection(void* req, const std::string& endpoint, Act&& act) {
    auto* socket = static_cast<kro::Socket*>(req);
    std::shared_ptr<kro::Pipe> pipe;
    {
        kro::Lock lock(socket->context().mutex());
        for (const auto& p : socket->pipes())
            if (p->connector != nullptr && p->connector->text == endpoint) pipe = p;
        if (pipe) act(*static_cast<kro::ReqSocket*>(socket), pipe);
    }
    kro::event::flush_wakeups();
    return pipe != nullptr;
}

// Drains that connection, as the library does when its server says it is
// closing or its address leaves the name it came from.
void drain(void* req, const std::string& endpoint) {
    EXPECT_TRUE(with_connection(req, endpoint,
                                [](kro::ReqSocket& socket, auto& pipe) { socket.drain(pipe); }))
        << "no connection to " << endpoint;
}

// Requests in flight on that connection (0 when there is none).
size_t in_flight(void* req, const std::string& endpoint) {
    size_t n = 0;
    with_connection(req, endpoint,
                    [&](kro::ReqSocket& socket, auto& pipe) { n = socket.in_flight(*pipe); });
    return n;
}

// ---- raw servers: each choice ----------------------------------------------

// A request socket connected to raw servers the test plays.
class RawFleet : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = kro_ctx_new();
        ASSERT_NE(ctx, nullptr);
        req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        ASSERT_NE(req, nullptr);
        set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
        set_int(req, KRO_OPTION_SEND_TIMEOUT, bound_ms);
        set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 10);
    }
    void TearDown() override {
        for (void* c : opened) EXPECT_EQ(kro_close(c), 0);
        EXPECT_EQ(kro_close(req), 0);
        EXPECT_EQ(kro_ctx_term(ctx), 0);
    }
    // Starts `n` raw servers, connects the request socket to each and
    // accepts its connection.
    void start(int n) {
        for (int i = 0; i < n; ++i) {
            listeners.push_back(std::make_unique<RawListener>(dir.file("s" + std::to_string(i))));
            ASSERT_GE(listeners.back()->fd(), 0);
            ASSERT_EQ(kro_connect(req, endpoint(i).c_str()), 0);
            peers.push_back(accept(i));
        }
    }
    std::string endpoint(int server) const {
        return "ipc://" + dir.file("s" + std::to_string(server));
    }
    // The next connection to server `server`, greeted both ways.
    RawPeer accept(int server) {
        RawPeer peer = listeners[static_cast<size_t>(server)]->accept(bound_ms);
        EXPECT_GE(peer.fd(), 0);
        EXPECT_TRUE(peer.send(stress::greeting(stress::reply_type)));
        EXPECT_EQ(peer.read_exactly(8, bound_ms), stress::greeting(stress::request_type));
        return peer;
    }
    // The server the next request arrives at (-1: none came), which must
    // be `text`; its id in `id`.
    int arrival(const std::string& text, uint32_t& id) {
        for (;;) {
            std::vector<pollfd> fds;
            for (const RawPeer& p : peers) fds.push_back({p.fd(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), bound_ms) <= 0) return -1;
            bool cancels_only = false;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                // A cancel of a request that moved on to another server
                // (flags 0x04, kind 8, its id) is no arrival.
                char head[2];
                if (::recv(fds[i].fd, head, 2, MSG_PEEK | MSG_DONTWAIT) == 2 && head[0] == 4 &&
                    head[1] == 8) {
                    if (peers[i].read_exactly(6, bound_ms).size() != 6) return -1;
                    cancels_only = true;
                    break;
                }
                Frames frames;
                if (!peers[i].read_message(frames, id, bound_ms)) return -1;
                EXPECT_EQ(frames, Frames{text}) << "at server " << i;
                return static_cast<int>(i);
            }
            if (!cancels_only) return -1;
        }
    }
    int arrival(const std::string& text) {
        uint32_t id = 0;
        return arrival(text, id);
    }
    // A request channel with `text` sent on it; the server it went to in
    // `server`, its id in `id`.
    void* ask(const std::string& text, int& server, uint32_t& id) {
        void* c = kro_channel(req);
        EXPECT_NE(c, nullptr);
        opened.push_back(c);
        EXPECT_EQ(stress::send_frames(c, {text}), 0);
        server = arrival(text, id);
        return c;
    }
    bool answer(int server, uint32_t id, const std::string& text) {
        return peers[static_cast<size_t>(server)].send(stress::encode({text}, id));
    }

    TempDir dir;
    std::vector<std::unique_ptr<RawListener>> listeners;
    std::vector<RawPeer> peers;
    void* ctx = nullptr;
    void* req = nullptr;
    std::vector<void*> opened;
};

// A new request goes to the connection with the fewest requests in flight;
// among those with as many, to the one that took a request longest ago.
TEST_F(RawFleet, ANewRequestGoesToTheConnectionWithTheFewestInFlight) {
    start(3);
    int at[6];
    uint32_t id[6];
    void* c[6];
    for (int r = 0; r < 3; ++r) c[r] = ask("r" + std::to_string(r), at[r], id[r]);
    EXPECT_NE(at[0], at[1]);
    EXPECT_NE(at[1], at[2]);
    EXPECT_NE(at[0], at[2]);
    // The second server's request answered: it has none left, the others
    // one each.
    ASSERT_TRUE(answer(at[1], id[1], "a1"));
    EXPECT_EQ(reply_on(c[1]), "a1");
    c[3] = ask("r3", at[3], id[3]);
    EXPECT_EQ(at[3], at[1]);
    // One each: the one that took its request longest ago.
    c[4] = ask("r4", at[4], id[4]);
    EXPECT_EQ(at[4], at[0]);
    // The first server answers both of its own: none left there.
    ASSERT_TRUE(answer(at[0], id[0], "a0"));
    ASSERT_TRUE(answer(at[4], id[4], "a4"));
    EXPECT_EQ(reply_on(c[0]), "a0");
    EXPECT_EQ(reply_on(c[4]), "a4");
    c[5] = ask("r5", at[5], id[5]);
    EXPECT_EQ(at[5], at[0]);
    for (int r : {2, 3, 5}) {
        ASSERT_TRUE(answer(at[r], id[r], "a" + std::to_string(r)));
        EXPECT_EQ(reply_on(c[r]), "a" + std::to_string(r));
    }
}

// A request sent again goes to a connection it has not been sent on while
// there is one; once every one has had it, to another than the last; with
// a single server, to that one.  The copy that is answered last counts.
class Resends : public RawFleet, public ::testing::WithParamInterface<int> {};

TEST_P(Resends, GoWhereTheRequestHasNotBeenYet) {
    const int servers = GetParam();
    set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, 30);
    start(servers);
    void* c = kro_channel(req);
    ASSERT_NE(c, nullptr);
    opened.push_back(c);
    ASSERT_EQ(stress::send_frames(c, {"again"}), 0);
    // The resends arrive while this thread waits for the reply.
    std::thread play([&] {
        std::vector<int> order;
        uint32_t first_id = 0;
        for (int k = 0; k <= servers; ++k) {
            uint32_t id = 0;
            order.push_back(arrival("again", id));
            ASSERT_GE(order.back(), 0);
            if (k == 0) first_id = id;
            EXPECT_EQ(id, first_id);
        }
        for (int k = 0; k < servers; ++k)
            for (int j = 0; j < k; ++j) EXPECT_NE(order[k], order[j]) << k << " and " << j;
        if (servers > 1) {
            EXPECT_NE(order[servers], order[servers - 1]);
        }
        EXPECT_TRUE(answer(order.back(), first_id, "at last"));
    });
    EXPECT_EQ(reply_on(c), "at last");
    play.join();
}

INSTANTIATE_TEST_SUITE_P(Servers, Resends, ::testing::Values(1, 2, 3));

// A drained connection takes no new request; it goes once its request in
// flight is answered, and its endpoint is connected again, which then
// takes requests as any other.
TEST_F(RawFleet, ADrainedConnectionTakesNothingNewAndGoesOnceAnswered) {
    start(2);
    int at[5];
    uint32_t id[5];
    void* c[5];
    c[0] = ask("r0", at[0], id[0]);
    c[1] = ask("r1", at[1], id[1]);
    ASSERT_NE(at[0], at[1]);
    const int drained = at[0], other = at[1];
    drain(req, endpoint(drained));
    EXPECT_EQ(in_flight(req, endpoint(drained)), 1U);
    for (int r : {2, 3}) {
        c[r] = ask("r" + std::to_string(r), at[r], id[r]);
        EXPECT_EQ(at[r], other);
    }
    // Still connected: its answer is delivered; then it goes.
    ASSERT_TRUE(answer(drained, id[0], "a0"));
    EXPECT_EQ(reply_on(c[0]), "a0");
    EXPECT_TRUE(peers[static_cast<size_t>(drained)].closed_within(bound_ms));
    // Reconnected while this thread waits for a reply from the other.
    std::thread play([&] {
        peers[static_cast<size_t>(drained)] = accept(drained);
        EXPECT_TRUE(answer(other, id[1], "a1"));
    });
    EXPECT_EQ(reply_on(c[1]), "a1");
    play.join();
    // The new connection has none in flight, the other two.
    c[4] = ask("r4", at[4], id[4]);
    EXPECT_EQ(at[4], drained);
    for (int r : {2, 3, 4}) {
        ASSERT_TRUE(answer(at[r], id[r], "a" + std::to_string(r)));
        EXPECT_EQ(reply_on(c[r]), "a" + std::to_string(r));
    }
}

TEST_F(RawFleet, ADrainedConnectionWithNothingInFlightGoesAtOnce) {
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 60000);  // not connected again meanwhile
    start(2);
    drain(req, endpoint(0));
    EXPECT_TRUE(peers[0].closed_within(bound_ms));
    peers[0].close();  // out of arrival's sight
    int at = -1;
    uint32_t id = 0;
    void* c = ask("r", at, id);
    EXPECT_EQ(at, 1);
    ASSERT_TRUE(answer(at, id, "a"));
    EXPECT_EQ(reply_on(c), "a");
}

// Resends avoid a drained connection, even when the request has been sent
// everywhere else: its requests answered elsewhere, it goes, having been
// sent nothing more.
TEST_F(RawFleet, ResendsAvoidADrainedConnection) {
    set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, 30);
    start(2);
    int at[2];
    uint32_t id[2];
    void* c[2];
    c[0] = ask("r0", at[0], id[0]);
    c[1] = ask("r1", at[1], id[1]);
    ASSERT_NE(at[0], at[1]);
    const int drained = at[1], other = at[0];
    drain(req, endpoint(drained));
    std::thread play([&] {
        // r1 is sent again to the other server; so is r0, as no other
        // connection takes it.  Either may come first.
        std::vector<std::string> seen;
        while (seen.size() < 2) {
            Frames frames;
            uint32_t got = 0;
            ASSERT_TRUE(peers[static_cast<size_t>(other)].read_message(frames, got, bound_ms));
            ASSERT_EQ(frames.size(), 1U);
            std::string text = frames[0];
            if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
            seen.push_back(text);
            EXPECT_EQ(got, text == "r0" ? id[0] : id[1]);
            EXPECT_TRUE(answer(other, got, "a" + text.substr(1)));
        }
    });
    EXPECT_EQ(reply_on(c[0]), "a0");
    EXPECT_EQ(reply_on(c[1]), "a1");
    play.join();
    // The drained server was sent nothing more than the cancel of r1,
    // which went elsewhere.
    std::string after;
    EXPECT_TRUE(peers[static_cast<size_t>(drained)].closed_within(bound_ms, &after));
    std::string cancel{'\x04', '\x08'};
    for (int i = 0; i < 4; ++i) cancel += static_cast<char>(id[1] >> (8 * i));
    EXPECT_EQ(after, cancel) << "the drained server was sent more";
}

// A request on a drained connection that is lost is handled as on any
// other: it fails with ECONNRESET, or with resends on goes to another
// server.
class DrainedAndLost : public RawFleet, public ::testing::WithParamInterface<bool> {};

TEST_P(DrainedAndLost, AsOnAnyConnection) {
    const bool resends = GetParam();
    if (resends) set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, 60000);  // only the loss
    start(2);
    int at = -1;
    uint32_t id = 0;
    void* c = ask("r", at, id);
    ASSERT_GE(at, 0);
    drain(req, endpoint(at));
    peers[static_cast<size_t>(at)].close();
    if (!resends) {
        EXPECT_EQ(reply_on(c), "error " + std::to_string(ECONNRESET));
        return;
    }
    const int other = 1 - at;
    std::thread play([&] {
        uint32_t again = 0;
        EXPECT_EQ(arrival("r", again), other);
        EXPECT_EQ(again, id);
        EXPECT_TRUE(answer(other, again, "elsewhere"));
    });
    EXPECT_EQ(reply_on(c), "elsewhere");
    play.join();
}

INSTANTIATE_TEST_SUITE_P(Resends, DrainedAndLost, ::testing::Bool());

// ---- servers under load ----------------------------------------------------

// Reply sockets, each in a context of its own (so that none waits for
// another's lock) and served by a thread that takes `work` per request
// before it echoes; they count what they served.
class Servers {
public:
    Servers(const TempDir& dir, const std::vector<std::chrono::microseconds>& work)
        : served_(work.size()) {
        for (size_t s = 0; s < work.size(); ++s) {
            void* ctx = kro_ctx_new();
            void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
            endpoints_.push_back(dir.endpoint("load" + std::to_string(s)));
            EXPECT_EQ(kro_bind(rep, endpoints_.back().c_str()), 0);
            set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 20);
            contexts_.push_back(ctx);
            reps_.push_back(rep);
            threads_.emplace_back([this, rep, s, w = work[s]] {
                while (!stop_) {
                    Frames request;
                    int err = stress::recv_frames(rep, request);
                    if (err == EAGAIN) continue;
                    ASSERT_EQ(err, 0);
                    if (w.count() > 0) std::this_thread::sleep_for(w);  // its work
                    ++served_[s];
                    ASSERT_EQ(stress::send_frames(rep, request), 0);
                }
            });
        }
    }
    ~Servers() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        for (size_t s = 0; s < reps_.size(); ++s) {
            EXPECT_EQ(kro_close(reps_[s]), 0);
            EXPECT_EQ(kro_ctx_term(contexts_[s]), 0);
        }
    }
    Servers(const Servers&) = delete;
    Servers& operator=(const Servers&) = delete;

    const std::vector<std::string>& endpoints() const { return endpoints_; }
    int served(size_t s) const { return served_[s]; }

private:
    std::vector<void*> contexts_;
    std::vector<void*> reps_;
    std::vector<std::string> endpoints_;
    std::vector<std::atomic<int>> served_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// Keeps `channels` requests in flight on `req` until `total` replies have
// come, each checked against its request; calls `between()` after each
// round of replies.  Counts in `slow` the round trips that took
// `slow_after` or longer.
template <typename Between>
void keep_in_flight(void* req, int channels, int total, Between&& between, int* slow = nullptr,
                    std::chrono::milliseconds slow_after = std::chrono::milliseconds(0)) {
    std::vector<void*> c;
    std::vector<int> sent(static_cast<size_t>(channels), 0);
    std::vector<Clock::time_point> since(static_cast<size_t>(channels), Clock::now());
    std::vector<kro_pollitem_t> items;
    for (int i = 0; i < channels; ++i) {
        c.push_back(kro_channel(req));
        ASSERT_NE(c.back(), nullptr);
        items.push_back({c.back(), -1, KRO_POLLIN, 0});
    }
    auto text = [&](int i) { return std::to_string(i) + "." + std::to_string(sent[i]); };
    int asked = 0, answered = 0;
    for (int i = 0; i < channels && asked < total; ++i, ++asked)
        ASSERT_EQ(stress::send_frames(c[i], {text(i)}), 0);
    while (answered < total) {
        ASSERT_GT(kro_poll(items.data(), channels, bound_ms), 0);
        for (int i = 0; i < channels; ++i) {
            if (!(items[i].revents & KRO_POLLIN)) continue;
            ASSERT_EQ(reply_on(c[i]), text(i));
            ++answered;
            if (slow != nullptr && Clock::now() - since[i] >= slow_after) ++*slow;
            if (asked < total) {
                ++sent[i];
                ++asked;
                since[i] = Clock::now();
                ASSERT_EQ(stress::send_frames(c[i], {text(i)}), 0);
            }
        }
        between();
    }
    for (void* channel : c) EXPECT_EQ(kro_close(channel), 0);
}

// Sixteen requests in flight over equal servers, and over two fast ones
// and a slow one: equal servers get about as many; the slow one holds at
// most a third of what is in flight (it is chosen only while it has no
// more than the others), and so serves few.
struct Spread {
    const char* name;
    std::vector<std::chrono::microseconds> work;
};

class Balancing : public ::testing::TestWithParam<Spread> {};

TEST_P(Balancing, RequestsInFlightDecideWhereTheNextOneGoes) {
    const Spread& spread = GetParam();
    const size_t n = spread.work.size();
    constexpr int channels = 16, total = 3000;
    TempDir dir;
    Servers servers(dir, spread.work);
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    set_int(req, KRO_OPTION_SEND_TIMEOUT, bound_ms);
    for (const auto& ep : servers.endpoints()) ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    std::vector<size_t> most(n, 0);  // held at once, by server
    keep_in_flight(req, channels, total, [&] {
        for (size_t s = 0; s < n; ++s)
            most[s] = std::max(most[s], in_flight(req, servers.endpoints()[s]));
    });
    int sum = 0;
    for (size_t s = 0; s < n; ++s) sum += servers.served(s);
    EXPECT_EQ(sum, total);
    for (size_t s = 0; s < n; ++s) {
        SCOPED_TRACE("server " + std::to_string(s));
        if (spread.work[s].count() == 0) {
            EXPECT_GT(servers.served(s), total / static_cast<int>(4 * n));
        } else {
            EXPECT_LE(most[s], static_cast<size_t>(channels) / n + 1);
            EXPECT_LT(servers.served(s), total / 10);
        }
    }
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Balancing,
    ::testing::Values(Spread{"equal", {microseconds(0), microseconds(0), microseconds(0)}},
                      Spread{"one_slow", {microseconds(0), microseconds(0), microseconds(10000)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Channels on several threads, over two fast servers and a slow one whose
// requests are often sent again elsewhere, while one connection is
// drained now and then (and connected again): every reply reaches the
// request it answers, and only that one.
TEST(ThreadedChannels, EveryReplyReachesItsRequestAsRequestsMove) {
    TempDir dir;
    Servers servers(dir, {microseconds(0), microseconds(0), microseconds(5000)});
    constexpr int threads = 4, channels = 4, each = 300;
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    set_int(req, KRO_OPTION_SEND_TIMEOUT, bound_ms);
    set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, 10);
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 10);
    for (const auto& ep : servers.endpoints()) ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    std::atomic<int> drains{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < threads; ++t) {
        askers.emplace_back([&, t] {
            int rounds = 0;
            keep_in_flight(req, channels, each, [&] {
                // The first server's connection, when there is one.
                if (t == 0 && ++rounds % 20 == 0 &&
                    with_connection(req, servers.endpoints()[0],
                                    [](kro::ReqSocket& s, auto& pipe) { s.drain(pipe); }))
                    ++drains;
            });
        });
    }
    for (auto& a : askers) a.join();
    EXPECT_GT(drains, 0);
    int sum = 0;
    for (size_t s = 0; s < 3; ++s) sum += servers.served(s);
    EXPECT_GE(sum, threads * each);  // resends may be answered twice
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

// One of two server processes stops (SIGSTOP): with a resend interval,
// its requests are answered by the other, and it gets nothing new while
// it holds more than the other, so only a few requests ever wait for a
// resend.  Sent to the stopped server in turn, every other request would.
// (How many it holds at once is not bounded here: while a batch sent
// again is not yet answered, it counts on both servers.)
TEST(StoppedServer, GetsNoNewRequestsWhileItHoldsMore) {
    TempDir dir;
    stress::ServerProcess running(STRESS_PEER), stopping(STRESS_PEER);
    ASSERT_EQ(running.start(dir.endpoint("running")), "");
    ASSERT_EQ(stopping.start(dir.endpoint("stopping")), "");
    constexpr int resend_ms = 200, channels = 8, total = 400;
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    set_int(req, KRO_OPTION_SEND_TIMEOUT, bound_ms);
    set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, resend_ms);
    ASSERT_EQ(kro_connect(req, dir.endpoint("running").c_str()), 0);
    ASSERT_EQ(kro_connect(req, dir.endpoint("stopping").c_str()), 0);
    // Both connected and answering before one stops.
    keep_in_flight(req, 2, 20, [] {});
    stress::Stopped stopped(stopping.pid());
    ASSERT_TRUE(stopped.ok());
    int waited = 0;  // for a resend
    keep_in_flight(
        req, channels, total, [] {}, &waited, std::chrono::milliseconds(resend_ms));
    // It holds what it had, about half of what is in flight, and then
    // nothing new until those are answered elsewhere: only the requests of
    // a few such batches wait for their resend.  Sent to it in turn, half
    // of all requests would.
    EXPECT_LT(waited, total / 8);
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

}  // namespace
