// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// The event core under pressure: a wait whose time-out has passed ends
// however busy the context is (a storm of connections that come, write and
// go), a client that floods requests does not starve the others, and a
// burst of 10,000 connections at once is accepted and served in full.
#include <gtest/gtest.h>
#include <kro.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using stress::Frames;

long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

void set_int(void* socket, int option, int value) {
    ASSERT_EQ(kro_setsockopt(socket, option, &value, sizeof value), 0) << option;
}

// Children that run until the write end of a pipe closes.
class Children {
public:
    Children() {
        if (::pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    }
    ~Children() { stop_and_wait(); }
    // Forks a child that calls `step` until stopped (or until it returns
    // false), then exits with `status()`'s value.
    template <typename Step, typename Status>
    void start(Step step, Status status) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(stop_[1]);
            for (;;) {
                pollfd p{stop_[0], POLLIN, 0};
                if (::poll(&p, 1, 0) != 0) break;
                if (!step()) break;
            }
            ::_exit(status());
        }
        pids_.push_back(pid);
    }
    // Stops every child; their exit statuses, in start order.
    std::vector<int> stop_and_wait() {
        if (stop_[1] >= 0) ::close(stop_[1]);
        stop_[1] = -1;
        std::vector<int> statuses;
        for (pid_t pid : pids_) {
            int status = -1;
            if (!stress::wait_exit(pid, 30000, status)) status = -1;
            statuses.push_back(status);
        }
        pids_.clear();
        if (stop_[0] >= 0) ::close(stop_[0]);
        stop_[0] = -1;
        return statuses;
    }

private:
    int stop_[2];
    std::vector<pid_t> pids_;
};

bool exited_zero(int status) {
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One connection that says a few wrong bytes and goes.
bool hit_and_run(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    // A full backlog makes connect wait, and a listener that closes does
    // not always end that wait: bound it.
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        (void)!::write(fd, "not a greeting", 14);
    ::close(fd);
    return true;
}

// A request socket waits for a reply with a 200 ms time-out on one socket
// while three processes connect, write and close in a loop on another
// socket of the same context, and a well-behaved client is served by that
// other socket between the time-outs.
TEST(EventCore, TimeOutsEndOnTimeDuringAConnectionStorm) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    void* stormed = kro_socket(ctx, KRO_SOCKET_REPLY);
    void* silent = kro_socket(ctx, KRO_SOCKET_REPLY);
    void* asker = kro_socket(ctx, KRO_SOCKET_REQUEST);
    for (void* s : {stormed, silent, asker}) set_int(s, KRO_OPTION_LINGER, 0);
    ASSERT_EQ(kro_bind(stormed, dir.endpoint("storm").c_str()), 0);
    ASSERT_EQ(kro_bind(silent, dir.endpoint("silent").c_str()), 0);
    ASSERT_EQ(kro_connect(asker, dir.endpoint("silent").c_str()), 0);
    set_int(asker, KRO_OPTION_RECEIVE_TIMEOUT, 200);
    set_int(stormed, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
    ASSERT_EQ(kro_send(asker, "never answered", 14, 0), 14);

    Children children;
    std::string storm_path = dir.file("storm");
    for (int i = 0; i < 3; ++i)
        children.start([&] { return hit_and_run(storm_path); }, [] { return 0; });
    // The well-behaved client: asks until stopped; exits 1 if a reply was
    // not its own request (a request cut short by the end of the test is
    // no fault).
    int answered = 0;
    bool wrong = false;
    std::string endpoint = dir.endpoint("storm");
    stress::Client* client = nullptr;
    children.start(
        [&] {
            if (client == nullptr) client = new stress::Client(endpoint, 2000);
            Frames request = {"ping", std::to_string(answered)}, reply;
            if (client->ask(request, reply) != 0) return false;
            if (reply != request) {
                wrong = true;
                return false;
            }
            ++answered;
            return true;
        },
        [&] { return wrong ? 1 : 0; });

    for (int round = 0; round < 8; ++round) {
        auto t0 = Clock::now();
        char buf[16];
        EXPECT_EQ(kro_recv(asker, buf, sizeof buf, 0), -1) << round;
        EXPECT_EQ(kro_errno(), EAGAIN) << round;
        long took = ms_since(t0);
        EXPECT_GE(took, 200) << round;
        EXPECT_LT(took, 300) << round;
        // The stormed socket keeps serving its client.
        Frames request;
        ASSERT_EQ(stress::recv_frames(stormed, request), 0) << round;
        ASSERT_EQ(request.size(), 2u);
        EXPECT_EQ(request[0], "ping");
        ASSERT_EQ(stress::send_frames(stormed, request), 0);
    }
    // Stopping the children: the client may be in the middle of a request
    // that nobody answers any more; closing the socket makes its time-out
    // short work.
    kro_close(stormed);
    kro_close(silent);
    kro_close(asker);
    std::vector<int> statuses = children.stop_and_wait();
    for (size_t i = 0; i < statuses.size(); ++i) EXPECT_TRUE(exited_zero(statuses[i])) << i;
    kro_ctx_term(ctx);
}

// One client pipelines 200 requests over a raw connection; a request
// socket asking in between is answered within two turns each time.
TEST(EventCore, AFloodingClientDoesNotStarveTheOthers) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    set_int(rep, KRO_OPTION_LINGER, 0);
    set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);

    stress::RawPeer flooder(dir.file("ep"));
    ASSERT_GE(flooder.fd(), 0);
    std::string flood = stress::greeting(stress::request_type);
    for (int i = 0; i < 200; ++i) flood += stress::encode({"flood", std::to_string(i)});
    ASSERT_TRUE(flooder.send(flood));

    void* other_ctx = kro_ctx_new();
    void* polite = kro_socket(other_ctx, KRO_SOCKET_REQUEST);
    set_int(polite, KRO_OPTION_LINGER, 0);
    set_int(polite, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
    ASSERT_EQ(kro_connect(polite, dir.endpoint().c_str()), 0);

    int flood_served = 0;
    for (int ask = 0; ask < 20; ++ask) {
        Frames question = {"polite", std::to_string(ask)};
        ASSERT_EQ(stress::send_frames(polite, question), 0);
        int turns = 0;
        for (;;) {
            Frames request;
            ASSERT_EQ(stress::recv_frames(rep, request), 0);
            ASSERT_EQ(stress::send_frames(rep, request), 0);
            ++turns;
            if (request[0] == "polite") {
                EXPECT_EQ(request, question);
                break;
            }
            ASSERT_EQ(request[0], "flood");
            EXPECT_EQ(request[1], std::to_string(flood_served));  // in order
            ++flood_served;
        }
        EXPECT_LE(turns, 2) << "ask " << ask;
        Frames reply;
        ASSERT_EQ(stress::recv_frames(polite, reply), 0);
        EXPECT_EQ(reply, question);
    }
    EXPECT_LT(flood_served, 200);  // the flood was still going
    kro_close(polite);
    kro_ctx_term(other_ctx);
    kro_close(rep);
    kro_ctx_term(ctx);
}

