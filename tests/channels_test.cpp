// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of channels: many exchanges at once on one socket.  Replies reach
// the channel that asked and no other (across channels, threads, servers,
// resends and reconnects); slow requests do not hold back fast ones; a
// client cannot make a server hold more taken requests than its high-water
// mark; channels of a closed socket fail cleanly; termination wakes them;
// bad calls are refused.
#include <gtest/gtest.h>
#include <kro.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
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
    ASSERT_EQ(kro_setsockopt(s, option, &value, sizeof value), 0) << kro_errno();
}

int get_int(void* s, int option) {
    int value = -99;
    size_t size = sizeof value;
    EXPECT_EQ(kro_getsockopt(s, option, &value, &size), 0) << kro_errno();
    return value;
}

// Sends one frame as a whole message; 0 or the error.
int send_text(void* s, const std::string& text) {
    return kro_send(s, text.data(), text.size(), 0) == static_cast<int>(text.size()) ? 0
                                                                                     : kro_errno();
}

// Receives one whole message of one frame into `text`; 0 or the error.
int recv_text(void* s, std::string& text) {
    char buf[256];
    int n = kro_recv(s, buf, sizeof buf, 0);
    if (n < 0) return kro_errno();
    text.assign(buf, static_cast<size_t>(std::min(n, 256)));
    return 0;
}

// Waits until thread `tid` of this process is asleep (blocked in a call),
// so that a test can act while another thread is surely waiting inside
// the library; false if it never was within the bound.
bool wait_asleep(pid_t tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) return false;
        char line[512] = {};
        size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        const char* close = std::strrchr(line, ')');
        if (n > 0 && close != nullptr && close[1] == ' ' && close[2] == 'S') return true;
        std::this_thread::yield();
    }
    return false;
}

std::string recv_or_error(void* s) {
    std::string text;
    int err = recv_text(s, text);
    return err == 0 ? text : "error " + std::to_string(err);
}

// A context with a reply socket bound to an endpoint and a request socket
// connected to it; their sockets close and the context ends at teardown.
class Channels : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = kro_ctx_new();
        ASSERT_NE(ctx, nullptr);
        rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        ASSERT_NE(rep, nullptr);
        ASSERT_NE(req, nullptr);
        ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
        ASSERT_EQ(kro_connect(req, dir.endpoint().c_str()), 0);
        for (void* s : {rep, req}) {
            set_int(s, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
            set_int(s, KRO_OPTION_SEND_TIMEOUT, bound_ms);
        }
    }
    void TearDown() override {
        for (void* c : opened) EXPECT_EQ(kro_close(c), 0);
        if (req) {
            EXPECT_EQ(kro_close(req), 0);
        }
        if (rep) {
            EXPECT_EQ(kro_close(rep), 0);
        }
        EXPECT_EQ(kro_ctx_term(ctx), 0);
    }
    // A channel of `socket`, closed at teardown.
    void* channel(void* socket) {
        void* c = kro_channel(socket);
        EXPECT_NE(c, nullptr) << kro_errno();
        if (c) opened.push_back(c);
        return c;
    }

    TempDir dir;
    void* ctx = nullptr;
    void* rep = nullptr;
    void* req = nullptr;
    std::vector<void*> opened;
};

