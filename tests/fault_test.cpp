// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Faults: a client process killed in the middle of a multi-frame request,
// a server process killed between a request and its reply, and processes
// that run out of descriptors.  After each, the survivors go on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kro.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

using stress::Frames;
using stress::ServerProcess;
using stress::ServerStats;

constexpr int bound_ms = 5000;  // upper bound on any one wait below

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.start(endpoint), "");
        baseline = server.stats();
        ASSERT_GE(baseline.fds, 0);
    }
    void TearDown() override {
        if (server.pid() > 0) {
            EXPECT_EQ(server.stop(), "");
        }
    }
    void expect_served(stress::Client& client, const std::string& tag) {
        Frames request = {"well-behaved", tag}, reply;
        EXPECT_EQ(client.ask(request, reply), 0) << tag;
        EXPECT_EQ(reply, request) << tag;
    }

    TempDir dir;
    std::string endpoint = dir.endpoint();
    ServerProcess server{STRESS_PEER};
    ServerStats baseline;
};

// A client process sends a request of three frames, the last 32 MiB, and
// is killed while most of it is still on its side: stopped dead right
// after the send, or busy handing the rest to the kernel.  A send hands the
// kernel more of a large frame whenever the reader makes room, so for the
// first case the server is stopped while the client sends: the request is
// then surely cut off when the client dies.
TEST_F(Faults, ClientKilledInTheMiddleOfAMultiFrameRequest) {
    stress::Client survivor(endpoint);
    expect_served(survivor, "before");
    unsigned long good = 1;
    for (int flush : {0, 1}) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE((flush ? "flushing, round " : "stopped, round ") + std::to_string(round));
            std::optional<stress::Stopped> held;
            if (flush == 0) {
                held.emplace(server.pid());
                ASSERT_TRUE(held->ok());
            }
            int signal_pipe[2];
            ASSERT_EQ(::pipe2(signal_pipe, O_CLOEXEC), 0);
            pid_t pid = stress::spawn({STRESS_PEER, "half", endpoint,
                                       std::to_string(signal_pipe[1]), std::to_string(flush)},
                                      {signal_pipe[1]});
            ASSERT_GT(pid, 0);
            ::close(signal_pipe[1]);
            pollfd p{signal_pipe[0], POLLIN, 0};
            char c = 0;
            bool sent = ::poll(&p, 1, bound_ms) == 1 && ::read(signal_pipe[0], &c, 1) == 1;
            ::close(signal_pipe[0]);
            ::kill(pid, SIGKILL);
            int status = 0;
            ASSERT_TRUE(stress::wait_exit(pid, bound_ms, status));
            held.reset();  // the server reads what the dead client left
            ASSERT_TRUE(sent) << "the client did not send: " << stress::describe_status(status);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << stress::describe_status(status);
            expect_served(survivor, "after a kill");
            ++good;
        }
        ServerStats now = server.wait_fds_at_most(baseline.fds + 1, bound_ms);
        EXPECT_EQ(now.fds, baseline.fds + 1) << "only the survivor's connection is left";
        if (flush == 0) {
            // Cut off inside the last frame: never delivered.  (A flushing
            // client may get its whole request across before the kill.)
            EXPECT_EQ(now.served, baseline.served + good);
        }
        if (stress::memory_figures_meaningful) {
            EXPECT_LT(now.rss_kb - baseline.rss_kb, 48 * 1024)
                << "partial requests are kept: RSS from " << baseline.rss_kb << " KiB to "
                << now.rss_kb << " KiB";
        }
    }
}

// The server receives a request and dies before replying: the waiting
// receive fails with ECONNRESET, and the client may send again, to a new
// server on the same endpoint (which replaces the dead one's socket file).
TEST_F(Faults, ServerKilledBetweenRequestAndReply) {
    stress::Client client(endpoint);
    expect_served(client, "before");
    ASSERT_EQ(stress::send_frames(client.socket(), {"\1hold", "a request"}), 0);
    ASSERT_TRUE(server.wait_held(bound_ms)) << "the server did not take the request";
    server.kill_now();
    Frames reply;
    EXPECT_EQ(stress::recv_frames(client.socket(), reply), ECONNRESET);

    ServerProcess second{STRESS_PEER};
    ASSERT_EQ(second.start(endpoint), "");
    expect_served(client, "after the restart");
    // Killed again, this time with a multi-frame request still unanswered.
    ASSERT_EQ(stress::send_frames(client.socket(), {"\1hold", std::string(100000, 'x'), ""}), 0);
    ASSERT_TRUE(second.wait_held(bound_ms));
    second.kill_now();
    EXPECT_EQ(stress::recv_frames(client.socket(), reply), ECONNRESET);
    ServerProcess third{STRESS_PEER};
    ASSERT_EQ(third.start(endpoint), "");
    expect_served(client, "after the second restart");
    EXPECT_EQ(third.stop(), "");
}

