// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// A context's I/O thread (KRO_CONTEXT_IO_THREADS): its option's contract;
// a server whose handler computes for longer than its clients' heartbeat
// time-out keeps them and greets newcomers, and so does a client that
// computes while its server pings it (each case beside the same without the
// thread, which loses them, so that the heartbeats are shown to be short
// enough to matter); termination and closes while it runs; many threads
// with every reply checked; a forked child, which knows nothing of its
// parent's contexts and may make its own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <kro.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.hpp"
#include "temp_endpoint.hpp"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot follow threads started in the child of a threaded
// process (it takes them for its parent's, still running): there the fork
// test's child makes its own context without an I/O thread.
constexpr int kChildIoThreads = 0;
#else
constexpr int kChildIoThreads = 1;
#endif

namespace {

using Clock = std::chrono::steady_clock;
using stress::Frames;

constexpr int kHeartbeat = 100;         // ms
constexpr int kHeartbeatTimeout = 400;  // ms
// How long a handler computes: far longer than the heartbeat time-out.
constexpr auto kCompute = std::chrono::milliseconds(1500);

long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

constexpr size_t kGreetingSize = 8;  // stress::greeting's

// Work that calls nothing of the library for `how_long`.
void compute(std::chrono::milliseconds how_long) {
    volatile unsigned long sum = 0;
    const auto until = Clock::now() + how_long;
    while (Clock::now() < until)
        for (int i = 0; i < 10000; ++i) sum = sum + static_cast<unsigned long>(i);
}

// The threads of this process named as the I/O thread names itself.
int io_threads_running() {
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "kro-io") ++count;
    }
    ::closedir(tasks);
    return count;
}

// The voluntary context switches of this process's I/O threads so far: one
// for each time such a thread slept and was woken.
long io_thread_wakeups() {
    long count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "kro-io") continue;
        std::ifstream status(task + "/status");
        const std::string key = "voluntary_ctxt_switches:";
        for (std::string line; std::getline(status, line);)
            if (line.rfind(key, 0) == 0) count += std::stol(line.substr(key.size()));
    }
    ::closedir(tasks);
    return count;
}

// A context with `io_threads` I/O threads, terminated when it goes.
struct Ctx {
    void* handle;
    explicit Ctx(int io_threads) : handle(kro_ctx_new()) {
        if (handle != nullptr && kro_ctx_set(handle, KRO_CONTEXT_IO_THREADS, io_threads) != 0) {
            kro_ctx_term(handle);
            handle = nullptr;
        }
    }
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;
    ~Ctx() {
        if (handle != nullptr) kro_ctx_term(handle);
    }
};

void* heartbeat_socket(void* ctx, int type) {
    void* s = kro_socket(ctx, type);
    if (s == nullptr) return nullptr;
    int values[][2] = {{KRO_OPTION_HEARTBEAT_INTERVAL, kHeartbeat},
                       {KRO_OPTION_HEARTBEAT_TIMEOUT, kHeartbeatTimeout},
                       {KRO_OPTION_LINGER, 0},
                       {KRO_OPTION_RECEIVE_TIMEOUT, 10000},
                       {KRO_OPTION_SEND_TIMEOUT, 10000}};
    for (auto& v : values) kro_setsockopt(s, v[0], &v[1], sizeof v[1]);
    return s;
}

// ---- the option ------------------------------------------------------------

