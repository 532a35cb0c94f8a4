// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Waiting on several sockets: kro_poll over sockets of one or more contexts
// and plain descriptors, the events each pattern's turn allows, time-outs,
// termination, bad items; and the descriptor of KRO_OPTION_FD that an event
// loop of the caller's own watches, with KRO_OPTION_EVENTS.
// The cases with endpoints run over ipc and over inproc.
#include <gtest/gtest.h>
#include <kro.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "temp_endpoint.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

void set_int(void* socket, int option, int value) {
    ASSERT_EQ(kro_setsockopt(socket, option, &value, sizeof value), 0) << option;
}

int get_int(void* socket, int option) {
    int v = -12345;
    size_t len = sizeof v;
    EXPECT_EQ(kro_getsockopt(socket, option, &v, &len), 0) << option << ": " << kro_errno();
    return v;
}

std::string recv_text(void* socket) {
    char buf[256];
    int n = kro_recv(socket, buf, sizeof buf, 0);
    if (n < 0) return "error " + std::to_string(kro_errno());
    return std::string(buf, static_cast<size_t>(n));
}

void send_text(void* socket, const std::string& text) {
    ASSERT_EQ(kro_send(socket, text.data(), text.size(), 0), static_cast<int>(text.size()));
}

// A context terminated at the end, with sockets closed first.
struct Ctx {
    void* ctx = kro_ctx_new();
    std::vector<void*> sockets;
    ~Ctx() {
        for (void* s : sockets) kro_close(s);
        kro_ctx_term(ctx);
    }
    void* socket(int type) {
        void* s = kro_socket(ctx, type);
        EXPECT_NE(s, nullptr);
        set_int(s, KRO_OPTION_LINGER, 0);
        sockets.push_back(s);
        return s;
    }
};

class Poll : public ::testing::Test {
protected:
    // The endpoint called `name` in this test: over ipc here.
    virtual std::string endpoint(const std::string& name = "ep") { return dir.endpoint(name); }
    TempDir dir;
    Ctx a;
};

// The cases with endpoints, over ipc and over inproc.
class PollOn : public Poll, public ::testing::WithParamInterface<const char*> {
protected:
    std::string endpoint(const std::string& name = "ep") override {
        if (std::string(GetParam()) != "inproc") return dir.endpoint(name);
        return prefix_ + "-" + name;
    }

private:
    std::string prefix_ = inproc_endpoint("poll");
};

INSTANTIATE_TEST_SUITE_P(Transports, PollOn, ::testing::Values("ipc", "inproc"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_P(PollOn, ReportsWhichOfSeveralSocketsHasARequest) {
    void* reps[3];
    for (int i = 0; i < 3; ++i) {
        reps[i] = a.socket(KRO_SOCKET_REPLY);
        ASSERT_EQ(kro_bind(reps[i], endpoint("r" + std::to_string(i)).c_str()), 0);
    }
    Ctx b;
    void* req = b.socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, endpoint("r1").c_str()), 0);
    send_text(req, "to the second");

    kro_pollitem_t items[3];
    for (int i = 0; i < 3; ++i) items[i] = {reps[i], -1, KRO_POLLIN | KRO_POLLOUT, -1};
    ASSERT_EQ(kro_poll(items, 3, 5000), 1);
    EXPECT_EQ(items[0].revents, 0);
    EXPECT_EQ(items[1].revents, KRO_POLLIN);
    EXPECT_EQ(items[2].revents, 0);
    EXPECT_EQ(recv_text(reps[1]), "to the second");
    // Now the reply socket's turn is to answer.
    ASSERT_EQ(kro_poll(items, 3, 0), 1);
    EXPECT_EQ(items[1].revents, KRO_POLLOUT);
}