TEST_F(Channels, RefuseWhatIsNotTheirsAndKeepTheirOwnOptions) {
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 123);
    void* c = channel(req);
    ASSERT_NE(c, nullptr);
    // A channel starts with its socket's time-outs as they are when opened,
    // and from then on they are its own.
    EXPECT_EQ(get_int(c, KRO_OPTION_RECEIVE_TIMEOUT), 123);
    EXPECT_EQ(get_int(c, KRO_OPTION_SEND_TIMEOUT), bound_ms);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 456);
    EXPECT_EQ(get_int(c, KRO_OPTION_RECEIVE_TIMEOUT), 123);
    set_int(c, KRO_OPTION_RECEIVE_TIMEOUT, 7);
    EXPECT_EQ(get_int(req, KRO_OPTION_RECEIVE_TIMEOUT), 456);
    EXPECT_EQ(get_int(c, KRO_OPTION_RECEIVE_MORE), 0);
    int bad = -2;
    EXPECT_EQ(kro_setsockopt(c, KRO_OPTION_SEND_TIMEOUT, &bad, sizeof bad), -1);
    EXPECT_EQ(kro_errno(), EINVAL);
    EXPECT_EQ(kro_setsockopt(c, KRO_OPTION_RECEIVE_MORE, &bad, sizeof bad), -1);
    EXPECT_EQ(kro_errno(), EINVAL);

    // What belongs to the socket is not the channel's.
    int one = 1;
    char text[64];
    size_t size = sizeof text;
    EXPECT_EQ(kro_bind(c, dir.endpoint("other").c_str()), -1);
    EXPECT_EQ(kro_errno(), ENOTSUP);
    EXPECT_EQ(kro_connect(c, dir.endpoint().c_str()), -1);
    EXPECT_EQ(kro_errno(), ENOTSUP);
    for (int option : {KRO_OPTION_LINGER, KRO_OPTION_SEND_HWM, KRO_OPTION_REQUEST_RESEND_INTERVAL,
                       KRO_OPTION_HEARTBEAT_INTERVAL, 9999}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(kro_setsockopt(c, option, &one, sizeof one), -1);
        EXPECT_EQ(kro_errno(), ENOTSUP);
    }
    EXPECT_EQ(kro_getsockopt(c, KRO_OPTION_LAST_ENDPOINT, text, &size), -1);
    EXPECT_EQ(kro_errno(), ENOTSUP);
    EXPECT_EQ(kro_channel(c), nullptr);
    EXPECT_EQ(kro_errno(), ENOTSUP);

    // Handles that are no socket.
    int junk = 0;
    EXPECT_EQ(kro_channel(nullptr), nullptr);
    EXPECT_EQ(kro_errno(), ENOTSOCK);
    EXPECT_EQ(kro_channel(&junk), nullptr);
    EXPECT_EQ(kro_errno(), ENOTSOCK);
    EXPECT_EQ(kro_channel(ctx), nullptr);
    EXPECT_EQ(kro_errno(), ENOTSOCK);

    // Turns are the channel's own: a request channel may not receive
    // before it sent, a reply channel may not send before it received.
    void* r = channel(rep);
    ASSERT_NE(r, nullptr);
    std::string text_in;
    EXPECT_EQ(send_text(r, "x"), KRO_EFSM);
    EXPECT_EQ(recv_text(c, text_in), KRO_EFSM);

    // Closed, a channel is gone.
    opened.clear();
    EXPECT_EQ(kro_close(c), 0);
    EXPECT_EQ(kro_close(r), 0);
    EXPECT_EQ(kro_close(c), -1);
    EXPECT_EQ(kro_errno(), ENOTSOCK);
    EXPECT_EQ(send_text(c, "x"), ENOTSOCK);
}

