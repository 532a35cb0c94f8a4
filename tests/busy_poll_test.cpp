// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of KRO_OPTION_BUSY_POLL: waits that spin end by their event, by
// their time-out, by the close of their channel's socket and by
// termination, in receives, sends and kro_poll; and the spin of each wait
// is bounded, so that a thread waiting for nothing costs at most the spin
// it asked for, or the short one a wait on inproc makes by default.
#include <gtest/gtest.h>
#include <kro.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "temp_endpoint.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int long_spin_us = 30'000'000;  // longer than any test waits
constexpr long bound_ms = 10'000;         // a generous upper bound on any wait here

long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

void set_int(void* s, int option, int value) {
    ASSERT_EQ(kro_setsockopt(s, option, &value, sizeof value), 0) << option << ": " << kro_errno();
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

// Processor time used by the calling thread, in milliseconds.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Processor time used by another thread so far, in milliseconds.
double cpu_ms_of(std::thread& thread) {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Waits until `thread` has spun for a while (its processor time grew by
// 20 ms after `started` was set): it is then surely inside its call,
// looking without sleeping.  False if it never did within the bound.
bool wait_spinning(std::thread& thread, const std::atomic<bool>& started) {
    auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
    while (!started && Clock::now() < deadline) std::this_thread::yield();
    double from = cpu_ms_of(thread);
    while (Clock::now() < deadline) {
        if (cpu_ms_of(thread) - from >= 20) return true;
        std::this_thread::yield();
    }
    return false;
}

// Binds `rep` on a private endpoint of `transport` ("ipc", "tcp" or
// "inproc") and connects `req` to it.
void bind_and_connect(void* rep, void* req, const std::string& transport, TempDir& dir,
                      const char* name) {
    std::string endpoint = transport == "tcp"      ? "tcp://127.0.0.1:0"
                           : transport == "inproc" ? inproc_endpoint(name)
                                                   : dir.endpoint();
    ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
    char bound[256];
    size_t size = sizeof bound;
    ASSERT_EQ(kro_getsockopt(rep, KRO_OPTION_LAST_ENDPOINT, bound, &size), 0);
    ASSERT_EQ(kro_connect(req, bound), 0);
}

// ---- waits that end by their event ---------------------------------------

struct EchoCase {
    const char* name;
    const char* transport;  // "ipc", "tcp" or "inproc"
    int threads;            // 0: the sockets themselves, else that many channels each side
};

const EchoCase echo_cases[] = {
    {"ipc, sockets", "ipc", 0},
    {"tcp, sockets", "tcp", 0},
    {"ipc, four channels a side", "ipc", 4},
    {"tcp, four channels a side", "tcp", 4},
    {"inproc, sockets", "inproc", 0},
    {"inproc, four channels a side", "inproc", 4},
};

// Both sides spin for longer than the whole exchange lasts, so that every
// wait ends in its spin, by its event; every reply must be the answer to
// its own request.  The server's channels end by the close of their
// socket, in the middle of a spin.
TEST(BusyPoll, WaitsEndByTheirEventAndEveryReplyIsItsRequests) {
    constexpr int rounds = 300;
    for (const EchoCase& c : echo_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        void* server_ctx = kro_ctx_new();
        void* client_ctx = kro_ctx_new();
        void* rep = kro_socket(server_ctx, KRO_SOCKET_REPLY);
        void* req = kro_socket(client_ctx, KRO_SOCKET_REQUEST);
        ASSERT_TRUE(rep && req);
        set_int(rep, KRO_OPTION_BUSY_POLL, long_spin_us);
        set_int(req, KRO_OPTION_BUSY_POLL, long_spin_us);
        ASSERT_NO_FATAL_FAILURE(bind_and_connect(rep, req, c.transport, dir, "busy"));

        const int sides = c.threads == 0 ? 1 : c.threads;
        std::vector<void*> server_handles, client_handles;
        for (int i = 0; i < sides; ++i) {
            server_handles.push_back(c.threads == 0 ? rep : kro_channel(rep));
            client_handles.push_back(c.threads == 0 ? req : kro_channel(req));
            ASSERT_NE(server_handles.back(), nullptr);
            ASSERT_NE(client_handles.back(), nullptr);
        }
        std::atomic<int> served{0};
        std::vector<int> server_ends(static_cast<size_t>(sides), 0);
        std::vector<std::thread> servers;
        for (int i = 0; i < sides; ++i) {
            servers.emplace_back([&, i] {
                void* h = server_handles[static_cast<size_t>(i)];
                for (;;) {
                    std::string q;
                    int err = recv_text(h, q);
                    // Counted as taken: the socket may close while the
                    // last reply's send returns, once the reply is out.
                    if (err == 0) ++served;
                    if (err == 0 && (err = send_text(h, "re:" + q)) == 0) {
                        if (c.threads == 0 && served == rounds) return;
                        continue;
                    }
                    server_ends[static_cast<size_t>(i)] = err;
                    return;
                }
            });
        }
        std::atomic<int> wrong{0}, failed{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < sides; ++i) {
            clients.emplace_back([&, i] {
                void* h = client_handles[static_cast<size_t>(i)];
                for (int r = 0; r < rounds / sides; ++r) {
                    std::string q = std::to_string(i) + "/" + std::to_string(r), a;
                    if (send_text(h, q) != 0 || recv_text(h, a) != 0) {
                        ++failed;
                        return;
                    }
                    if (a != "re:" + q) ++wrong;
                }
            });
        }
        for (auto& t : clients) t.join();
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(wrong, 0);
        if (c.threads != 0) {
            // The server's channels spin in a receive for a request that
            // never comes: closing their socket ends them.
            auto t0 = Clock::now();
            EXPECT_EQ(kro_close(rep), 0);
            for (auto& t : servers) t.join();
            EXPECT_LT(ms_since(t0), bound_ms);
            for (int err : server_ends) EXPECT_EQ(err, ENOTSOCK);
            for (void* h : server_handles) EXPECT_EQ(kro_close(h), 0);
            for (void* h : client_handles) EXPECT_EQ(kro_close(h), 0);
        } else {
            for (auto& t : servers) t.join();
            EXPECT_EQ(kro_close(rep), 0);
        }
        EXPECT_EQ(served, rounds / sides * sides);
        EXPECT_EQ(kro_close(req), 0);
        EXPECT_EQ(kro_ctx_term(client_ctx), 0);
        EXPECT_EQ(kro_ctx_term(server_ctx), 0);
    }
}

// Both ends in one context, on two threads, with a spin far shorter than
// the exchange: their waits alternate between spinning (a look at the
// event set that does not sleep) and sleeping as the loop's leader or a
// follower, so that one thread looks while the other sleeps.  A look must
// never take the sleeping leader's wake-up: every request and reply comes
// within the time-out, which a lost wake-up would run out.
TEST(BusyPoll, ShortSpinsInOneContextLoseNoWakeUp) {
    constexpr int rounds = 3000;
    for (const char* transport : {"ipc", "tcp", "inproc"}) {
        SCOPED_TRACE(transport);
        TempDir dir;
        void* ctx = kro_ctx_new();
        void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        ASSERT_TRUE(rep && req);
        for (void* s : {rep, req}) {
            set_int(s, KRO_OPTION_BUSY_POLL, 50);
            set_int(s, KRO_OPTION_RECEIVE_TIMEOUT, 2000);
            set_int(s, KRO_OPTION_SEND_TIMEOUT, 2000);
        }
        ASSERT_NO_FATAL_FAILURE(bind_and_connect(rep, req, transport, dir, "short-spin"));
        std::atomic<int> server_error{0};
        std::thread server([&] {
            for (int r = 0; r < rounds; ++r) {
                std::string q;
                int err = recv_text(rep, q);
                if (err == 0) err = send_text(rep, "re:" + q);
                if (err != 0) {
                    server_error = err;
                    return;
                }
            }
        });
        int done = 0, wrong = 0, client_error = 0;
        for (; done < rounds; ++done) {
            std::string q = std::to_string(done), a;
            if ((client_error = send_text(req, q)) != 0 || (client_error = recv_text(req, a)) != 0)
                break;
            if (a != "re:" + q) ++wrong;
        }
        server.join();
        EXPECT_EQ(done, rounds) << "stalled: " << kro_strerror(client_error);
        EXPECT_EQ(server_error, 0) << kro_strerror(server_error);
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(kro_close(req), 0);
        EXPECT_EQ(kro_close(rep), 0);
        EXPECT_EQ(kro_ctx_term(ctx), 0);
    }
}

// A send spinning for a peer goes out once the server appears: the spin's
// looks at the context run its reconnect timer and take the connection in.
TEST(BusyPoll, ASpinningSendEndsWhenItsPeerComes) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    set_int(req, KRO_OPTION_BUSY_POLL, long_spin_us);
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 10);
    ASSERT_EQ(kro_connect(req, dir.endpoint().c_str()), 0);
    std::atomic<bool> started{false};
    int sent = -1;
    std::thread sender([&] {
        started = true;
        sent = send_text(req, "first");
    });
    ASSERT_TRUE(wait_spinning(sender, started));
    void* server_ctx = kro_ctx_new();
    void* rep = kro_socket(server_ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    auto t0 = Clock::now();
    sender.join();
    EXPECT_LT(ms_since(t0), bound_ms);
    EXPECT_EQ(sent, 0);
    std::string q;
    ASSERT_EQ(recv_text(rep, q), 0);
    EXPECT_EQ(q, "first");
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_ctx_term(server_ctx), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

// ---- waits that end by their time-out ------------------------------------

// A spin far longer than the time-out ends at the time-out, for a receive
// with nothing coming, a send with no peer and a kro_poll.
TEST(BusyPoll, ATimeOutShorterThanTheSpinEndsTheWait) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    void* alone = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(alone, dir.endpoint("nobody").c_str()), 0);
    for (void* s : {rep, req, alone}) {
        set_int(s, KRO_OPTION_BUSY_POLL, long_spin_us);
        set_int(s, KRO_OPTION_RECEIVE_TIMEOUT, 50);
        set_int(s, KRO_OPTION_SEND_TIMEOUT, 50);
    }
    set_int(alone, KRO_OPTION_LINGER, 0);
    struct Case {
        const char* name;
        std::function<int()> wait;  // the call's result, -1 or 0 when it timed out
        int err;                    // kro_errno() after it, when it failed
    };
    const Case cases[] = {
        {"receive",
         [&] {
             char b[8];
             return kro_recv(rep, b, sizeof b, 0);
         },
         EAGAIN},
        {"send with no peer", [&] { return kro_send(alone, "x", 1, 0); }, EAGAIN},
        {"poll",
         [&] {
             kro_pollitem_t item = {rep, -1, KRO_POLLIN, 0};
             return kro_poll(&item, 1, 50);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t0 = Clock::now();
        int rc = c.wait();
        long took = ms_since(t0);
        if (c.err != 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(kro_errno(), c.err);
        } else {
            EXPECT_EQ(rc, 0);  // no item ready
        }
        EXPECT_GE(took, 45);
        EXPECT_LT(took, 2000) << "the spin went on past the time-out";
    }
    for (void* s : {rep, req, alone}) EXPECT_EQ(kro_close(s), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

// ---- waits that end by close and termination -----------------------------

// A thread spinning in a wait with no end of its own: another thread ends it.
struct EndCase {
    const char* name;
    bool channel;  // the wait is on a channel (else on the socket)
    bool poll;     // the wait is a kro_poll (else a receive)
    bool by_term;  // ended by kro_ctx_term (else by closing the socket)
};

const EndCase end_cases[] = {
    {"receive on a channel, its socket closed", true, false, false},
    {"poll of a channel, its socket closed", true, true, false},
    {"receive on a socket, the context terminated", false, false, true},
    {"receive on a channel, the context terminated", true, false, true},
    {"poll of a socket, the context terminated", false, true, true},
};

TEST(BusyPoll, ASpinningWaitEndsByCloseAndByTermination) {
    for (const EndCase& c : end_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        void* ctx = kro_ctx_new();
        void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
        set_int(rep, KRO_OPTION_BUSY_POLL, long_spin_us);
        void* handle = c.channel ? kro_channel(rep) : rep;
        ASSERT_NE(handle, nullptr);
        std::atomic<bool> started{false};
        int rc = 0, err = 0;
        short revents = 0;
        std::thread waiter([&] {
            started = true;
            if (c.poll) {
                kro_pollitem_t item = {handle, -1, KRO_POLLIN, 0};
                rc = kro_poll(&item, 1, -1);
                revents = item.revents;
            } else {
                char b[8];
                rc = kro_recv(handle, b, sizeof b, 0);
            }
            err = kro_errno();
            if (c.by_term && !c.channel) {
                EXPECT_EQ(kro_close(rep), 0);
            }
        });
        ASSERT_TRUE(wait_spinning(waiter, started));
        auto t0 = Clock::now();
        if (c.by_term) {
            if (c.channel) {
                // The channel's socket must close for termination to end.
                std::thread term([ctx] { EXPECT_EQ(kro_ctx_term(ctx), 0); });
                waiter.join();
                EXPECT_EQ(kro_close(rep), 0);
                term.join();
            } else {
                EXPECT_EQ(kro_ctx_term(ctx), 0);
                waiter.join();
            }
        } else {
            EXPECT_EQ(kro_close(rep), 0);
            waiter.join();
        }
        EXPECT_LT(ms_since(t0), bound_ms);
        if (c.poll && !c.by_term) {
            // A channel of a closed socket is readable with an error.
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(revents, KRO_POLLERR);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, c.by_term ? KRO_ETERM : ENOTSOCK);
        }
        if (c.channel) {
            EXPECT_EQ(kro_close(handle), 0);
        }
        if (!c.by_term) {
            EXPECT_EQ(kro_ctx_term(ctx), 0);
        }
    }
}

// ---- kro_poll --------------------------------------------------------------

// A kro_poll spinning on a socket sees a request another thread sends, and
// the socket's own receive then takes it.
TEST(BusyPoll, APollSpinningOnASocketSeesItsEvent) {
    TempDir dir;
    void* server_ctx = kro_ctx_new();
    void* client_ctx = kro_ctx_new();
    void* rep = kro_socket(server_ctx, KRO_SOCKET_REPLY);
    void* req = kro_socket(client_ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    ASSERT_EQ(kro_connect(req, dir.endpoint().c_str()), 0);
    set_int(rep, KRO_OPTION_BUSY_POLL, long_spin_us);
    for (int round = 0; round < 50; ++round) {
        std::atomic<bool> started{false};
        std::thread client([&] {
            started = true;
            std::string a;
            EXPECT_EQ(send_text(req, "q" + std::to_string(round)), 0);
            EXPECT_EQ(recv_text(req, a), 0);
            EXPECT_EQ(a, "q" + std::to_string(round));
        });
        kro_pollitem_t items[] = {{rep, -1, KRO_POLLIN, 0}};
        ASSERT_EQ(kro_poll(items, 1, bound_ms), 1);
        EXPECT_EQ(items[0].revents, KRO_POLLIN);
        std::string q;
        ASSERT_EQ(recv_text(rep, q), 0);
        ASSERT_EQ(send_text(rep, q), 0);
        client.join();
    }
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_ctx_term(client_ctx), 0);
    EXPECT_EQ(kro_ctx_term(server_ctx), 0);
}

// ---- the spin is bounded ---------------------------------------------------

struct CpuCase {
    const char* name;
    const char* transport;  // "ipc" or "inproc": a peer is connected over inproc
    int spin_us;            // KRO_OPTION_BUSY_POLL; -1: left unset, the default
    int timeout_ms;         // of each wait
    int waits;              // one after the other, about a second in all
    bool poll;              // kro_poll (else a receive)
    double min_ms;          // the processor time the spins must at least take
};

// Unset, a wait on an inproc connection spins by default, far shorter than
// this: the bound the test holds it to.
constexpr int default_spin_at_most_us = 1000;

const CpuCase cpu_cases[] = {
    {"one receive of a second, 1 ms spin", "ipc", 1000, 1000, 1, false, 0},
    {"ten receives of 100 ms, 1 ms spin", "ipc", 1000, 100, 10, false, 0},
    {"ten polls of 100 ms, 1 ms spin", "ipc", 1000, 100, 10, true, 0},
    {"one receive of a second, 200 ms spin", "ipc", 200'000, 1000, 1, false, 20},
    {"one poll of a second, 200 ms spin", "ipc", 200'000, 1000, 1, true, 20},
    {"inproc, one receive of a second, default spin", "inproc", -1, 1000, 1, false, 0},
    {"inproc, a hundred receives of 10 ms, default spin", "inproc", -1, 10, 100, false, 0},
    {"inproc, a hundred polls of 10 ms, default spin", "inproc", -1, 10, 100, true, 0},
    {"inproc, one receive of a second, 200 ms spin", "inproc", 200'000, 1000, 1, false, 20},
};

// A thread waiting for a second with nothing coming uses at most its
// waits' spins of processor time, plus a margin: each wait spins once,
// then sleeps.  A long spin does take processor time: it looks without
// sleeping.  The same holds of the spin a wait on inproc makes by default.
TEST(BusyPoll, TheSpinOfEachWaitIsBounded) {
    constexpr double margin_ms = 150;
    for (const CpuCase& c : cpu_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        void* ctx = kro_ctx_new();
        void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        if (std::string(c.transport) == "inproc") {
            ASSERT_NO_FATAL_FAILURE(bind_and_connect(rep, req, c.transport, dir, "bounded"));
            // One exchange first, so that the waits below have the connection
            // to spin on from their start.
            std::string got;
            ASSERT_EQ(send_text(req, "hello"), 0);
            ASSERT_EQ(recv_text(rep, got), 0);
            ASSERT_EQ(send_text(rep, got), 0);
            ASSERT_EQ(recv_text(req, got), 0);
            EXPECT_EQ(got, "hello");
        } else {
            ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
        }
        if (c.spin_us >= 0) set_int(rep, KRO_OPTION_BUSY_POLL, c.spin_us);
        int read_back = -1;
        size_t size = sizeof read_back;
        ASSERT_EQ(kro_getsockopt(rep, KRO_OPTION_BUSY_POLL, &read_back, &size), 0);
        EXPECT_EQ(read_back, c.spin_us >= 0 ? c.spin_us : 0) << "the option reads as it was set";
        set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, c.timeout_ms);
        double used = -1;
        std::thread waiter([&] {
            double from = thread_cpu_ms();
            for (int i = 0; i < c.waits; ++i) {
                if (c.poll) {
                    kro_pollitem_t item = {rep, -1, KRO_POLLIN, 0};
                    EXPECT_EQ(kro_poll(&item, 1, c.timeout_ms), 0);
                } else {
                    char b[8];
                    EXPECT_EQ(kro_recv(rep, b, sizeof b, 0), -1);
                    EXPECT_EQ(kro_errno(), EAGAIN);
                }
            }
            used = thread_cpu_ms() - from;
        });
        waiter.join();
        int spin_us = c.spin_us >= 0 ? c.spin_us : default_spin_at_most_us;
        double allowed = c.waits * (spin_us / 1000.0) + margin_ms;
        EXPECT_LE(used, allowed);
        EXPECT_GE(used, c.min_ms);
        EXPECT_EQ(kro_close(req), 0);
        EXPECT_EQ(kro_close(rep), 0);
        EXPECT_EQ(kro_ctx_term(ctx), 0);
    }
}

}  // namespace
