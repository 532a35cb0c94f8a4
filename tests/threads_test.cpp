// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of one context used from several threads: each socket on one thread
// at a time, the two ends of a pair on different threads, several pairs at
// once.  Over ipc and inproc; run under ThreadSanitizer too.
#include <gtest/gtest.h>
#include <kro.h>

#include <string>
#include <thread>
#include <vector>

#include "temp_endpoint.hpp"

namespace {

// Both ends of a pair run to this same count, so serve() returns once ask() has had its last
// reply, and the joins can finish.
constexpr int requests = 500;

// Echoes exactly the rc bytes received. An empty request fails the check, since rc must be above
// zero.
void serve(void* rep, int count) {
    char buf[64];
    for (int i = 0; i < count; ++i) {
        int rc = kro_recv(rep, buf, sizeof buf, 0);
        ASSERT_GT(rc, 0) << kro_errno();
        ASSERT_EQ(kro_send(rep, buf, static_cast<size_t>(rc), 0), rc);
    }
}

// Keeps one request in flight at a time. The tag and number make each text distinct within a test:
// tag "pair2-" with i 499 gives "pair2-499", 9 bytes of the 64 in buf, so a reply meant for
// another pair or an earlier round fails the comparison.
void ask(void* req, const std::string& tag, int count) {
    char buf[64];
    for (int i = 0; i < count; ++i) {
        std::string q = tag + std::to_string(i);
        ASSERT_EQ(kro_send(req, q.data(), q.size(), 0), static_cast<int>(q.size()));
        int rc = kro_recv(req, buf, sizeof buf, 0);
        // Must come before the string is built: a failed receive's negative rc would turn into a
        // huge size_t.
        ASSERT_EQ(rc, static_cast<int>(q.size())) << kro_errno();
        ASSERT_EQ(std::string(buf, static_cast<size_t>(rc)), q);
    }
}

// Over ipc and over inproc.
class Threads : public ::testing::TestWithParam<const char*> {
protected:
    std::string endpoint(const std::string& name = "ep") {
        // Wrapped in std::string to compare the text; == on two const char* would compare
        // addresses.
        return std::string(GetParam()) == "inproc" ? inproc_endpoint(name) : dir.endpoint(name);
    }
    TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Transports, Threads, ::testing::Values("ipc", "inproc"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_P(Threads, EndsOfOnePairOnTwoThreadsOfOneContext) {
    const std::string ep = endpoint();
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    // From here until the join, rep belongs to the server thread and req to this one.
    std::thread server([&] { serve(rep, requests); });
    ask(req, "q", requests);
    server.join();
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

TEST_P(Threads, SeveralPairsOfOneContextAtOnce) {
    void* ctx = kro_ctx_new();
    constexpr int pairs = 4;
    std::vector<std::thread> threads;
    std::vector<void*> sockets;
    for (int p = 0; p < pairs; ++p) {
        std::string name = "p";
        name += std::to_string(p);
        std::string ep = endpoint(name);
        void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
        ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
        sockets.push_back(rep);
        sockets.push_back(req);
        // Captured by value, because rep, req and p end with each loop pass while the threads run
        // on.
        threads.emplace_back([rep] { serve(rep, requests); });
        threads.emplace_back([req, p] {
            std::string tag = "pair";
            tag += std::to_string(p);
            tag += "-";
            ask(req, tag, requests);
        });
    }
    // No socket is closed until every thread using one has ended.
    for (auto& t : threads) t.join();
    for (void* s : sockets) EXPECT_EQ(kro_close(s), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

}  // namespace
