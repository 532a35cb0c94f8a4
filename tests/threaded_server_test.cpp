// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of a reply socket served by several threads, a channel each: many
// clients answered with their own replies; threads that stop serving while
// the others go on; a client that floods the server while another is
// served; termination with every thread blocked; a storm of connections.
// The hostile-peer cases run against such a server too (hostile_test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kro.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

using stress::Frames;

constexpr int bound_ms = 10000;  // against hangs only

void set_int(void* s, int option, int value) {
    ASSERT_EQ(kro_setsockopt(s, option, &value, sizeof value), 0) << kro_errno();
}

// A reply socket bound to a private endpoint, in a context of its own.
class Server {
public:
    Server() {
        ctx_ = kro_ctx_new();
        rep_ = kro_socket(ctx_, KRO_SOCKET_REPLY);
        bound_ = rep_ != nullptr && kro_bind(rep_, dir_.endpoint().c_str()) == 0;
    }
    // Closing the socket ends the threads that still serve (also when a
    // test stopped half way).
    ~Server() {
        close_socket();
        for (void* c : channels_) kro_close(c);
        kro_ctx_term(ctx_);
    }
    bool bound() const { return bound_; }
    std::string endpoint() const { return dir_.endpoint(); }
    void* socket() const { return rep_; }
    void* context() const { return ctx_; }
    // A thread serving on a channel of its own: echo, until `keep_on`
    // says no (it looks after each request, and after each receive that
    // timed out, `timeout_ms`); counts what it served in `served`.
    void serve(int timeout_ms, std::function<bool(int served, bool timed_out)> keep_on,
               std::atomic<int>* served = nullptr) {
        void* c = kro_channel(rep_);
        ASSERT_NE(c, nullptr);
        set_int(c, KRO_OPTION_RECEIVE_TIMEOUT, timeout_ms);
        channels_.push_back(c);
        std::atomic<bool> set{false};
        threads_.emplace_back([c, keep_on, served, &set] {
            // What the thread needs to wait at all (its wake-up descriptor)
            // is made before serve() returns, so that descriptors counted
            // later are the connections'.
            kro_pollitem_t item{c, -1, KRO_POLLIN, 0};
            kro_poll(&item, 1, 0);
            set = true;
            int mine = 0;
            for (;;) {
                Frames request;
                int err = stress::recv_frames(c, request);
                if (err == EAGAIN) {
                    if (!keep_on(mine, true)) return;
                    continue;
                }
                if (err != 0) return;  // closed or terminated
                ++mine;                // counted before the client can see its reply
                if (served) ++*served;
                err = stress::send_frames(c, request);
                if (err == ENOTSOCK || err == KRO_ETERM) return;
                ASSERT_EQ(err, 0);
                if (!keep_on(mine, false)) return;
            }
        });
        while (!set) std::this_thread::yield();
    }
    // Ends the threads serving for ever: closes the socket under them.
    void close_socket() {
        if (rep_ != nullptr) kro_close(rep_);
        rep_ = nullptr;
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    TempDir dir_;
    void* ctx_ = nullptr;
    void* rep_ = nullptr;
    bool bound_ = false;
    std::vector<void*> channels_;
    std::vector<std::thread> threads_;
};

bool forever(int, bool) { return true; }

// Client processes, each making requests one after another and checking
// that every reply is its own request; plus client threads here with
// several channels each in flight at once: every reply is its request.
TEST(ThreadedServer, ManyClientsEachGetTheirOwnReplies) {
    stress::ServerConfig config;
    config.threads = 8;
    stress::ServerProcess server(STRESS_PEER);
    TempDir dir;
    ASSERT_EQ(server.start(dir.endpoint(), config), "");
    std::vector<pid_t> clients;
    for (int id = 0; id < 6; ++id)
        clients.push_back(stress::spawn({STRESS_PEER, "client", dir.endpoint(), std::to_string(id),
                                         "300", std::to_string(bound_ms)}));
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; ++k) {
        threads.emplace_back([&, k] {
            stress::Client client(dir.endpoint(), bound_ms);
            std::vector<void*> mine;
            for (int i = 0; i < 8; ++i) mine.push_back(kro_channel(client.socket()));
            for (int round = 0; round < 50; ++round) {
                for (size_t i = 0; i < mine.size(); ++i)
                    ASSERT_EQ(stress::send_frames(
                                  mine[i], stress::load_request(100 + k, round * 8 + int(i))),
                              0);
                for (size_t i = 0; i < mine.size(); ++i) {
                    Frames reply;
                    ASSERT_EQ(stress::recv_frames(mine[i], reply), 0);
                    EXPECT_EQ(reply, stress::load_request(100 + k, round * 8 + int(i)));
                }
            }
            for (void* c : mine) kro_close(c);
        });
    }
    for (auto& t : threads) t.join();
    for (pid_t pid : clients) {
        int status = 0;
        ASSERT_TRUE(stress::wait_exit(pid, 60000, status));
        EXPECT_EQ(stress::describe_status(status), "exited 0");
    }
    EXPECT_EQ(server.stats().served, 6u * 300 + 3u * 50 * 8);
    EXPECT_EQ(server.stop(), "");
}

