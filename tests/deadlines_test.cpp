// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// deadlines_test.cpp - a request's time travels with it: the time left a
// server reads, requests dropped because their time ran out or their
// client cancelled them, a taken request whose client gave up, the order a
// server under load serves in, and clients that lie about deadlines and
// cancels (raw peers, over ipc).  The cases between sockets of the library
// run over ipc and over inproc.
//
// Most cases run every socket in one context on one thread: each waiting
// call moves every socket of the context, so a server's connections read
// requests (and note their arrival) while a client waits for its reply.
#include <gtest/gtest.h>
#include <kro.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

using stress::Frames;
using stress::RawListener;
using stress::RawPeer;

constexpr int bound_ms = 10000;  // against hangs only

void set_int(void* s, int option, int value) {
    ASSERT_EQ(kro_setsockopt(s, option, &value, sizeof value), 0) << kro_strerror(kro_errno());
}

// KRO_OPTION_REQUEST_TIME_LEFT, or -2 with the error in kro_errno().
int time_left(void* s) {
    int v = 0;
    size_t length = sizeof v;
    return kro_getsockopt(s, KRO_OPTION_REQUEST_TIME_LEFT, &v, &length) == 0 ? v : -2;
}

void send_text(void* s, const std::string& text) {
    ASSERT_EQ(kro_send(s, text.data(), text.size(), 0), static_cast<int>(text.size()))
        << kro_strerror(kro_errno());
}