// Replies answered in the reverse order of their requests reach each the
// channel that asked: they are matched by request id, not by order.
TEST_F(Channels, EachReplyReachesTheChannelThatAsked) {
    const int n = 50;
    std::vector<void*> asking, answering;
    for (int i = 0; i < n; ++i) {
        asking.push_back(channel(req));
        answering.push_back(channel(rep));
    }
    for (int i = 0; i < n; ++i) ASSERT_EQ(send_text(asking[i], "q" + std::to_string(i)), 0);
    std::vector<std::string> taken(n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(recv_text(answering[i], taken[i]), 0);
    for (int i = n - 1; i >= 0; --i) ASSERT_EQ(send_text(answering[i], "a" + taken[i]), 0);
    for (int i = 0; i < n; ++i) EXPECT_EQ(recv_or_error(asking[i]), "aq" + std::to_string(i));
    // The socket's own exchange is one more, beside the channels'.
    ASSERT_EQ(send_text(req, "own"), 0);
    EXPECT_EQ(recv_or_error(rep), "own");
    ASSERT_EQ(send_text(rep, "own reply"), 0);
    EXPECT_EQ(recv_or_error(req), "own reply");
}

// Many client threads, each with several channels in flight at once, ask
// three servers, each served by two threads on channels of its own; every
// reply is checked against its request, and every server took a share.
TEST_F(Channels, RepliesAreNeverCrossedBetweenChannelsThreadsAndServers) {
    const int servers = 3, server_threads = 2, clients = 4, per_client = 8, rounds = 100;
    std::vector<void*> reps = {rep};
    for (int s = 1; s < servers; ++s) {
        void* r = kro_socket(ctx, KRO_SOCKET_REPLY);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(kro_bind(r, dir.endpoint("s" + std::to_string(s)).c_str()), 0);
        ASSERT_EQ(kro_connect(req, dir.endpoint("s" + std::to_string(s)).c_str()), 0);
        reps.push_back(r);
    }
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> served(servers);
    std::vector<std::thread> threads;
    for (int s = 0; s < servers; ++s) {
        for (int t = 0; t < server_threads; ++t) {
            void* c = channel(reps[s]);
            set_int(c, KRO_OPTION_RECEIVE_TIMEOUT, 20);
            threads.emplace_back([&, c, s] {
                std::string q;
                while (!stop) {
                    int err = recv_text(c, q);
                    if (err == EAGAIN) continue;
                    ASSERT_EQ(err, 0);
                    ++served[s];
                    ASSERT_EQ(send_text(c, "re:" + q), 0);
                }
            });
        }
    }
    std::vector<std::thread> askers;
    for (int k = 0; k < clients; ++k) {
        std::vector<void*> mine;
        for (int i = 0; i < per_client; ++i) mine.push_back(channel(req));
        askers.emplace_back([&, k, mine] {
            for (int round = 0; round < rounds; ++round) {
                for (int i = 0; i < per_client; ++i)
                    ASSERT_EQ(send_text(mine[i], "c" + std::to_string(k) + "." + std::to_string(i) +
                                                     "." + std::to_string(round)),
                              0);
                // All in flight at once; take the replies as they come.
                std::vector<bool> done(per_client, false);
                for (int left = per_client; left > 0;) {
                    std::vector<kro_pollitem_t> items;
                    for (void* c : mine) items.push_back({c, -1, KRO_POLLIN, 0});
                    ASSERT_GT(kro_poll(items.data(), per_client, bound_ms), 0);
                    for (int i = 0; i < per_client; ++i) {
                        if (done[i] || !(items[i].revents & KRO_POLLIN)) continue;
                        EXPECT_EQ(recv_or_error(mine[i]), "re:c" + std::to_string(k) + "." +
                                                              std::to_string(i) + "." +
                                                              std::to_string(round));
                        done[i] = true;
                        --left;
                    }
                }
            }
        });
    }
    for (auto& t : askers) t.join();
    stop = true;
    for (auto& t : threads) t.join();
    int total = 0;
    for (int s = 0; s < servers; ++s) {
        EXPECT_GT(served[s], clients * per_client * rounds / servers / 2) << "server " << s;
        total += served[s];
    }
    EXPECT_EQ(total, clients * per_client * rounds);
    // Close the servers' channels before their sockets.
    for (void* c : opened) EXPECT_EQ(kro_close(c), 0);
    opened.clear();
    for (size_t s = 1; s < reps.size(); ++s) EXPECT_EQ(kro_close(reps[s]), 0);
}

// Requests from one socket's channels are spread over its servers in turn.
TEST_F(Channels, RequestsAreSpreadOverTheServersInTurn) {
    std::vector<void*> reps = {rep};
    for (int s = 1; s < 3; ++s) {
        void* r = kro_socket(ctx, KRO_SOCKET_REPLY);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(kro_bind(r, dir.endpoint("s" + std::to_string(s)).c_str()), 0);
        ASSERT_EQ(kro_connect(req, dir.endpoint("s" + std::to_string(s)).c_str()), 0);
        set_int(r, KRO_OPTION_RECEIVE_TIMEOUT, 0);
        reps.push_back(r);
    }
    set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 0);
    std::vector<void*> asking;
    for (int i = 0; i < 30; ++i) {
        asking.push_back(channel(req));
        ASSERT_EQ(send_text(asking.back(), std::to_string(i)), 0);
    }
    // Each server has its ten, and answers them one by one.
    for (void* r : reps) {
        int got = 0;
        std::string q;
        for (int tries = 0; tries < 100000 && got < 10; ++tries) {
            if (recv_text(r, q) != 0) continue;
            ++got;
            ASSERT_EQ(send_text(r, q), 0);
        }
        EXPECT_EQ(got, 10);
        EXPECT_EQ(recv_text(r, q), EAGAIN) << "a server got more than its share";
    }
    for (int i = 0; i < 30; ++i) EXPECT_EQ(recv_or_error(asking[i]), std::to_string(i));
    for (void* c : opened) EXPECT_EQ(kro_close(c), 0);
    opened.clear();
    for (size_t s = 1; s < reps.size(); ++s) EXPECT_EQ(kro_close(reps[s]), 0);
}