TEST_P(PollOn, TimesOutAfterItsTimeoutAndNotBefore) {
    void* rep = a.socket(KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, endpoint().c_str()), 0);
    kro_pollitem_t item = {rep, -1, KRO_POLLIN, -1};
    for (long timeout : {0L, 30L, 120L}) {
        auto t0 = Clock::now();
        EXPECT_EQ(kro_poll(&item, 1, timeout), 0) << timeout;
        long took = ms_since(t0);
        EXPECT_GE(took, timeout) << timeout;
        EXPECT_LT(took, timeout + 1000) << timeout;
        EXPECT_EQ(item.revents, 0);
    }
    // No items at all: a plain sleep.
    auto t0 = Clock::now();
    EXPECT_EQ(kro_poll(nullptr, 0, 20), 0);
    EXPECT_GE(ms_since(t0), 20);
}

TEST_P(PollOn, PlainDescriptorsMixWithSockets) {
    void* rep = a.socket(KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, endpoint().c_str()), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    kro_pollitem_t items[3] = {{rep, -1, KRO_POLLIN, -1},
                               {nullptr, fds[0], KRO_POLLIN, -1},
                               {nullptr, fds[1], KRO_POLLOUT, -1}};
    // The write end is writable at once; the read end not yet.
    ASSERT_EQ(kro_poll(items, 3, 1000), 1);
    EXPECT_EQ(items[0].revents, 0);
    EXPECT_EQ(items[1].revents, 0);
    EXPECT_EQ(items[2].revents, KRO_POLLOUT);

    items[2].events = 0;  // nothing asked: only errors would be reported
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    ASSERT_EQ(kro_poll(items, 3, 1000), 1);
    EXPECT_EQ(items[1].revents, KRO_POLLIN);
    EXPECT_EQ(items[2].revents, 0);

    // A request next to the readable descriptor: both are reported.
    Ctx b;
    void* req = b.socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, endpoint().c_str()), 0);
    send_text(req, "hi");
    auto t0 = Clock::now();
    int n = 0;
    while ((n = kro_poll(items, 3, 5000)) == 1 && ms_since(t0) < 5000) {
    }
    EXPECT_EQ(n, 2);
    EXPECT_EQ(items[0].revents, KRO_POLLIN);
    EXPECT_EQ(items[1].revents, KRO_POLLIN);

    // A negative descriptor is ignored; a closed one reports an error.
    ::close(fds[1]);
    ::close(fds[0]);
    kro_pollitem_t odd[2] = {{nullptr, -1, KRO_POLLIN, -1}, {nullptr, fds[0], KRO_POLLIN, -1}};
    ASSERT_EQ(kro_poll(odd, 2, 0), 1);
    EXPECT_EQ(odd[0].revents, 0);
    EXPECT_EQ(odd[1].revents, KRO_POLLERR);
}

TEST_P(PollOn, WritableFollowsThePatternsTurn) {
    void* rep = a.socket(KRO_SOCKET_REPLY);
    void* req = a.socket(KRO_SOCKET_REQUEST);
    kro_pollitem_t items[2] = {{req, -1, KRO_POLLIN | KRO_POLLOUT, -1},
                               {rep, -1, KRO_POLLIN | KRO_POLLOUT, -1}};
    // A request socket without a peer cannot send without waiting.
    ASSERT_EQ(kro_connect(req, endpoint().c_str()), 0);
    EXPECT_EQ(kro_poll(items, 2, 50), 0);

    ASSERT_EQ(kro_bind(rep, endpoint().c_str()), 0);
    ASSERT_EQ(kro_poll(items, 2, 5000), 1);
    EXPECT_EQ(items[0].revents, KRO_POLLOUT);
    EXPECT_EQ(items[1].revents, 0);

    send_text(req, "question");
    ASSERT_EQ(kro_poll(items, 2, 5000), 1);  // the request socket now waits
    EXPECT_EQ(items[0].revents, 0);
    EXPECT_EQ(items[1].revents, KRO_POLLIN);
    EXPECT_EQ(recv_text(rep), "question");
    ASSERT_EQ(kro_poll(items, 2, 0), 1);
    EXPECT_EQ(items[1].revents, KRO_POLLOUT);

    send_text(rep, "answer");
    ASSERT_EQ(kro_poll(items, 2, 5000), 1);
    EXPECT_EQ(items[0].revents, KRO_POLLIN);
    EXPECT_EQ(items[1].revents, 0);
    EXPECT_EQ(recv_text(req), "answer");
    ASSERT_EQ(kro_poll(items, 2, 0), 1);
    EXPECT_EQ(items[0].revents, KRO_POLLOUT);
}