// The next frame, or "" with the error in kro_errno().
std::string recv_text(void* s) {
    char buf[256];
    int n = kro_recv(s, buf, sizeof buf, 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// A reply socket and its clients, all in one context.
class Deadlines : public ::testing::Test {
protected:
    void SetUp() override {
        endpoint = where();
        ctx = kro_ctx_new();
        rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
        set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    }
    void TearDown() override {
        for (void* s : sockets) EXPECT_EQ(kro_close(s), 0);
        kro_close(rep);
        EXPECT_EQ(kro_ctx_term(ctx), 0);
    }
    // A request socket that lingers not, closed at the end.
    void* request_socket() {
        void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        EXPECT_NE(req, nullptr);
        sockets.push_back(req);
        set_int(req, KRO_OPTION_LINGER, 0);
        return req;
    }
    // Closes a socket made here before the end.
    void close(void* s) {
        std::erase(sockets, s);
        EXPECT_EQ(kro_close(s), 0);
    }
    // A request socket connected to the server whose receive gives up
    // after `give_up_ms` (-1: never).
    void* client(int give_up_ms) {
        void* req = request_socket();
        set_int(req, KRO_OPTION_SEND_TIMEOUT, bound_ms);
        set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, give_up_ms);
        EXPECT_EQ(kro_connect(req, endpoint.c_str()), 0);
        return req;
    }
    // Keeps the server's only channel busy: it takes a request and owes
    // its reply, so that what comes next queues up.  Returns the client.
    void* busy_server() {
        void* first = client(bound_ms);
        send_text(first, "first");
        EXPECT_EQ(recv_text(rep), "first");
        return first;
    }
    // Answers the request that keeps the server busy.
    void answer(void* first) {
        send_text(rep, "done");
        EXPECT_EQ(recv_text(first), "done");
    }
    // A receive on `req` that ends with its time-out; meanwhile the
    // context reads what its clients sent.
    static void times_out(void* req) {
        EXPECT_EQ(recv_text(req), "");
        EXPECT_EQ(kro_errno(), EAGAIN);
    }

    // The server's endpoint: over ipc here.
    virtual std::string where() { return dir.endpoint(); }

    TempDir dir;
    std::string endpoint;
    void* ctx = nullptr;
    void* rep = nullptr;
    std::vector<void*> sockets;
};

// The same over each transport whose ends are all sockets of the library:
// ipc, and inproc.  (The cases with raw peers stay on ipc.)
class DeadlinesOn : public Deadlines, public ::testing::WithParamInterface<const char*> {
protected:
    std::string where() override {
        return std::string(GetParam()) == "inproc" ? inproc_endpoint("deadlines") : dir.endpoint();
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, DeadlinesOn, ::testing::Values("ipc", "inproc"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_P(DeadlinesOn, TheServerReadsHowLongItsClientStillWaits) {
    EXPECT_EQ(time_left(rep), -2) << "before any request";
    EXPECT_EQ(kro_errno(), KRO_EFSM);
    void* req = client(-1);
    EXPECT_EQ(time_left(req), -2) << "not an option of request sockets";
    EXPECT_EQ(kro_errno(), EINVAL);
    void* channel = kro_channel(rep);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(time_left(channel), -2);
    EXPECT_EQ(kro_errno(), KRO_EFSM);
    set_int(channel, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);

    struct Case {
        const char* what;
        int give_up_ms;
        bool on_channel;
    };
    for (const Case& t : {Case{"waits for ever", -1, false}, Case{"5 s", 5000, false},
                          Case{"5 s, on a channel", 5000, true}, Case{"1 ms", 1, false}}) {
        SCOPED_TRACE(t.what);
        set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, t.give_up_ms);
        send_text(req, "q");
        void* server = t.on_channel ? channel : rep;
        if (t.give_up_ms == 1) {
            // Its time runs out before the server takes it: never handed over.
            times_out(req);
            set_int(server, KRO_OPTION_RECEIVE_TIMEOUT, 50);
            EXPECT_EQ(recv_text(server), "");
            EXPECT_EQ(kro_errno(), EAGAIN);
            set_int(server, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
            continue;
        }
        ASSERT_EQ(recv_text(server), "q");
        int left = time_left(server);
        if (t.give_up_ms < 0) {
            EXPECT_EQ(left, -1);
        } else {
            EXPECT_LE(left, t.give_up_ms);
            EXPECT_GT(left, t.give_up_ms - bound_ms / 4);
        }
        send_text(server, "a");
        EXPECT_EQ(recv_text(req), "a");
        // Still readable once the reply went, and counting down.
        int after = time_left(server);
        if (left < 0) {
            EXPECT_EQ(after, -1);
        } else {
            EXPECT_LE(after, left);
            EXPECT_GE(after, 0);
        }
    }
    EXPECT_EQ(kro_close(channel), 0);
}

TEST_F(Deadlines, AResentRequestCarriesTheTimeLeftSinceItsFirstSend) {
    // A raw server that never answers: the request socket sends its request
    // again every 100 ms, each copy with less time left.
    RawListener listener(dir.file("raw"));
    void* req = request_socket();
    set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, 100);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
    ASSERT_EQ(kro_connect(req, ("ipc://" + dir.file("raw")).c_str()), 0);
    std::vector<int64_t> carried;
    std::thread server([&] {
        RawPeer peer = listener.accept(bound_ms);
        if (!peer.send(stress::greeting(stress::reply_type)) ||
            peer.read_exactly(8, bound_ms) != stress::greeting(stress::request_type))
            return;
        Frames frames;
        uint32_t id = 0;
        int64_t left = -1;
        for (int copy = 0; copy < 3 && peer.read_message(frames, id, bound_ms, &left); ++copy)
            carried.push_back(left);
        peer.send(stress::encode({"answer"}, id));
        peer.closed_within(bound_ms);
    });
    send_text(req, "again and again");
    EXPECT_EQ(recv_text(req), "answer");
    close(req);
    server.join();
    ASSERT_EQ(carried.size(), 3u);
    EXPECT_EQ(carried[0], 5000);
    for (size_t i = 1; i < carried.size(); ++i) {
        // At least one resend interval less each time (within a millisecond
        // of rounding), counted from the first send.
        EXPECT_LE(carried[i], carried[i - 1] - 99);
        EXPECT_GE(carried[i], 5000 - static_cast<int64_t>(i) * 100 - bound_ms / 4);
    }
}

// A request of several frames, empty ones among them, sent from message
// objects, taken by a server that writes over what it received and never
// answers: sent again to a second server, it arrives there whole and as it
// was sent, with less time left, and the reply to it reaches the client,
// which matches it by the request's id.
TEST_P(DeadlinesOn, AResentRequestArrivesWholeWithItsIdAndLessTimeLeft) {
    const Frames request = {"", "head", "", std::string(5000, 'b'), ""};
    void* second = kro_socket(ctx, KRO_SOCKET_REPLY);
    sockets.push_back(second);
    const std::string second_endpoint = std::string(GetParam()) == "inproc"
                                            ? inproc_endpoint("deadlines-second")
                                            : dir.endpoint("second");
    ASSERT_EQ(kro_bind(second, second_endpoint.c_str()), 0);
    set_int(second, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    void* req = client(5000);
    set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, 100);
    for (size_t i = 0; i < request.size(); ++i) {
        kro_msg_t msg;
        ASSERT_EQ(kro_msg_init_size(&msg, request[i].size()), 0);
        if (!request[i].empty())
            std::memcpy(kro_msg_data(&msg), request[i].data(), request[i].size());
        ASSERT_GE(kro_msg_send(&msg, req, i + 1 < request.size() ? KRO_SEND_MORE : 0), 0)
            << kro_strerror(kro_errno());
        kro_msg_close(&msg);
    }
    // The first server takes it as message objects, and writes over them
    // (as it may): what is sent again is what the client sent.
    Frames got;
    for (int more = 1; more;) {
        kro_msg_t msg;
        kro_msg_init(&msg);
        ASSERT_GE(kro_msg_recv(&msg, rep, 0), 0) << kro_strerror(kro_errno());
        got.emplace_back(static_cast<const char*>(kro_msg_data(&msg)), kro_msg_size(&msg));
        std::memset(kro_msg_data(&msg), 'w', kro_msg_size(&msg));
        kro_msg_close(&msg);
        size_t size = sizeof more;
        ASSERT_EQ(kro_getsockopt(rep, KRO_OPTION_RECEIVE_MORE, &more, &size), 0);
    }
    EXPECT_EQ(got, request);
    const int first_left = time_left(rep);
    EXPECT_LE(first_left, 5000);
    EXPECT_GT(first_left, 0);
    // The first server keeps it unanswered; the resend goes to the second,
    // which the client is connected to only now.
    ASSERT_EQ(kro_connect(req, second_endpoint.c_str()), 0);
    ASSERT_EQ(stress::recv_frames(second, got), 0) << kro_strerror(kro_errno());
    EXPECT_EQ(got, request);
    const int second_left = time_left(second);
    EXPECT_LE(second_left, 5000 - 100);  // at least one resend interval since the first send
    EXPECT_GT(second_left, 0);
    send_text(second, "answer");
    EXPECT_EQ(recv_text(req), "answer");
}

TEST_P(DeadlinesOn, ARequestWhoseTimeRanOutIsNeverHandedOver) {
    void* first = busy_server();
    void* late = client(50);
    send_text(late, "too late");
    times_out(late);  // meanwhile the server read the request: its time has run out since
    void* patient = client(-1);
    send_text(patient, "in time");
    answer(first);
    EXPECT_EQ(recv_text(rep), "in time");
    send_text(rep, "answer");
    EXPECT_EQ(recv_text(patient), "answer");
}

// A client abandons its request while the server's only channel is busy:
// the request is cancelled, and the server, which had not taken it, never
// sees it.
TEST_P(DeadlinesOn, ACancelledRequestIsNeverHandedOver) {
    struct Case {
        const char* what;
        bool on_channel;
        void (*abandon)(void* req, void* channel);
        const char* next;  // what the same client asks next ("" for nothing)
    };
    const Case cases[] = {
        {"the client sends again", false, [](void* req, void*) { send_text(req, "again"); },
         "again"},
        {"its channel closes", true, [](void*, void* channel) { kro_close(channel); }, ""},
        {"its socket closes", false, [](void* req, void*) { kro_close(req); }, ""},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        void* first = busy_server();
        void* req = client(-1);
        void* channel = t.on_channel ? kro_channel(req) : nullptr;
        send_text(t.on_channel ? channel : req, "abandoned");
        t.abandon(req, channel);
        if (t.abandon == cases[2].abandon) std::erase(sockets, req);  // closed
        void* other = client(-1);
        send_text(other, "other");
        answer(first);
        // Without the cancel, the abandoned request would come first: it
        // was there before the others.  Each is answered with itself.
        std::vector<std::string> expected{"other"};
        if (*t.next != '\0') expected.push_back(t.next);
        std::vector<std::string> got;
        for (size_t i = 0; i < expected.size(); ++i) {
            got.push_back(recv_text(rep));
            send_text(rep, got.back());
        }
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(recv_text(other), "other");
        if (*t.next != '\0') {
            EXPECT_EQ(recv_text(req), t.next);
        }
    }
}

TEST_P(DeadlinesOn, ARequestTakenBeforeItsClientGaveUpRunsOnAndItsReplyIsDropped) {
    void* req = client(50);
    send_text(req, "slow");
    ASSERT_EQ(recv_text(rep), "slow");
    times_out(req);  // the client gives up while the server works
    EXPECT_EQ(time_left(rep), 0);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    send_text(req, "next");  // cancels the first, which runs on
    send_text(rep, "late answer");
    EXPECT_EQ(recv_text(rep), "next");
    EXPECT_GT(time_left(rep), 0);
    send_text(rep, "answer");
    EXPECT_EQ(recv_text(req), "answer") << "the late answer is dropped at the client";
}

// While requests queue up, a server does not spend its turn on those that
// have waited through half the time their clients gave them: a fresh
// request that came after them is served first, in time.
TEST_P(DeadlinesOn, UnderLoadAFreshRequestIsServedBeforeStaleOnes) {
    void* first = busy_server();
    std::vector<void*> stale;
    for (int i = 0; i < 6; ++i) {
        stale.push_back(client(400));
        send_text(stale.back(), "stale " + std::to_string(i));
    }
    // Each waited 250 ms of its 400 once this receive gives up.
    set_int(stale[0], KRO_OPTION_RECEIVE_TIMEOUT, 250);
    times_out(stale[0]);
    void* fresh = client(400);
    send_text(fresh, "fresh");
    answer(first);
    EXPECT_EQ(recv_text(rep), "fresh");
    EXPECT_GT(time_left(rep), 200);
    send_text(rep, "answer");
    EXPECT_EQ(recv_text(fresh), "answer") << "an answer in time";
}

// Clients that lie: a raw client cancels ids it never sent (another
// client's among them) and sends deadlines of every size; only its own
// requests are affected, each as its deadline says.
TEST_F(Deadlines, ForgedCancelsAndDeadlinesTouchOnlyTheirOwnRequests) {
    void* honest = client(-1);
    send_text(honest, "honest");  // request id 1 on its own connection
    RawPeer raw(dir.file("ep"));
    ASSERT_GE(raw.fd(), 0);
    ASSERT_TRUE(raw.send(stress::greeting(stress::request_type)));
    auto cancels = [](std::initializer_list<uint32_t> ids) {
        std::string out;
        for (uint32_t id : ids)
            for (int i = -2; i < 4; ++i)
                out += i == -2 ? '\x04' : i == -1 ? '\x08' : static_cast<char>(id >> (8 * i));
        return out;
    };
    struct Case {
        const char* what;
        uint32_t id;
        int64_t time_left;
        bool served;
    };
    const Case cases[] = {
        {"no time left", 3, 0, false},
        {"the longest deadline", 4, 0xffffffff, true},
        {"a second", 5, 1000, true},
        {"cancelled by itself", 6, 1000, false},
        {"cancelled before it came", 7, 1000, true},
    };
    // Cancels first of ids it never sent, the honest client's among them,
    // and of one it sends later; then its requests; then a cancel of one of
    // them, and more of ids it never sent.
    std::string wire = cancels({1, 2, 7, 0xffffffff});
    for (const Case& t : cases) wire += stress::encode({t.what}, t.id, t.time_left);
    wire += cancels({6, 1, 2, 0xffffffff});
    ASSERT_TRUE(raw.send(wire));
    // What is served, each answered with itself, and the time left the
    // server reads for it; what is dropped is never handed over.
    std::map<std::string, int> served;
    set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 200);
    for (std::string got; !(got = recv_text(rep)).empty();) {
        served[got] = time_left(rep);
        send_text(rep, got);
    }
    EXPECT_EQ(kro_errno(), EAGAIN);
    std::map<std::string, int> expected{{"honest", -1}};
    for (const Case& t : cases) {
        if (!t.served) continue;
        auto it = served.find(t.what);
        ASSERT_NE(it, served.end()) << t.what;
        int64_t carried = std::min<int64_t>(t.time_left, INT32_MAX);
        EXPECT_LE(it->second, carried) << t.what;
        EXPECT_GT(it->second, carried - bound_ms / 4) << t.what;
        expected[t.what] = it->second;
    }
    EXPECT_EQ(served, expected);
    EXPECT_EQ(recv_text(honest), "honest");
    // The raw client gets the answers to what was served of its own.
    EXPECT_EQ(raw.read_exactly(8, bound_ms), stress::greeting(stress::reply_type));
    for (uint32_t want : {4u, 5u, 7u}) {
        Frames frames;
        uint32_t id = 0;
        ASSERT_TRUE(raw.read_message(frames, id, bound_ms));
        EXPECT_EQ(id, want);
    }
}

// A request socket that sends again after giving up tells the connection
// its first request went to; so does one that sends it elsewhere.
TEST_F(Deadlines, ARequestSentToAnotherServerIsCancelledOnTheFirst) {
    RawListener a(dir.file("a"));
    RawListener b(dir.file("b"));
    void* req = request_socket();
    set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, 50);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    ASSERT_EQ(kro_connect(req, ("ipc://" + dir.file("a")).c_str()), 0);
    ASSERT_EQ(kro_connect(req, ("ipc://" + dir.file("b")).c_str()), 0);
    std::atomic<int> order{0};
    std::atomic<bool> cancelled{false};
    auto serve = [&](RawListener& listener) {
        RawPeer peer = listener.accept(bound_ms);
        if (!peer.send(stress::greeting(stress::reply_type)) ||
            peer.read_exactly(8, bound_ms) != stress::greeting(stress::request_type))
            return;
        Frames frames;
        uint32_t id = 0;
        if (!peer.read_message(frames, id, bound_ms)) return;
        if (order++ == 0) {
            // The first to get it answers nothing: the copy sent elsewhere
            // cancels it here.
            std::string expected{'\x04', '\x08'};
            for (int i = 0; i < 4; ++i) expected += static_cast<char>(id >> (8 * i));
            cancelled = peer.read_exactly(6, bound_ms) == expected;
        } else {
            peer.send(stress::encode({"from the second"}, id));
        }
        peer.closed_within(bound_ms);
    };
    std::thread server_a(serve, std::ref(a));
    std::thread server_b(serve, std::ref(b));
    send_text(req, "anyone");
    EXPECT_EQ(recv_text(req), "from the second");
    close(req);
    server_a.join();
    server_b.join();
    EXPECT_TRUE(cancelled);
}

}  // namespace
