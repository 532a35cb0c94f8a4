// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Load: one reply socket and many clients, every request different, every
// reply checked against its request; nothing may be lost, and the server's
// descriptors and memory must not grow.  Client processes against a server
// process (a small run by default, the full 64 x 10,000 with
// KRO_LOAD_FULL=1), and client threads against a server thread, in one
// shared context or a context each (for ThreadSanitizer).
#include <gtest/gtest.h>
#include <kro.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

using stress::Frames;
using stress::ServerStats;
using Clock = std::chrono::steady_clock;

// Runs `clients` client processes of `requests` requests each against one
// server process, watching the server's figures as it goes.
void run_process_load(int clients, int requests, int timeout_s) {
    // Locals are destroyed in reverse order, so the directory holding the endpoint outlives the
    // server object declared after it.
    TempDir dir;
    std::string endpoint = dir.endpoint();
    stress::ServerProcess server{STRESS_PEER};
    ASSERT_EQ(server.start(endpoint), "");
    // Taken before any client exists: the later counts of requests and descriptors are judged as
    // differences from these figures.
    ServerStats baseline = server.stats();
    ASSERT_GE(baseline.fds, 0);
    const unsigned long total = static_cast<unsigned long>(clients) * requests;

    auto started = Clock::now();
    auto deadline = started + std::chrono::seconds(timeout_s);
    struct Child {
        pid_t pid;
        int pidfd;
        // Until waitpid stores a real status, -1 does not read as a normal exit, so a child never
        // reaped would count as failed.
        int status = -1;
    };
    std::vector<Child> children;
    for (int id = 0; id < clients; ++id) {
        pid_t pid = stress::spawn({STRESS_PEER, "client", endpoint, std::to_string(id),
                                   std::to_string(requests), "20000"});
        ASSERT_GT(pid, 0);
        // A pidfd becomes readable when its process exits, so one poll can watch all the clients
        // and still time out. Setting it to -1 later marks the child as reaped.
        children.push_back({pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))});
        ASSERT_GE(children.back().pidfd, 0) << "pidfd_open";
    }

    // Wait for the clients, sampling the server's figures meanwhile.
    ServerStats warm, last = baseline;
    int max_fds = baseline.fds;
    size_t running = children.size();
    while (running > 0 && Clock::now() < deadline) {
        // Both vectors are rebuilt each round from the children not yet reaped, and entry i of one
        // belongs to entry i of the other. The pointers stay valid because children no longer
        // grows.
        std::vector<pollfd> fds;
        std::vector<Child*> waiting;
        for (auto& c : children)
            if (c.pidfd >= 0) {
                fds.push_back({c.pidfd, POLLIN, 0});
                waiting.push_back(&c);
            }
        ::poll(fds.data(), fds.size(), 200);
        // The poll gives up after 200 ms, so the server is sampled even when no client ends. If it
        // is interrupted, revents is still the zero set above and nothing is reaped.
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            Child& c = *waiting[i];
            ::waitpid(c.pid, &c.status, 0);
            ::close(c.pidfd);
            c.pidfd = -1;
            --running;
        }
        last = server.stats();
        if (last.fds > max_fds) max_fds = last.fds;
        // Memory growth is measured from the first sample with a tenth of the requests served, so
        // that what the server allocates while starting up does not count. For 16 x 1000 requests
        // that is 1600 served.
        if (warm.fds < 0 && last.served - baseline.served >= total / 10) warm = last;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Only clients that outlived the deadline still have a pidfd here. They are killed before the
    // wait, which would otherwise block, and their signal status then counts them as failed below
    // too.
    for (auto& c : children) {
        if (c.pidfd < 0) continue;
        ADD_FAILURE() << "client " << c.pid << " still running after " << timeout_s << " s";
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &c.status, 0);
        ::close(c.pidfd);
    }
    int failed = 0;
    for (size_t id = 0; id < children.size(); ++id) {
        int status = children[id].status;
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            ++failed;
            ADD_FAILURE() << "client " << id << " " << stress::describe_status(status);
        }
    }
    // The server may still be closing connections after the last client has exited, so the final
    // figures are read once its descriptors have had time to fall back to the baseline.
    ServerStats after = server.wait_fds_at_most(baseline.fds, 5000);
    // If no sample reached a tenth, the last one stands in, so the growth is never computed from
    // an unset figure.
    if (warm.fds < 0) warm = last;

    EXPECT_EQ(failed, 0);
    EXPECT_EQ(after.served - baseline.served, total) << "requests lost or answered twice";
    EXPECT_EQ(after.fds, baseline.fds) << "descriptors left behind";
    // One connection for each client and four descriptors to spare: with 16 clients, at most 20
    // above the baseline. The peak is that of the samples, so a shorter one between them goes
    // unseen.
    EXPECT_LE(max_fds, baseline.fds + clients + 4);
    if (stress::memory_figures_meaningful) {
        EXPECT_LT(after.rss_kb - warm.rss_kb, 16 * 1024) << "the server grew under load";
    }
    std::printf(
        "load: %d clients x %d requests = %lu in %.2f s (%.0f/s); server descriptors "
        "%d before, at most %d during, %d after; server RSS %ld KiB at the start, "
        "%ld KiB at 10%%, %ld KiB after\n",
        clients, requests, total, seconds, total / seconds, baseline.fds, max_fds, after.fds,
        baseline.rss_kb, warm.rss_kb, after.rss_kb);
    ::testing::Test::RecordProperty("seconds", std::to_string(seconds));
    ::testing::Test::RecordProperty("rss_kb_after", std::to_string(after.rss_kb));
    EXPECT_EQ(server.stop(), "");
}