// Two threads serve one reply socket on a channel each: while one holds a
// slow request (until the fast one's reply has arrived), the other answers
// the fast one.  A server that answered one request at a time would never
// answer the fast request, and the test would time out.
TEST_F(Channels, ASlowRequestDoesNotHoldBackAFastOne) {
    std::mutex m;
    std::condition_variable cv;
    bool fast_answered = false;
    std::vector<std::thread> servers;
    for (int t = 0; t < 2; ++t) {
        void* c = channel(rep);
        servers.emplace_back([&, c] {
            std::string q;
            ASSERT_EQ(recv_text(c, q), 0);
            if (q == "slow") {
                std::unique_lock<std::mutex> lock(m);
                ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(bound_ms),
                                        [&] { return fast_answered; }));
            }
            ASSERT_EQ(send_text(c, q + " done"), 0);
        });
    }
    void* slow = channel(req);
    void* fast = channel(req);
    ASSERT_EQ(send_text(slow, "slow"), 0);
    ASSERT_EQ(send_text(fast, "fast"), 0);
    EXPECT_EQ(recv_or_error(fast), "fast done");
    {
        std::lock_guard<std::mutex> lock(m);
        fast_answered = true;
    }
    cv.notify_all();
    EXPECT_EQ(recv_or_error(slow), "slow done");
    for (auto& t : servers) t.join();
}

// kro_poll and KRO_OPTION_EVENTS follow each channel's own turn, and a
// channel's event descriptor signals its reply.
TEST_F(Channels, EventsFollowEachChannelsTurn) {
    void* a = channel(req);
    void* b = channel(req);
    void* r = channel(rep);
    auto events = [](void* s) { return get_int(s, KRO_OPTION_EVENTS); };
    EXPECT_EQ(events(a), KRO_POLLOUT);  // may send: a peer is there
    EXPECT_EQ(events(r), 0);
    ASSERT_EQ(send_text(a, "ask"), 0);
    EXPECT_EQ(events(a), 0) << "waiting for its reply: no POLLOUT, no POLLIN";
    EXPECT_EQ(events(b), KRO_POLLOUT);
    EXPECT_EQ(events(r), KRO_POLLIN);
    std::string q;
    ASSERT_EQ(recv_text(r, q), 0);
    EXPECT_EQ(events(r), KRO_POLLOUT);

    int fd = get_int(a, KRO_OPTION_FD);
    ASSERT_GE(fd, 0);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
    EXPECT_EQ(events(a), 0);
    std::thread answer([&] { EXPECT_EQ(send_text(r, "answer"), 0); });
    // The loop outside waits on the descriptor alone until the reply is in.
    bool in = false;
    for (int i = 0; i < 1000 && !in; ++i) {
        ASSERT_EQ(epoll_wait(ep, &ev, 1, bound_ms), 1);
        in = (events(a) & KRO_POLLIN) != 0;
    }
    answer.join();
    EXPECT_TRUE(in);
    EXPECT_EQ(recv_or_error(a), "answer");
    ::close(ep);

    kro_pollitem_t items[] = {{a, -1, KRO_POLLIN | KRO_POLLOUT, 0},
                              {b, -1, KRO_POLLIN | KRO_POLLOUT, 0}};
    ASSERT_EQ(send_text(b, "second"), 0);
    EXPECT_EQ(kro_poll(items, 2, 0), 1);
    EXPECT_EQ(items[0].revents, KRO_POLLOUT);
    EXPECT_EQ(items[1].revents, 0);
}