TEST(IoThreadOption, Contract) {
    void* ctx = kro_ctx_new();
    ASSERT_NE(ctx, nullptr);
    struct Case {
        int option, value, result, err;
    } cases[] = {
        {KRO_CONTEXT_IO_THREADS, 1, 0, 0},
        {KRO_CONTEXT_IO_THREADS, 0, 0, 0},
        {KRO_CONTEXT_IO_THREADS, 2, -1, EINVAL},
        {KRO_CONTEXT_IO_THREADS, -1, -1, EINVAL},
        {0, 0, -1, EINVAL},
        {2, 1, -1, EINVAL},
        {KRO_CONTEXT_IO_THREADS, 1, 0, 0},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(kro_ctx_set(ctx, c.option, c.value), c.result) << c.option << " " << c.value;
        if (c.result != 0) {
            EXPECT_EQ(errno, c.err) << c.option << " " << c.value;
        }
    }
    int dummy = 0;
    EXPECT_EQ(kro_ctx_set(nullptr, KRO_CONTEXT_IO_THREADS, 1), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(kro_ctx_set(&dummy, KRO_CONTEXT_IO_THREADS, 1), -1);
    EXPECT_EQ(errno, EFAULT);

    // Once a socket was made, even closed again, the count is fixed.
    void* s = kro_socket(ctx, KRO_SOCKET_REPLY);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kro_ctx_set(ctx, KRO_CONTEXT_IO_THREADS, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kro_close(s), 0);
    EXPECT_EQ(kro_ctx_set(ctx, KRO_CONTEXT_IO_THREADS, 1), -1);
    EXPECT_EQ(errno, EINVAL);

    // While termination waits for a socket to close: KRO_ETERM.
    s = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_NE(s, nullptr);
    std::thread term([ctx] { kro_ctx_term(ctx); });
    int err = 0;
    for (auto t0 = Clock::now(); ms_since(t0) < 10000;) {
        if (kro_ctx_set(ctx, KRO_CONTEXT_IO_THREADS, 1) != 0 && (err = errno) == KRO_ETERM) break;
        std::this_thread::yield();
    }
    EXPECT_EQ(err, KRO_ETERM);
    EXPECT_EQ(kro_close(s), 0);
    term.join();
    EXPECT_EQ(kro_ctx_set(ctx, KRO_CONTEXT_IO_THREADS, 1), -1);
    EXPECT_EQ(errno, EFAULT);  // terminated: no longer a context
}

// 0 starts nothing; 1 starts one thread with the first socket; termination
// ends it.
TEST(IoThreadOption, ThreadLivesFromFirstSocketToTermination) {
    const int before = io_threads_running();
    ASSERT_GE(before, 0);
    for (int wanted : {0, 1}) {
        Ctx ctx(wanted);
        ASSERT_NE(ctx.handle, nullptr);
        EXPECT_EQ(io_threads_running(), before) << "no thread before the first socket";
        void* s = kro_socket(ctx.handle, KRO_SOCKET_REPLY);
        ASSERT_NE(s, nullptr);
        void* s2 = kro_socket(ctx.handle, KRO_SOCKET_REQUEST);
        ASSERT_NE(s2, nullptr);
        EXPECT_EQ(io_threads_running(), before + wanted) << wanted;
        kro_close(s);
        kro_close(s2);
        kro_ctx_term(ctx.handle);
        ctx.handle = nullptr;
        // Joined; the kernel lets its task go a moment after.
        int now = io_threads_running();
        for (auto t0 = Clock::now(); now != before && ms_since(t0) < 2000;) {
            std::this_thread::yield();
            now = io_threads_running();
        }
        EXPECT_EQ(now, before) << "termination ends it";
    }
}

// ---- a server that computes ------------------------------------------------

// One reply socket on a thread of its own whose handler computes for
// kCompute per request, in a context with `io_threads`.
class ComputingServer {
public:
    ComputingServer(const std::string& endpoint, int io_threads) : ctx_(io_threads) {
        rep_ = ctx_.handle ? heartbeat_socket(ctx_.handle, KRO_SOCKET_REPLY) : nullptr;
        ok_ = rep_ != nullptr && kro_bind(rep_, endpoint.c_str()) == 0;
        if (!ok_) return;
        thread_ = std::thread([this] {
            Frames request;
            while (stress::recv_frames(rep_, request) == 0) {
                taken_ = true;
                compute(kCompute);
                if (stress::send_frames(rep_, request) != 0) break;
            }
        });
    }
    ~ComputingServer() {
        if (rep_ != nullptr) {
            std::thread term([this] { kro_ctx_term(ctx_.handle); });
            if (thread_.joinable()) thread_.join();
            kro_close(rep_);
            term.join();
            ctx_.handle = nullptr;
        }
    }
    ComputingServer(const ComputingServer&) = delete;
    ComputingServer& operator=(const ComputingServer&) = delete;
    bool ok() const { return ok_; }
    // Whether its handler has taken a request (and computes, or did).
    bool taken() const { return taken_; }

private:
    Ctx ctx_;
    void* rep_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> taken_{false};
    std::thread thread_;
};

struct ServerCase {
    int io_threads;
    bool keeps_clients;
};

void PrintTo(const ServerCase& c, std::ostream* os) {
    *os << "io_threads=" << c.io_threads << (c.keeps_clients ? ", keeps clients" : ", loses them");
}

class ComputingServerTest : public ::testing::TestWithParam<ServerCase> {};

// The client asks with heartbeats of 100 ms / 400 ms; the handler computes
// 1.5 s.  Meanwhile a raw peer connects and waits for the server's greeting.
// Before the request the server's thread waits in a receive for a while.
TEST_P(ComputingServerTest, AnswersOnHeartbeatsAndGreetsNewcomers) {
    const ServerCase c = GetParam();
    TempDir dir;
    const std::string endpoint = dir.endpoint();
    ComputingServer server(endpoint, c.io_threads);
    ASSERT_TRUE(server.ok());

    void* ctx = kro_ctx_new();
    void* req = heartbeat_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_NE(req, nullptr);
    ASSERT_EQ(kro_connect(req, endpoint.c_str()), 0);
    int result = -1;
    int err = 0;
    Frames reply;
    std::thread client([&] {
        // The client thinks before it asks, for several of the I/O thread's
        // ticks, while the server's thread waits in its receive: the I/O
        // thread sleeps until that call leaves, and must wake when it does.
        compute(std::chrono::milliseconds(60));
        result = stress::send_frames(req, {"compute", "this"});
        if (result == 0) result = stress::recv_frames(req, reply);
        err = result;
    });
    // Once the handler computes, a newcomer connects.
    for (auto t0 = Clock::now(); !server.taken() && ms_since(t0) < 10000;)
        std::this_thread::yield();
    ASSERT_TRUE(server.taken());
    stress::RawPeer newcomer(endpoint);
    ASSERT_GE(newcomer.fd(), 0);
    auto t0 = Clock::now();
    std::string greeting = newcomer.read_exactly(kGreetingSize, 1000);
    long greeted_ms = ms_since(t0);
    client.join();

    if (c.keeps_clients) {
        EXPECT_EQ(err, 0) << kro_strerror(err);
        EXPECT_EQ(reply, (Frames{"compute", "this"}));
        EXPECT_EQ(greeting, stress::greeting(stress::reply_type)) << greeted_ms << " ms";
        EXPECT_LT(greeted_ms, 1000);
    } else {
        // Without the thread nobody answers the pings: the client gives up.
        EXPECT_EQ(err, ECONNRESET) << kro_strerror(err);
        EXPECT_EQ(greeting, "") << "greeted while the handler computed";
    }
    kro_close(req);
    kro_ctx_term(ctx);
}

INSTANTIATE_TEST_SUITE_P(IoThreads, ComputingServerTest,
                         ::testing::Values(ServerCase{1, true}, ServerCase{0, false}),
                         [](const auto& info) {
                             return info.param.io_threads ? std::string("WithThread")
                                                          : std::string("WithoutThread");
                         });

// ---- a client that computes ------------------------------------------------

class ComputingClientTest : public ::testing::TestWithParam<ServerCase> {};

// The server pings its clients (100 ms / 400 ms) and drops one that does
// not answer.  The client, with or without its thread, asks, computes
// 1.5 s without a call, and asks again; the server then says whether it
// dropped a connection for want of heartbeats.
TEST_P(ComputingClientTest, AnswersPingsWhileItsApplicationComputes) {
    const ServerCase c = GetParam();
    TempDir dir;
    const std::string endpoint = dir.endpoint();
    void* server_ctx = kro_ctx_new();
    void* rep = heartbeat_socket(server_ctx, KRO_SOCKET_REPLY);
    ASSERT_NE(rep, nullptr);
    ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
    std::atomic<int> served{0};
    std::thread server([&] {
        Frames request;
        while (served < 2 && stress::recv_frames(rep, request) == 0 &&
               stress::send_frames(rep, request) == 0)
            ++served;
    });

    {
        Ctx ctx(c.io_threads);
        ASSERT_NE(ctx.handle, nullptr);
        void* req = heartbeat_socket(ctx.handle, KRO_SOCKET_REQUEST);
        ASSERT_NE(req, nullptr);
        ASSERT_EQ(kro_connect(req, endpoint.c_str()), 0);
        Frames reply;
        ASSERT_EQ(stress::send_frames(req, {"first"}), 0);
        ASSERT_EQ(stress::recv_frames(req, reply), 0);
        EXPECT_EQ(reply, Frames{"first"});
        compute(kCompute);
        ASSERT_EQ(stress::send_frames(req, {"second"}), 0);
        ASSERT_EQ(stress::recv_frames(req, reply), 0);
        EXPECT_EQ(reply, Frames{"second"});
        kro_close(req);
    }
    server.join();
    EXPECT_EQ(served, 2);
    std::string fault = stress::text_option(rep, KRO_OPTION_LAST_PEER_ERROR);
    if (c.keeps_clients) {
        EXPECT_EQ(fault, "");
    } else {
        EXPECT_NE(fault.find("heartbeat"), std::string::npos) << fault;
    }
    kro_close(rep);
    kro_ctx_term(server_ctx);
}

INSTANTIATE_TEST_SUITE_P(IoThreads, ComputingClientTest,
                         ::testing::Values(ServerCase{1, true}, ServerCase{0, false}),
                         [](const auto& info) {
                             return info.param.io_threads ? std::string("WithThread")
                                                          : std::string("WithoutThread");
                         });

// ---- off the message path ------------------------------------------------

// The server's context has an I/O thread, which has been in the loop (it
// greeted a raw peer while no call was under way).  Then this thread makes
// round trips through it as fast as it can: the first call sends the I/O
// thread aside, and it stays there while calls keep coming, waking only for
// its ticks.  On the message path it would wake for every request.
TEST(IoThreadMessagePath, StaysAsideWhileTheApplicationCalls) {
    TempDir dir;
    const std::string endpoint = dir.endpoint();
    Ctx server_ctx(1);
    void* rep = heartbeat_socket(server_ctx.handle, KRO_SOCKET_REPLY);
    ASSERT_NE(rep, nullptr);
    ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
    void* client_ctx = kro_ctx_new();
    void* req = heartbeat_socket(client_ctx, KRO_SOCKET_REQUEST);
    ASSERT_NE(req, nullptr);
    ASSERT_EQ(kro_connect(req, endpoint.c_str()), 0);
    stress::RawPeer peer(endpoint);
    ASSERT_EQ(peer.read_exactly(kGreetingSize, 5000), stress::greeting(stress::reply_type));
    // A quick call first, over before the I/O thread may have looked.
    int value = 0;
    size_t length = sizeof value;
    ASSERT_EQ(kro_getsockopt(rep, KRO_OPTION_RECEIVE_TIMEOUT, &value, &length), 0);

    constexpr int kRounds = 3000;
    const long before = io_thread_wakeups();
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        Frames got;
        const Frames request{std::to_string(i)};
        ASSERT_EQ(stress::send_frames(req, request), 0);
        ASSERT_EQ(stress::recv_frames(rep, got), 0);
        ASSERT_EQ(stress::send_frames(rep, got), 0);
        ASSERT_EQ(stress::recv_frames(req, got), 0);
        ASSERT_EQ(got, request);
    }
    const long elapsed_ms = ms_since(t0);
    const long woken = io_thread_wakeups() - before;
    // Its ticks (one each 10 ms), twice over, and a few more.
    EXPECT_LT(woken, 20 + elapsed_ms / 5)
        << woken << " wake-ups, " << elapsed_ms << " ms for " << kRounds << " round trips";
    kro_close(req);
    kro_ctx_term(client_ctx);
    kro_close(rep);
}