TEST(LoadProcesses, SixteenClientProcessesAThousandRequestsEach) { run_process_load(16, 1000, 60); }

TEST(LoadFull, SixtyFourClientProcessesTenThousandRequestsEach) {
    // Only the variable's presence counts: any value, even 0, starts the full run.
    if (std::getenv("KRO_LOAD_FULL") == nullptr)
        GTEST_SKIP() << "the full load runs with KRO_LOAD_FULL=1 (ctest --preset load-full)";
    run_process_load(64, 10000, 600);
}

// Client threads against a server thread in this process.
void run_thread_load(bool shared_context, int clients, int requests) {
    // This thread's wake-up descriptor is made on its first wait and kept
    // for its life; make it now so that it counts before and after alike.
    {
        void* ctx = kro_ctx_new();
        void* s = kro_socket(ctx, KRO_SOCKET_REPLY);
        // Nothing is bound and the timeout is zero, so the receive fails at once, having made the
        // descriptor.
        int zero = 0;
        kro_setsockopt(s, KRO_OPTION_RECEIVE_TIMEOUT, &zero, sizeof zero);
        char c;
        EXPECT_EQ(kro_recv(s, &c, 1, 0), -1);
        kro_close(s);
        kro_ctx_term(ctx);
    }
    int fds_before = stress::count_fds();

    TempDir dir;
    std::string endpoint = dir.endpoint();
    void* server_ctx = kro_ctx_new();
    void* rep = kro_socket(server_ctx, KRO_SOCKET_REPLY);
    int timeout = 20000;
    kro_setsockopt(rep, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    // This must come before any thread starts: a failed ASSERT returns from the function, and
    // destroying a joinable std::thread ends the program.
    ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);

    const int total = clients * requests;
    std::string server_error;
    std::thread server([&] {
        // The server echoes an exact number of requests, 8 x 200 = 1600 in the shared case, and
        // then ends by itself. If a client gives up early, the receive timeout ends the loop
        // instead.
        for (int i = 0; i < total; ++i) {
            Frames request;
            if (int err = stress::recv_frames(rep, request)) {
                server_error = "receive " + std::to_string(i) + ": " + std::strerror(err);
                return;
            }
            if (int err = stress::send_frames(rep, request)) {
                server_error = "send " + std::to_string(i) + ": " + std::strerror(err);
                return;
            }
        }
    });
    // Sized before the threads start, so each client writes only its own element, the vector never
    // moves, and no lock is needed. The strings are read after the joins.
    std::vector<std::string> errors(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int id = 0; id < clients; ++id) {
        // The id is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, id] {
            std::string& error = errors[static_cast<size_t>(id)];
            void* ctx = shared_context ? server_ctx : kro_ctx_new();
            void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
            kro_setsockopt(req, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
            kro_setsockopt(req, KRO_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
            if (kro_connect(req, endpoint.c_str()) != 0) error = "connect failed";
            // A non-empty error also stops the loop, so a failed connect sends nothing but still
            // reaches the close below.
            for (int seq = 0; seq < requests && error.empty(); ++seq) {
                // The request is built from the client's id and the sequence number, so a reply
                // meant for another client or an earlier request shows up as a mismatch.
                Frames request = stress::load_request(id, seq), reply;
                if (int err = stress::send_frames(req, request))
                    error = "send " + std::to_string(seq) + ": " + std::strerror(err);
                else if (int err2 = stress::recv_frames(req, reply))
                    error = "receive " + std::to_string(seq) + ": " + std::strerror(err2);
                else if (reply != request)
                    error = "reply " + std::to_string(seq) + " is not its request";
            }
            kro_close(req);
            if (!shared_context) kro_ctx_term(ctx);
        });
    }
    // Clients are joined first, since the server waits for their requests. Only then are the reply
    // socket and its context closed, when no thread uses them any more.
    for (auto& t : threads) t.join();
    server.join();
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_ctx_term(server_ctx), 0);
    EXPECT_EQ(server_error, "");
    for (int id = 0; id < clients; ++id) EXPECT_EQ(errors[static_cast<size_t>(id)], "") << id;
    EXPECT_EQ(stress::count_fds(), fds_before) << "descriptors left behind";
}

TEST(LoadThreads, EightClientThreadsInOneSharedContext) { run_thread_load(true, 8, 200); }

TEST(LoadThreads, EightClientThreadsWithAContextEach) { run_thread_load(false, 8, 400); }

}  // namespace