// A client's requests taken by channels and not yet answered count against
// the send high-water mark: a client that pipelines many cannot make the
// server hold more of them than that.
TEST_F(Channels, AClientCannotHaveMoreRequestsTakenThanTheHighWaterMark) {
    set_int(rep, KRO_OPTION_SEND_HWM, 3);
    std::vector<void*> answering;
    for (int i = 0; i < 6; ++i) {
        answering.push_back(channel(rep));
        set_int(answering.back(), KRO_OPTION_RECEIVE_TIMEOUT, 50);
    }
    RawPeer client(dir.file("ep"));
    ASSERT_GE(client.fd(), 0);
    std::string wire = stress::greeting(stress::request_type);
    for (uint32_t id = 1; id <= 6; ++id) wire += stress::encode({"r" + std::to_string(id)}, id);
    ASSERT_TRUE(client.send(wire));
    std::string q;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(recv_text(answering[i], q), 0) << i;
    EXPECT_EQ(recv_text(answering[3], q), EAGAIN);
    // One answered: one more may be taken.
    ASSERT_EQ(send_text(answering[0], "a"), 0);
    ASSERT_EQ(recv_text(answering[3], q), 0);
    EXPECT_EQ(recv_text(answering[4], q), EAGAIN);
    EXPECT_EQ(client.read_exactly(8, bound_ms), stress::greeting(stress::reply_type));
    Frames frames;
    uint32_t id = 0;
    ASSERT_TRUE(client.read_message(frames, id, bound_ms));
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(frames, Frames{"a"});
}

// Two threads send large messages of several frames at once on channels of
// one socket, which has one connection: neither message is mixed into the
// other, and a channel closed in the middle of its message takes the
// connection down rather than leave half a message on it.
TEST_F(Channels, MessagesOfChannelsNeverInterleaveOnAConnection) {
    const std::string big(300 << 10, 'b'), other(300 << 10, 'o');
    void* a = channel(req);
    void* b = channel(req);
    std::thread second([&] {
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(kro_send(b, other.data(), other.size(), KRO_SEND_MORE),
                      static_cast<int>(other.size()));
        ASSERT_EQ(send_text(b, "end-b"), 0);
    });
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(kro_send(a, big.data(), big.size(), KRO_SEND_MORE), static_cast<int>(big.size()));
    ASSERT_EQ(send_text(a, "end-a"), 0);
    second.join();
    for (int m = 0; m < 2; ++m) {
        Frames got;
        ASSERT_EQ(stress::recv_frames(rep, got), 0);
        ASSERT_EQ(got.size(), 4u);
        const std::string& fill = got[3] == "end-a" ? big : other;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], fill) << m;
        ASSERT_EQ(send_text(rep, got[3]), 0);
    }
    EXPECT_EQ(recv_or_error(a), "end-a");
    EXPECT_EQ(recv_or_error(b), "end-b");

    // Closed half way through a large message: the server never sees it;
    // the socket's connection comes back and serves the next request.
    void* c = channel(req);
    ASSERT_EQ(kro_send(c, big.data(), big.size(), KRO_SEND_MORE), static_cast<int>(big.size()));
    opened.pop_back();
    ASSERT_EQ(kro_close(c), 0);
    ASSERT_EQ(send_text(req, "after"), 0);
    EXPECT_EQ(recv_or_error(rep), "after");
    ASSERT_EQ(send_text(rep, "ok"), 0);
    EXPECT_EQ(recv_or_error(req), "ok");
}