// The server process reaches its descriptor limit while many peers connect:
// it neither crashes nor spins, its clients go on being served, and the
// connections it could not take are served once descriptors are free.
TEST(FaultsAtTheLimit, ServerAtItsDescriptorLimitGoesOn) {
    TempDir dir;
    std::string endpoint = dir.endpoint();
    ServerProcess server{STRESS_PEER};
    ASSERT_EQ(server.start(endpoint), "");
    ServerStats baseline = server.stats();
    ASSERT_GE(baseline.fds, 0);
    ASSERT_LT(baseline.fds, 20);

    stress::Client client(endpoint);
    Frames reply;
    // Every path of a request is taken once before the limit is lowered.
    ASSERT_EQ(client.ask({"one"}, reply), 0);
    ASSERT_EQ(client.ask({"two"}, reply), 0);
    ASSERT_TRUE(server.lower_fd_limit(40));

    std::vector<stress::RawPeer> peers;
    for (int i = 0; i < 80; ++i) {
        peers.emplace_back(dir.file("ep"));
        ASSERT_GE(peers.back().fd(), 0) << "connection " << i;
        peers.back().send(stress::greeting(stress::request_type));
    }
    // The established client goes on.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(client.ask({"again", std::to_string(i)}, reply), 0) << i;
        EXPECT_EQ(reply, (Frames{"again", std::to_string(i)}));
    }
    ServerStats full = server.stats();
    EXPECT_LE(full.fds, 40);
    EXPECT_GE(full.fds, 36) << "the server did not accept up to its limit";

    // Idle at the limit with connections pending: it must not spin.  Half
    // a second of its CPU time is measured (this wait only sets the window).
    long long before = stress::cpu_ticks(server.pid());
    ::poll(nullptr, 0, 500);
    long long used = stress::cpu_ticks(server.pid()) - before;
    EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 8) << "server busy while idle at its limit";

    // A newcomer's request waits while the server cannot take it...
    stress::Client late(endpoint, bound_ms);
    ASSERT_EQ(stress::send_frames(late.socket(), {"late"}), 0);
    // ...and is answered once descriptors are free (or, had the library
    // refused the connection, answered when sent again).
    peers.clear();
    int err = stress::recv_frames(late.socket(), reply);
    if (err == ECONNRESET) err = late.ask({"late"}, reply);
    EXPECT_EQ(err, 0) << std::strerror(err);
    EXPECT_EQ(reply, Frames{"late"});
    ServerStats after = server.wait_fds_at_most(baseline.fds + 2, bound_ms);
    EXPECT_EQ(after.fds, baseline.fds + 2) << "the two clients' connections only";
    EXPECT_EQ(server.stop(), "");
}

// A process at its descriptor limit: calls that need a descriptor fail
// cleanly (EMFILE), established connections go on, and once descriptors
// are free again new connections form.  Runs in a child, whose limit can
// be lowered without harm to the test.
TEST(FaultsAtTheLimit, ClientProcessAtItsDescriptorLimitGoesOn) {
    TempDir dir;
    std::string ep = dir.endpoint(), ep2 = dir.endpoint("second");
    std::string failure = stress::run_in_child([&]() -> std::string {
        void* ctx = kro_ctx_new();
        void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        int timeout = bound_ms;
        for (void* s : {rep, req}) {
            kro_setsockopt(s, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
            kro_setsockopt(s, KRO_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
        }
        if (kro_bind(rep, ep.c_str()) != 0 || kro_connect(req, ep.c_str()) != 0)
            return "setup failed";
        auto round_trip = [&](void* client, const std::string& text) -> std::string {
            Frames got;
            if (int e = stress::send_frames(client, {text}))
                return "send: " + std::string(std::strerror(e));
            if (int e = stress::recv_frames(rep, got))
                return "server receive: " + std::string(std::strerror(e));
            if (got != Frames{text}) return "server got the wrong request";
            if (int e = stress::send_frames(rep, {text + "!"}))
                return "reply: " + std::string(std::strerror(e));
            if (int e = stress::recv_frames(client, got))
                return "receive: " + std::string(std::strerror(e));
            if (got != Frames{text + "!"}) return "wrong reply";
            return "";
        };
        if (std::string e = round_trip(req, "before"); !e.empty()) return e;

        // Use up every descriptor under a low limit.
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = static_cast<rlim_t>(stress::count_fds() + 16);
        if (::setrlimit(RLIMIT_NOFILE, &r) != 0) return "setrlimit failed";
        std::vector<int> spare;
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            spare.push_back(fd);
        }
        if (errno != EMFILE)
            return "filling the table ended with " + std::string(std::strerror(errno));

        if (std::string e = round_trip(req, "at the limit"); !e.empty())
            return "at the limit: " + e;
        void* rep2 = kro_socket(ctx, KRO_SOCKET_REPLY);
        if (rep2 == nullptr) return "kro_socket failed at the limit";
        if (kro_bind(rep2, ep2.c_str()) != -1 || kro_errno() != EMFILE)
            return "bind at the limit: expected EMFILE, got " +
                   std::string(std::strerror(kro_errno()));
        void* req2 = kro_socket(ctx, KRO_SOCKET_REQUEST);
        kro_setsockopt(req2, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
        kro_setsockopt(req2, KRO_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
        int rc = kro_connect(req2, ep.c_str());
        if (rc != 0 && kro_errno() != EMFILE)
            return "connect at the limit: " + std::string(std::strerror(kro_errno()));
        bool connected = rc == 0;  // a connect may also be left to retry later

        for (int i = 0; i < 4; ++i) {
            ::close(spare.back());
            spare.pop_back();
        }
        if (!connected && kro_connect(req2, ep.c_str()) != 0)
            return "connect with descriptors free: " + std::string(std::strerror(kro_errno()));
        if (std::string e = round_trip(req2, "new connection"); !e.empty())
            return "afterwards: " + e;
        if (std::string e = round_trip(req, "old connection"); !e.empty())
            return "afterwards: " + e;
        for (int fd : spare) ::close(fd);
        kro_close(req2);
        kro_close(rep2);
        kro_close(req);
        kro_close(rep);
        return kro_ctx_term(ctx) == 0 ? "" : "kro_ctx_term failed";
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