TEST_P(PollOn, NextFrameOfAMessageIsReadable) {
    void* rep = a.socket(KRO_SOCKET_REPLY);
    void* req = a.socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_bind(rep, endpoint().c_str()), 0);
    ASSERT_EQ(kro_connect(req, endpoint().c_str()), 0);
    ASSERT_EQ(kro_send(req, "one", 3, KRO_SEND_MORE), 3);
    send_text(req, "two");
    EXPECT_EQ(recv_text(rep), "one");
    kro_pollitem_t item = {rep, -1, KRO_POLLIN | KRO_POLLOUT, -1};
    ASSERT_EQ(kro_poll(&item, 1, 0), 1);
    EXPECT_EQ(item.revents, KRO_POLLIN);
}

TEST_P(PollOn, LostPeerMakesTheRequestSocketReadableWithAnError) {
    void* req = a.socket(KRO_SOCKET_REQUEST);
    Ctx server;
    void* rep = server.socket(KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, endpoint().c_str()), 0);
    ASSERT_EQ(kro_connect(req, endpoint().c_str()), 0);
    send_text(req, "will never be answered");
    EXPECT_EQ(recv_text(rep), "will never be answered");
    ASSERT_EQ(kro_close(rep), 0);
    server.sockets.clear();

    // Asked for writability only: the error is reported all the same.
    kro_pollitem_t item = {req, -1, KRO_POLLOUT, -1};
    ASSERT_EQ(kro_poll(&item, 1, 5000), 1);
    EXPECT_EQ(item.revents, KRO_POLLERR);
    item.events = KRO_POLLIN;
    ASSERT_EQ(kro_poll(&item, 1, 0), 1);
    EXPECT_EQ(item.revents, KRO_POLLIN | KRO_POLLERR);
    char buf[8];
    EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), -1);
    EXPECT_EQ(kro_errno(), ECONNRESET);
}

TEST_P(PollOn, ItemsFromSeveralContexts) {
    Ctx b, c;
    void* rep_a = a.socket(KRO_SOCKET_REPLY);
    void* rep_b = b.socket(KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep_a, endpoint("a").c_str()), 0);
    ASSERT_EQ(kro_bind(rep_b, endpoint("b").c_str()), 0);
    void* req = c.socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, endpoint("b").c_str()), 0);
    kro_pollitem_t items[2] = {{rep_a, -1, KRO_POLLIN, -1}, {rep_b, -1, KRO_POLLIN, -1}};
    EXPECT_EQ(kro_poll(items, 2, 20), 0);
    // The request is sent by another thread while kro_poll sleeps.
    std::thread sender([&] { send_text(req, "to b"); });
    ASSERT_EQ(kro_poll(items, 2, 5000), 1);
    sender.join();
    EXPECT_EQ(items[0].revents, 0);
    EXPECT_EQ(items[1].revents, KRO_POLLIN);
    EXPECT_EQ(recv_text(rep_b), "to b");
}

TEST_P(PollOn, TerminationWakesAPollInAnotherThread) {
    void* rep = kro_socket(a.ctx, KRO_SOCKET_REPLY);
    ASSERT_NE(rep, nullptr);
    ASSERT_EQ(kro_bind(rep, endpoint().c_str()), 0);
    std::atomic<int> result{0}, error{0};
    std::thread poller([&] {
        kro_pollitem_t item = {rep, -1, KRO_POLLIN, -1};
        result = kro_poll(&item, 1, -1);
        error = kro_errno();
        kro_close(rep);
    });
    auto t0 = Clock::now();
    ASSERT_EQ(kro_ctx_term(a.ctx), 0);  // returns once the poller closed its socket
    poller.join();
    EXPECT_LT(ms_since(t0), 10000);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, KRO_ETERM);
    a.ctx = kro_ctx_new();  // for the fixture's clean-up
}