// Closing a socket ends its channels: a call blocked on one in another
// thread returns ENOTSOCK, later calls fail the same way, kro_poll reports
// KRO_POLLERR, and kro_close frees the channel.
TEST_F(Channels, ChannelsOfAClosedSocketFailAndAreFreed) {
    void* waiting = kro_channel(req);
    void* idle = kro_channel(req);
    ASSERT_NE(waiting, nullptr);
    ASSERT_NE(idle, nullptr);
    int fd = get_int(idle, KRO_OPTION_FD);
    ASSERT_EQ(send_text(waiting, "never answered"), 0);
    std::string q;
    ASSERT_EQ(recv_text(rep, q), 0);
    std::atomic<int> blocked_result{0};
    std::atomic<pid_t> tid{0};
    std::thread blocked([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        std::string answer;
        blocked_result = recv_text(waiting, answer);
    });
    // Once the receive is surely waiting (its socket's only peer has its
    // request and does not answer), close the socket under it.
    while (tid == 0) std::this_thread::yield();
    ASSERT_TRUE(wait_asleep(tid));
    ASSERT_EQ(kro_close(req), 0);
    req = nullptr;
    blocked.join();
    EXPECT_EQ(blocked_result, ENOTSOCK);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, bound_ms), 1) << "the event descriptor tells an event loop outside";
    for (void* c : {waiting, idle}) {
        EXPECT_EQ(send_text(c, "x"), ENOTSOCK);
        EXPECT_EQ(recv_text(c, q), ENOTSOCK);
        int v = 1;
        size_t size = sizeof v;
        EXPECT_EQ(kro_setsockopt(c, KRO_OPTION_RECEIVE_TIMEOUT, &v, sizeof v), -1);
        EXPECT_EQ(kro_errno(), ENOTSOCK);
        EXPECT_EQ(kro_getsockopt(c, KRO_OPTION_EVENTS, &v, &size), -1);
        EXPECT_EQ(kro_errno(), ENOTSOCK);
        EXPECT_EQ(kro_channel(c), nullptr);
        EXPECT_EQ(kro_errno(), ENOTSOCK);
    }
    kro_pollitem_t items[] = {{waiting, -1, KRO_POLLIN, 0}, {rep, -1, KRO_POLLIN, 0}};
    EXPECT_EQ(kro_poll(items, 2, bound_ms), 1);
    EXPECT_EQ(items[0].revents, KRO_POLLERR);
    EXPECT_EQ(items[1].revents, 0);
    EXPECT_EQ(kro_close(waiting), 0);
    EXPECT_EQ(kro_close(idle), 0);
    EXPECT_EQ(kro_close(idle), -1);
    EXPECT_EQ(kro_errno(), ENOTSOCK);
}

// Termination wakes every call blocked on a channel, in every thread, with
// KRO_ETERM; the channels and sockets can then be closed and the context
// ends.
TEST(ChannelsTermination, WakesChannelsBlockedInSeveralThreads) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    ASSERT_NE(ctx, nullptr);
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    ASSERT_EQ(kro_connect(req, dir.endpoint().c_str()), 0);
    std::vector<void*> channels;
    for (int i = 0; i < 3; ++i) channels.push_back(kro_channel(rep));
    void* asking = kro_channel(req);
    channels.push_back(asking);
    ASSERT_EQ(send_text(asking, "unanswered"), 0);
    std::vector<std::atomic<pid_t>> tids(channels.size());
    std::vector<int> results(channels.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < channels.size(); ++i) {
        threads.emplace_back([&, i] {
            std::string q;
            // The reply channels take the one request or wait; the one that
            // takes it receives again: all end up waiting.
            int err = 0;
            for (int calls = 0; err == 0 && calls < 2; ++calls) {
                tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
                err = recv_text(channels[i], q);
            }
            results[i] = err;
            EXPECT_EQ(kro_close(channels[i]), 0);
        });
    }
    for (auto& tid : tids) {
        while (tid == 0) std::this_thread::yield();
        EXPECT_TRUE(wait_asleep(tid));
    }
    std::thread term([&] { EXPECT_EQ(kro_ctx_term(ctx), 0); });
    for (auto& t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, KRO_ETERM);
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_close(rep), 0);
    term.join();
}

// What a reply channel sends is delivered after its socket closes, as the
// socket's own replies are (linger): the server's context delivers it while
// it terminates.
TEST(ChannelsLinger, DeliversWhatChannelsSent) {
    TempDir dir;
    void* server_ctx = kro_ctx_new();
    void* client_ctx = kro_ctx_new();
    void* rep = kro_socket(server_ctx, KRO_SOCKET_REPLY);
    void* client = kro_socket(client_ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    ASSERT_EQ(kro_connect(client, dir.endpoint().c_str()), 0);
    set_int(client, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    set_int(rep, KRO_OPTION_LINGER, bound_ms);
    ASSERT_EQ(send_text(client, "big"), 0);
    void* c = kro_channel(rep);
    std::string q;
    ASSERT_EQ(recv_text(c, q), 0);
    const std::string reply(8 << 20, 'r');
    ASSERT_EQ(kro_send(c, reply.data(), reply.size(), 0), static_cast<int>(reply.size()));
    ASSERT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_close(c), 0);
    std::thread term([&] { EXPECT_EQ(kro_ctx_term(server_ctx), 0); });
    Frames got;
    ASSERT_EQ(stress::recv_frames(client, got), 0);
    term.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == reply);
    EXPECT_EQ(kro_close(client), 0);
    EXPECT_EQ(kro_ctx_term(client_ctx), 0);
}