// One thread closes its channel after its first request, another stops at
// its first receive that times out; the others go on serving, and no
// request is lost on the way.
TEST(ThreadedServer, ThreadsThatStopLeaveTheOthersServing) {
    Server server;
    ASSERT_TRUE(server.bound());
    std::atomic<int> served{0};
    std::atomic<bool> quitter_done{false}, idler_done{false};
    stress::Client client(server.endpoint(), bound_ms);
    int round = 0;
    auto ask = [&](int n) {
        for (int i = 0; i < n; ++i, ++round) {
            Frames request = stress::load_request(1, round), reply;
            ASSERT_EQ(client.ask(request, reply), 0) << round;
            ASSERT_EQ(reply, request) << round;
        }
    };
    // The first thread, alone at first, serves one request and closes its
    // channel.
    server.serve(bound_ms, [&](int, bool) {
        quitter_done = true;
        return false;
    });
    ask(1);
    server.serve(50, [&](int, bool timed_out) {
        if (!timed_out) return true;
        idler_done = true;
        return false;
    });
    for (int i = 0; i < 2; ++i) server.serve(bound_ms, forever, &served);
    ask(100);
    EXPECT_TRUE(quitter_done);
    // Nothing comes for a while: the idle thread's receive times out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    kro_pollitem_t item{client.socket(), -1, KRO_POLLIN, 0};
    while (!idler_done && std::chrono::steady_clock::now() < deadline) kro_poll(&item, 1, 10);
    EXPECT_TRUE(idler_done);
    const int before = served;
    ask(200);
    EXPECT_EQ(served - before, 200) << "the two threads left served every request";
    server.close_socket();
}

// A raw client that pipelines requests without pause, reading its replies
// as they come, does not keep a well-behaved client waiting: every one of
// the latter's requests is answered while the flood goes on.
TEST(ThreadedServer, AFloodingClientDoesNotStarveTheOthers) {
    Server server;
    ASSERT_TRUE(server.bound());
    for (int i = 0; i < 4; ++i) server.serve(bound_ms, forever);
    stress::RawPeer flooder(server.endpoint());
    ASSERT_GE(flooder.fd(), 0);
    ASSERT_TRUE(flooder.send(stress::greeting(stress::request_type)));
    std::atomic<bool> stop{false};
    std::atomic<long> flood_replies{0};
    std::thread flood([&] {
        std::string batch;
        for (uint32_t id = 1; id <= 500; ++id) batch += stress::encode({"flood"}, id);
        std::thread reader([&] {
            std::string greeting = flooder.read_exactly(8, bound_ms);
            Frames frames;
            uint32_t id = 0;
            while (flooder.read_message(frames, id, 1000)) ++flood_replies;
        });
        while (!stop && flooder.send(batch)) {
        }
        ::shutdown(flooder.fd(), SHUT_RDWR);  // ends the reader's reads
        reader.join();
    });
    stress::Client client(server.endpoint(), bound_ms);
    for (int i = 0; i < 100; ++i) {
        Frames request = stress::load_request(7, i), reply;
        ASSERT_EQ(client.ask(request, reply), 0) << i;
        ASSERT_EQ(reply, request) << i;
    }
    stop = true;
    flood.join();
    EXPECT_GT(flood_replies, 500) << "the flood was answered too";
    server.close_socket();
}