// ---- termination and closes while it runs ------------------------------------

// A bound reply socket whose I/O thread has greeted a raw peer: the thread
// has been in the loop, and is idle there now.
TEST(IoThreadTermination, WhileIdle) {
    TempDir dir;
    const std::string endpoint = dir.endpoint();
    Ctx ctx(1);
    void* rep = heartbeat_socket(ctx.handle, KRO_SOCKET_REPLY);
    ASSERT_NE(rep, nullptr);
    ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
    stress::RawPeer peer(endpoint);
    ASSERT_EQ(peer.read_exactly(kGreetingSize, 5000), stress::greeting(stress::reply_type));
    ASSERT_EQ(kro_close(rep), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(kro_ctx_term(ctx.handle), 0);
    ctx.handle = nullptr;
    EXPECT_LT(ms_since(t0), 2000);
    EXPECT_TRUE(peer.closed_within(2000));
}

// Termination from another thread while a handler computes, and while
// another thread is blocked in a receive: the blocked one is woken with
// KRO_ETERM, the computing one gets it at its next call, and termination
// returns once both closed their sockets.
TEST(IoThreadTermination, WhileHandlerComputesAndReceiverBlocks) {
    TempDir dir;
    const std::string endpoint = dir.endpoint();
    void* ctx = kro_ctx_new();
    ASSERT_EQ(kro_ctx_set(ctx, KRO_CONTEXT_IO_THREADS, 1), 0);
    void* rep = heartbeat_socket(ctx, KRO_SOCKET_REPLY);
    void* idle_rep = heartbeat_socket(ctx, KRO_SOCKET_REPLY);
    ASSERT_NE(rep, nullptr);
    ASSERT_NE(idle_rep, nullptr);
    int forever = -1;
    ASSERT_EQ(kro_setsockopt(idle_rep, KRO_OPTION_RECEIVE_TIMEOUT, &forever, sizeof forever), 0);
    ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
    ASSERT_EQ(kro_bind(idle_rep, dir.endpoint("idle").c_str()), 0);

    std::atomic<bool> computing{false};
    std::atomic<bool> terminating{false};
    int handler_err = 0;
    int blocked_err = 0;
    std::thread handler([&] {
        Frames request;
        if (stress::recv_frames(rep, request) != 0) return;
        computing = true;
        // Computes until termination has begun, and a while beyond.
        while (!terminating) std::this_thread::yield();
        compute(std::chrono::milliseconds(300));
        handler_err = stress::send_frames(rep, request);
        kro_close(rep);
    });
    std::thread blocked([&] {
        Frames request;
        blocked_err = stress::recv_frames(idle_rep, request);
        kro_close(idle_rep);
    });

    stress::Client client(endpoint);
    std::thread asking([&] {
        Frames reply;
        client.ask({"work"}, reply);
    });
    for (auto t0 = Clock::now(); !computing && ms_since(t0) < 10000;) std::this_thread::yield();
    ASSERT_TRUE(computing);
    std::thread term([&] {
        terminating = true;
        kro_ctx_term(ctx);
    });
    term.join();
    handler.join();
    blocked.join();
    EXPECT_EQ(handler_err, KRO_ETERM);
    EXPECT_EQ(blocked_err, KRO_ETERM);
    asking.join();
}

// Sockets made, used and closed over and over while the I/O thread moves
// the context's other connections (a raw peer greeted on each round shows
// that it ran between the closes).
TEST(IoThreadTermination, SocketsClosedWhileItRuns) {
    TempDir dir;
    Ctx ctx(1);
    void* keep = heartbeat_socket(ctx.handle, KRO_SOCKET_REPLY);
    ASSERT_NE(keep, nullptr);
    const std::string kept = dir.endpoint("kept");
    ASSERT_EQ(kro_bind(keep, kept.c_str()), 0);
    for (int round = 0; round < 30; ++round) {
        const std::string endpoint = dir.endpoint("r" + std::to_string(round));
        void* rep = heartbeat_socket(ctx.handle, KRO_SOCKET_REPLY);
        void* req = heartbeat_socket(ctx.handle, KRO_SOCKET_REQUEST);
        ASSERT_NE(rep, nullptr);
        ASSERT_NE(req, nullptr);
        ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
        ASSERT_EQ(kro_connect(req, endpoint.c_str()), 0);
        ASSERT_EQ(stress::send_frames(req, {"ping", std::to_string(round)}), 0);
        // The I/O thread delivers and greets while no call is under way.
        stress::RawPeer peer(kept);
        ASSERT_EQ(peer.read_exactly(kGreetingSize, 5000), stress::greeting(stress::reply_type))
            << round;
        Frames request;
        ASSERT_EQ(stress::recv_frames(rep, request), 0);
        EXPECT_EQ(request, (Frames{"ping", std::to_string(round)}));
        // Closed with the reply owed, and the request unanswered.
        if (round % 2 == 0) {
            ASSERT_EQ(kro_close(rep), 0);
            ASSERT_EQ(kro_close(req), 0);
        } else {
            ASSERT_EQ(kro_close(req), 0);
            ASSERT_EQ(kro_close(rep), 0);
        }
    }
    kro_close(keep);
}

// ---- many threads ----------------------------------------------------------

// A server of four threads on channels and eight client threads of three
// channels each, every context with its I/O thread, and every reply checked
// against its request.
TEST(IoThreadLoad, ManyThreadsEveryReplyChecked) {
    TempDir dir;
    const std::string endpoint = dir.endpoint();
    Ctx server_ctx(1);
    void* rep = heartbeat_socket(server_ctx.handle, KRO_SOCKET_REPLY);
    ASSERT_NE(rep, nullptr);
    ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
    constexpr int kServerThreads = 4;
    std::vector<std::thread> servers;
    std::vector<void*> server_channels;
    for (int i = 0; i < kServerThreads; ++i) {
        void* ch = kro_channel(rep);
        ASSERT_NE(ch, nullptr);
        server_channels.push_back(ch);
        servers.emplace_back([ch] {
            Frames request;
            while (stress::recv_frames(ch, request) == 0) {
                // Now and then a pause between calls, for the I/O thread.
                if (request[1].back() == '7') compute(std::chrono::milliseconds(2));
                Frames reply{"re", request[0], request[1]};
                if (stress::send_frames(ch, reply) != 0) break;
            }
        });
    }

    constexpr int kClients = 8;
    constexpr int kChannels = 3;
    constexpr int kRequests = 150;
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    std::vector<std::unique_ptr<Ctx>> client_ctxs;
    for (int c = 0; c < kClients; ++c) {
        client_ctxs.push_back(std::make_unique<Ctx>(1));
        void* ctx = client_ctxs.back()->handle;
        ASSERT_NE(ctx, nullptr);
        clients.emplace_back([&, ctx, c] {
            void* req = heartbeat_socket(ctx, KRO_SOCKET_REQUEST);
            if (req == nullptr || kro_connect(req, endpoint.c_str()) != 0) {
                ++failed;
                return;
            }
            std::vector<void*> channels;
            for (int k = 0; k < kChannels; ++k) channels.push_back(kro_channel(req));
            for (int n = 0; n < kRequests; ++n) {
                for (int k = 0; k < kChannels; ++k) {
                    std::string who = std::to_string(c) + "/" + std::to_string(k);
                    if (stress::send_frames(channels[k], {who, std::to_string(n)}) != 0) ++failed;
                }
                for (int k = 0; k < kChannels; ++k) {
                    std::string who = std::to_string(c) + "/" + std::to_string(k);
                    Frames reply;
                    if (stress::recv_frames(channels[k], reply) != 0) {
                        ++failed;
                    } else if (reply != Frames{"re", who, std::to_string(n)}) {
                        ++wrong;
                    } else {
                        ++answered;
                    }
                }
            }
            for (void* ch : channels) kro_close(ch);
            kro_close(req);
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(answered, kClients * kChannels * kRequests);
    client_ctxs.clear();

    std::thread term([&] { kro_ctx_term(server_ctx.handle); });
    for (auto& t : servers) t.join();
    for (void* ch : server_channels) kro_close(ch);
    kro_close(rep);
    term.join();
    server_ctx.handle = nullptr;
}

// ---- fork ------------------------------------------------------------------

// The parent serves with its I/O thread running when it forks.  In the
// child its context, socket and channel are unknown handles: every call
// fails and touches nothing; a new context of the child's own, with an I/O
// thread, works.  The parent's connections go on unharmed.
TEST(IoThreadFork, ChildKnowsNothingOfParentsContexts) {
    TempDir dir;
    const std::string endpoint = dir.endpoint();
    Ctx ctx(1);
    void* rep = heartbeat_socket(ctx.handle, KRO_SOCKET_REPLY);
    ASSERT_NE(rep, nullptr);
    ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
    void* channel = kro_channel(rep);
    ASSERT_NE(channel, nullptr);
    std::thread server([channel] {
        Frames request;
        while (stress::recv_frames(channel, request) == 0 &&
               stress::send_frames(channel, request) == 0) {
        }
    });
    stress::Client client(endpoint);
    Frames reply;
    ASSERT_EQ(client.ask({"before"}, reply), 0);

    const std::string child_endpoint = dir.endpoint("child");
    void* parent_ctx = ctx.handle;
    void* parent_req = client.socket();
    std::string outcome = stress::run_in_child([&]() -> std::string {
        char byte = 0;
        if (kro_ctx_term(parent_ctx) != -1 || errno != EFAULT)
            return "kro_ctx_term on the parent's";
        if (kro_ctx_set(parent_ctx, KRO_CONTEXT_IO_THREADS, 1) != -1 || errno != EFAULT)
            return "kro_ctx_set on the parent's";
        if (kro_socket(parent_ctx, KRO_SOCKET_REQUEST) != nullptr || errno != EFAULT)
            return "kro_socket on the parent's";
        for (void* handle : {rep, channel, parent_req}) {
            if (kro_send(handle, &byte, 1, 0) != -1 || errno != ENOTSOCK)
                return "kro_send on the parent's";
            if (kro_recv(handle, &byte, 1, 0) != -1 || errno != ENOTSOCK)
                return "kro_recv on the parent's";
            if (kro_close(handle) != -1 || errno != ENOTSOCK) return "kro_close on the parent's";
        }
        void* own = kro_ctx_new();
        if (own == nullptr || kro_ctx_set(own, KRO_CONTEXT_IO_THREADS, kChildIoThreads) != 0)
            return "a context of its own";
        void* r = heartbeat_socket(own, KRO_SOCKET_REPLY);
        void* q = heartbeat_socket(own, KRO_SOCKET_REQUEST);
        if (r == nullptr || q == nullptr || kro_bind(r, child_endpoint.c_str()) != 0 ||
            kro_connect(q, child_endpoint.c_str()) != 0)
            return "sockets of its own";
        Frames got;
        if (stress::send_frames(q, {"child"}) != 0 || stress::recv_frames(r, got) != 0 ||
            stress::send_frames(r, got) != 0 || stress::recv_frames(q, got) != 0 ||
            got != Frames{"child"})
            return "a round trip of its own";
        if (io_threads_running() != kChildIoThreads)
            return "the parent's I/O thread seen in the child, or its own missing";
        kro_close(q);
        kro_close(r);
        if (kro_ctx_term(own) != 0) return "terminating its own";
        return "";
    });
    EXPECT_EQ(outcome, "");
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(client.ask({"after", std::to_string(i)}, reply), 0);
        EXPECT_EQ(reply, (Frames{"after", std::to_string(i)}));
    }
    std::thread term([&] { kro_ctx_term(ctx.handle); });
    server.join();
    kro_close(channel);
    kro_close(rep);
    term.join();
    ctx.handle = nullptr;
}

}  // namespace