// ---- against raw servers: late, stray and forged replies -------------------

// A request socket connected to raw servers that the test plays by hand.
class RawServers : public ::testing::Test {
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
    // A raw listener the request socket connects to.
    RawListener& listen(const std::string& name) {
        listeners.push_back(std::make_unique<RawListener>(dir.file(name)));
        EXPECT_GE(listeners.back()->fd(), 0);
        EXPECT_EQ(kro_connect(req, ("ipc://" + dir.file(name)).c_str()), 0);
        return *listeners.back();
    }
    // The next connection on `listener`, greeted both ways.  The request
    // socket's calls make the connection; the accept runs meanwhile in a
    // thread.
    static RawPeer accept(RawListener& listener) {
        RawPeer peer = listener.accept(bound_ms);
        EXPECT_GE(peer.fd(), 0);
        EXPECT_TRUE(peer.send(stress::greeting(stress::reply_type)));
        EXPECT_EQ(peer.read_exactly(8, bound_ms), stress::greeting(stress::request_type));
        return peer;
    }
    // Reads the next request, skipping copies of earlier ones in `skip`
    // (sent again by a resend); its id.
    static uint32_t read_request(RawPeer& peer, const std::string& expected,
                                 const std::string& skip = "") {
        Frames frames;
        uint32_t id = 0;
        do {
            EXPECT_TRUE(peer.read_message(frames, id, bound_ms));
        } while (!skip.empty() && frames == Frames{skip});
        EXPECT_EQ(frames, Frames{expected});
        return id;
    }
    void* channel() {
        void* c = kro_channel(req);
        EXPECT_NE(c, nullptr);
        opened.push_back(c);
        return c;
    }

    TempDir dir;
    std::vector<std::unique_ptr<RawListener>> listeners;
    void* ctx = nullptr;
    void* req = nullptr;
    std::vector<void*> opened;
};

// Replies with ids nobody asked for, a reply sent to one channel's id over
// the connection of another channel's request, and a reply on a new
// connection to a request of the old one are all dropped, never delivered.
TEST_F(RawServers, StrayAndForgedRepliesAreDropped) {
    RawListener& one = listen("one");
    RawListener& two = listen("two");
    RawPeer p1 = accept(one);
    RawPeer p2 = accept(two);
    void* x = channel();
    void* y = channel();
    ASSERT_EQ(send_text(x, "for x"), 0);  // to the first connection in turn
    ASSERT_EQ(send_text(y, "for y"), 0);  // to the second
    uint32_t ix = read_request(p1, "for x");
    uint32_t iy = read_request(p2, "for y");
    EXPECT_NE(ix, iy);
    // The second server answers x's request, which it never saw, and ids
    // nobody asked for; then each server answers its own.
    ASSERT_TRUE(p2.send(stress::encode({"forged"}, ix) + stress::encode({"stray"}, ix + iy + 99)));
    ASSERT_TRUE(p2.send(stress::encode({"y's"}, iy)));
    EXPECT_EQ(recv_or_error(y), "y's");
    ASSERT_TRUE(p1.send(stress::encode({"x's"}, ix)));
    EXPECT_EQ(recv_or_error(x), "x's");
}

// A connection breaks before its request is answered: the receive fails;
// the next request goes out on a new connection, where a reply to the old
// request is dropped.
TEST_F(RawServers, AReplyToARequestOfALostConnectionIsDropped) {
    RawListener& one = listen("one");
    RawPeer p1 = accept(one);
    ASSERT_EQ(send_text(req, "lost"), 0);
    uint32_t lost = read_request(p1, "lost");
    p1.close();
    EXPECT_EQ(recv_or_error(req), "error " + std::to_string(ECONNRESET));
    std::thread server([&] {
        RawPeer p2 = accept(one);
        uint32_t fresh = read_request(p2, "fresh");
        EXPECT_TRUE(p2.send(stress::encode({"stale"}, lost) + stress::encode({"new"}, fresh)));
        // The reply is read before the connection goes.
        Frames more;
        uint32_t id = 0;
        EXPECT_FALSE(p2.read_message(more, id, 100));
    });
    ASSERT_EQ(send_text(req, "fresh"), 0);
    EXPECT_EQ(recv_or_error(req), "new");
    server.join();
}