TEST_F(Poll, BadItemsAreRefused) {
    void* rep = a.socket(KRO_SOCKET_REPLY);
    void* closed = kro_socket(a.ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_close(closed), 0);
    int not_a_socket = 0;
    struct Case {
        const char* what;
        kro_pollitem_t* items;
        int count;
        int error;
    };
    kro_pollitem_t good = {rep, -1, KRO_POLLIN, 0};
    kro_pollitem_t stale[2] = {good, {closed, -1, KRO_POLLIN, 0}};
    kro_pollitem_t foreign[2] = {good, {&not_a_socket, -1, KRO_POLLIN, 0}};
    const Case cases[] = {
        {"NULL items with a count", nullptr, 1, EFAULT},
        {"negative count", &good, -1, EINVAL},
        {"a closed socket", stale, 2, ENOTSOCK},
        {"a pointer that is no socket", foreign, 2, ENOTSOCK},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(kro_poll(c.items, c.count, 0), -1) << c.what;
        EXPECT_EQ(kro_errno(), c.error) << c.what;
    }
}

// ---- the descriptor for an event loop of the caller's own -----------------

// Waits up to `ms` for `fd` to be readable.
bool readable_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

TEST_F(Poll, EventsOptionsAreReadOnly) {
    void* rep = a.socket(KRO_SOCKET_REPLY);
    int v = 1;
    for (int option : {KRO_OPTION_FD, KRO_OPTION_EVENTS}) {
        EXPECT_EQ(kro_setsockopt(rep, option, &v, sizeof v), -1);
        EXPECT_EQ(kro_errno(), EINVAL);
    }
    EXPECT_GE(get_int(rep, KRO_OPTION_FD), 0);
    EXPECT_EQ(get_int(rep, KRO_OPTION_FD), get_int(rep, KRO_OPTION_FD));  // one per socket
    EXPECT_EQ(get_int(rep, KRO_OPTION_EVENTS), 0);
}

TEST_P(PollOn, DescriptorIsReadableFromTheStartWhenARequestIsPending) {
    void* rep = a.socket(KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, endpoint().c_str()), 0);
    Ctx b;
    void* req = b.socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, endpoint().c_str()), 0);
    send_text(req, "early");
    int fd = get_int(rep, KRO_OPTION_FD);
    ASSERT_TRUE(readable_within(fd, 5000));
    // The edge rule: read the events until they show none.
    int events = 0;
    auto t0 = Clock::now();
    while ((events = get_int(rep, KRO_OPTION_EVENTS)) == 0 && ms_since(t0) < 5000)
        ASSERT_TRUE(readable_within(fd, 5000));
    EXPECT_EQ(events, KRO_POLLIN);
    EXPECT_EQ(recv_text(rep), "early");
    EXPECT_EQ(get_int(rep, KRO_OPTION_EVENTS), KRO_POLLOUT);
    send_text(rep, "late");
    EXPECT_EQ(get_int(rep, KRO_OPTION_EVENTS), 0);
    // Nothing happens: the descriptor stays quiet (a loop would not spin).
    EXPECT_FALSE(readable_within(fd, 100));
    EXPECT_EQ(recv_text(req), "late");
}