// 10,000 raw clients connect at once, each with one request, to a server in
// a process of its own; every one of them is answered.
TEST(EventCore, ABurstOfTenThousandConnectionsIsServedInFull) {
    constexpr int clients = 10000;
    rlimit r{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
    if (r.rlim_max < clients + 200) GTEST_SKIP() << "descriptor limit " << r.rlim_max;

    TempDir dir;
    stress::ServerProcess server(STRESS_PEER);
    stress::ServerConfig config;
    config.fd_limit = clients + 200;
    ASSERT_EQ(server.start(dir.endpoint(), config), "");

    std::string failure = stress::run_in_child(
        [&]() -> std::string {
            rlimit mine = r;
            mine.rlim_cur = static_cast<rlim_t>(clients + 100);
            if (::setrlimit(RLIMIT_NOFILE, &mine) != 0) return "setrlimit failed";
            std::vector<stress::RawPeer> peers;
            peers.reserve(clients);
            // All connect and ask before any reply is read.
            for (int i = 0; i < clients; ++i) {
                peers.emplace_back(dir.file("ep"));
                if (peers.back().fd() < 0) return "connect " + std::to_string(i) + " failed";
                std::string hello = stress::greeting(stress::request_type) +
                                    stress::encode({"burst", std::to_string(i)});
                if (!peers.back().send(hello)) return "send " + std::to_string(i) + " failed";
            }
            for (int i = 0; i < clients; ++i) {
                std::string expect = stress::greeting(stress::reply_type) +
                                     stress::encode({"burst", std::to_string(i)});
                std::string got = peers[static_cast<size_t>(i)].read_exactly(expect.size(), 30000);
                if (got != expect) return "client " + std::to_string(i) + " got a wrong reply";
            }
            return "";
        },
        120000);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(server.stop(), "");
}

}  // namespace