// With a resend interval, a request with no reply after it is sent again,
// with the same id, to the server it has not been sent to; the first reply is
// delivered and the late one dropped, never taken for a later request's.
TEST_F(RawServers, AnOverdueRequestIsSentAgainAndItsLateReplyDropped) {
    set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, 100);
    RawListener& one = listen("one");
    RawListener& two = listen("two");
    RawPeer p1 = accept(one);
    RawPeer p2 = accept(two);
    ASSERT_EQ(send_text(req, "once"), 0);
    uint32_t id = read_request(p1, "once");
    std::thread answer([&] {
        // Sent again after the interval, to the other server.
        EXPECT_EQ(read_request(p2, "once"), id);
        EXPECT_TRUE(p2.send(stress::encode({"from two"}, id)));
    });
    EXPECT_EQ(recv_or_error(req), "from two");
    answer.join();
    ASSERT_TRUE(p1.send(stress::encode({"late"}, id)));
    ASSERT_EQ(send_text(req, "next"), 0);
    RawPeer& next_server = p1;  // in turn after two
    uint32_t next = read_request(next_server, "next", "once");
    EXPECT_NE(next, id);
    ASSERT_TRUE(next_server.send(stress::encode({"next's"}, next)));
    EXPECT_EQ(recv_or_error(req), "next's");
}

// With a resend interval, a request whose connection breaks before its
// reply is sent again at once: on the same endpoint once reconnected, with
// the same id, instead of failing with ECONNRESET.
TEST_F(RawServers, ARequestWhoseConnectionBreaksIsSentAgainOnReconnect) {
    set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, 60000);  // only the loss resends
    RawListener& one = listen("one");
    RawPeer p1 = accept(one);
    ASSERT_EQ(send_text(req, "survive"), 0);
    uint32_t id = read_request(p1, "survive");
    p1.close();
    RawPeer p2(-1);
    std::thread server([&] {
        p2 = accept(one);
        EXPECT_EQ(read_request(p2, "survive"), id);
        EXPECT_TRUE(p2.send(stress::encode({"answered"}, id)));
    });
    EXPECT_EQ(recv_or_error(req), "answered");
    server.join();
}

// A server process killed in the middle of a request: with a resend
// interval the request goes to the other server and is answered.
TEST(ChannelsResend, ARequestGoesToAnotherServerWhenItsServerIsKilled) {
    TempDir dir;
    stress::ServerProcess doomed(STRESS_PEER);
    ASSERT_EQ(doomed.start(dir.endpoint("doomed")), "");
    // The other server: a reply socket in this process, served by a thread.
    void* server_ctx = kro_ctx_new();
    void* survivor = kro_socket(server_ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(survivor, dir.endpoint("survivor").c_str()), 0);
    set_int(survivor, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    std::thread serve([&] {
        Frames request;
        ASSERT_EQ(stress::recv_frames(survivor, request), 0);
        ASSERT_EQ(stress::send_frames(survivor, request), 0);
    });
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, 60000);  // only the loss resends
    ASSERT_EQ(kro_connect(req, dir.endpoint("doomed").c_str()), 0);
    ASSERT_EQ(kro_connect(req, dir.endpoint("survivor").c_str()), 0);
    void* c = kro_channel(req);
    // The request goes to the first server, which holds it and is killed.
    ASSERT_EQ(stress::send_frames(c, {"\1hold", "payload"}), 0);
    ASSERT_TRUE(doomed.wait_held(bound_ms));
    doomed.kill_now();
    Frames reply;
    EXPECT_EQ(stress::recv_frames(c, reply), 0);
    EXPECT_EQ(reply, (Frames{"\1hold", "payload"}));
    serve.join();
    EXPECT_EQ(kro_close(c), 0);
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
    EXPECT_EQ(kro_close(survivor), 0);
    EXPECT_EQ(kro_ctx_term(server_ctx), 0);
}

}  // namespace