// An epoll loop serves a client in another thread on the descriptor alone:
// no time-outs, so a lost wake-up hangs the loop and the test fails on its
// bound.
TEST_P(PollOn, AnEpollLoopServesAClientThroughTheDescriptor) {
    void* rep = a.socket(KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, endpoint().c_str()), 0);
    int fd = get_int(rep, KRO_OPTION_FD);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ASSERT_EQ(::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);

    constexpr int requests = 300;
    std::thread client([&] {
        Ctx c;
        void* req = c.socket(KRO_SOCKET_REQUEST);
        set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 10000);
        ASSERT_EQ(kro_connect(req, endpoint().c_str()), 0);
        for (int i = 0; i <= requests; ++i) {
            // 'n' a char: GCC 12 at -O3 warns falsely (-Wrestrict) on a
            // one-letter string literal joined to a temporary string.
            std::string ask = i == requests ? "stop" : 'n' + std::to_string(i);
            send_text(req, ask);
            ASSERT_EQ(recv_text(req), "re " + ask);
        }
    });
    int served = 0;
    bool stop = false;
    int wakes = 0;
    while (!stop) {
        epoll_event got;
        ASSERT_EQ(::epoll_wait(ep, &got, 1, 10000), 1) << "no wake-up after " << served;
        ++wakes;
        for (int events; !stop && (events = get_int(rep, KRO_OPTION_EVENTS)) != 0;) {
            ASSERT_EQ(events, KRO_POLLIN);
            std::string ask = recv_text(rep);
            send_text(rep, "re " + ask);
            stop = ask == "stop";
            ++served;
        }
    }
    client.join();
    EXPECT_EQ(served, requests + 1);
    // Each wake-up had work to do most of the time; a descriptor that is
    // always readable would show many more wake-ups than requests.
    EXPECT_LE(wakes, 3 * (requests + 1));
    ::close(ep);
}

// A request for the watched socket read in by another thread's wait in the
// same context must still make the descriptor readable.
TEST_P(PollOn, NoWakeUpIsLostWhenAnotherThreadReadsTheRequestIn) {
    void* watched = a.socket(KRO_SOCKET_REPLY);
    void* busy = a.socket(KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(watched, endpoint("w").c_str()), 0);
    ASSERT_EQ(kro_bind(busy, endpoint("b").c_str()), 0);
    int fd = get_int(watched, KRO_OPTION_FD);
    ASSERT_EQ(get_int(watched, KRO_OPTION_EVENTS), 0);

    Ctx c;
    void* to_watched = c.socket(KRO_SOCKET_REQUEST);
    void* to_busy = c.socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(to_watched, endpoint("w").c_str()), 0);
    ASSERT_EQ(kro_connect(to_busy, endpoint("b").c_str()), 0);

    // Another thread waits in the context on the other socket and so runs
    // the loop that reads the watched socket's request in: the request is
    // sent before the one that releases it, so by the time it returns the
    // request sits in the library, not in the kernel, and only the library
    // can make the descriptor readable.
    std::thread waiter([&] { EXPECT_EQ(recv_text(busy), "release"); });
    send_text(to_watched, "for the watched");
    send_text(to_busy, "release");
    waiter.join();
    ASSERT_TRUE(readable_within(fd, 1000));
    int events = 0;
    auto t0 = Clock::now();
    while ((events = get_int(watched, KRO_OPTION_EVENTS)) == 0 && ms_since(t0) < 5000)
        ASSERT_TRUE(readable_within(fd, 5000));
    EXPECT_EQ(events, KRO_POLLIN);
    EXPECT_EQ(recv_text(watched), "for the watched");
}

TEST_F(Poll, DescriptorSignalsTermination) {
    void* rep = kro_socket(a.ctx, KRO_SOCKET_REPLY);
    ASSERT_NE(rep, nullptr);
    int fd = get_int(rep, KRO_OPTION_FD);
    EXPECT_EQ(get_int(rep, KRO_OPTION_EVENTS), 0);
    std::thread term([&] { EXPECT_EQ(kro_ctx_term(a.ctx), 0); });
    EXPECT_TRUE(readable_within(fd, 10000));
    int v;
    size_t len = sizeof v;
    auto t0 = Clock::now();
    while (kro_getsockopt(rep, KRO_OPTION_EVENTS, &v, &len) == 0 && ms_since(t0) < 10000)
        ASSERT_TRUE(readable_within(fd, 10000));
    EXPECT_EQ(kro_errno(), KRO_ETERM);
    EXPECT_EQ(kro_close(rep), 0);
    term.join();
    a.ctx = kro_ctx_new();
}

}  // namespace