// Termination wakes every thread blocked on the socket's channels.
TEST(ThreadedServer, TerminationWakesEveryThread) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    const int n = 8;
    std::vector<int> results(n, 0);
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int t = 0; t < n; ++t) {
        void* c = kro_channel(rep);
        ASSERT_NE(c, nullptr);
        threads.emplace_back([&, t, c] {
            ++started;
            char buf[8];
            results[t] = kro_recv(c, buf, sizeof buf, 0) < 0 ? kro_errno() : 0;
            EXPECT_EQ(kro_close(c), 0);
        });
    }
    while (started < n) std::this_thread::yield();
    std::thread term([&] { EXPECT_EQ(kro_ctx_term(ctx), 0); });
    for (auto& t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, KRO_ETERM);
    EXPECT_EQ(kro_close(rep), 0);
    term.join();
}

// Another process connects and closes in a loop as fast as it can; the
// threads serve a well-behaved client all the while, and the server holds
// no descriptor more once the storm is over.
TEST(ThreadedServer, AConnectionStormDoesNotStopTheService) {
    Server server;
    ASSERT_TRUE(server.bound());
    // The storm's process is forked before any thread starts (a child of a
    // process with threads may find a lock held for ever), and storms once
    // told to; it stops when the other end of `stop` closes.
    int start[2], stop[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe2(stop, O_NONBLOCK), 0);
    const std::string path = server.endpoint().substr(6);
    pid_t storm = ::fork();
    ASSERT_GE(storm, 0);
    if (storm == 0) {
        ::close(start[1]);
        ::close(stop[1]);
        char byte;
        if (::read(start[0], &byte, 1) != 1) ::_exit(1);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        for (long i = 0; i < 200000; ++i) {
            if (::read(stop[0], &byte, 1) == 0) break;  // told to stop
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd >= 0) {
                ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
                ::close(fd);
            }
        }
        ::_exit(0);
    }
    ::close(start[0]);
    ::close(stop[0]);
    for (int i = 0; i < 4; ++i) server.serve(bound_ms, forever);
    stress::Client client(server.endpoint(), bound_ms);
    Frames reply;
    ASSERT_EQ(client.ask({"first"}, reply), 0);
    const int fds_before = stress::count_fds();
    ASSERT_EQ(::write(start[1], "g", 1), 1);
    ::close(start[1]);
    for (int i = 0; i < 200; ++i) {
        Frames request = stress::load_request(3, i);
        ASSERT_EQ(client.ask(request, reply), 0) << i;
        ASSERT_EQ(reply, request) << i;
    }
    ::close(stop[1]);
    int status = 0;
    ASSERT_TRUE(stress::wait_exit(storm, bound_ms, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << stress::describe_status(status);
    // Connections are accepted in the order they came: once a connection
    // made after the storm is answered, every stormed one was accepted,
    // and the count of descriptors can only fall.  They are all closed by
    // the server in time.
    {
        stress::RawPeer marker(server.endpoint());
        ASSERT_GE(marker.fd(), 0);
        ASSERT_TRUE(
            marker.send(stress::greeting(stress::request_type) + stress::encode({"marker"}, 1)));
        ASSERT_EQ(marker.read_exactly(8, bound_ms).size(), 8u);  // the greeting
        Frames frames;
        uint32_t id = 0;
        ASSERT_TRUE(marker.read_message(frames, id, bound_ms));
        EXPECT_EQ(frames, Frames{"marker"});
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (stress::count_fds() > fds_before && std::chrono::steady_clock::now() < deadline)
        ASSERT_EQ(client.ask({"drain"}, reply), 0);
    EXPECT_LE(stress::count_fds(), fds_before);
    server.close_socket();
}

}  // namespace
