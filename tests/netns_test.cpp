// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Heartbeats across a network path that goes away: a server and a client in
// two network namespaces of this test's own, joined by a veth pair.  Once a
// request has been answered the link is cut (both ends of the pair taken
// down: packets vanish, nothing resets the connection), and the next
// request's receive fails with ECONNRESET within a few heartbeat time-outs,
// far within its own receive time-out.  Needs root (CI runs as root) and
// iproute2; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kro.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "stress_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int sh(const std::string& command) {
    std::string quiet = command + " >/dev/null 2>&1";
    return std::system(quiet.c_str());
}

// Two namespaces "kro-a-PID" and "kro-b-PID" with a veth pair between
// them: 10.X.Y.1 in a, 10.X.Y.2 in b; removed when destroyed.
class Namespaces {
public:
    Namespaces() {
        int pid = static_cast<int>(::getpid());
        a_ = "kro-a-" + std::to_string(pid);
        b_ = "kro-b-" + std::to_string(pid);
        link_a_ = "kroa" + std::to_string(pid % 100000);
        link_b_ = "krob" + std::to_string(pid % 100000);
        std::string net =
            "10." + std::to_string(100 + pid % 100) + "." + std::to_string((pid / 100) % 250) + ".";
        address_a_ = net + "1";
        std::string address_b = net + "2";
        ok_ = sh("ip netns add " + a_) == 0 && sh("ip netns add " + b_) == 0 &&
              sh("ip link add " + link_a_ + " netns " + a_ + " type veth peer name " + link_b_ +
                 " netns " + b_) == 0 &&
              sh(in_a("ip addr add " + address_a_ + "/24 dev " + link_a_)) == 0 &&
              sh(in_b("ip addr add " + address_b + "/24 dev " + link_b_)) == 0 &&
              sh(in_a("ip link set " + link_a_ + " up")) == 0 &&
              sh(in_b("ip link set " + link_b_ + " up")) == 0 &&
              sh(in_a("ip link set lo up")) == 0 && sh(in_b("ip link set lo up")) == 0;
    }
    ~Namespaces() {
        sh("ip netns del " + a_);
        sh("ip netns del " + b_);
    }
    bool ok() const { return ok_; }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }
    const std::string& address_a() const { return address_a_; }
    // Takes the link down at both ends: from now on packets are lost.
    bool cut() {
        return sh(in_a("ip link set " + link_a_ + " down")) == 0 &&
               sh(in_b("ip link set " + link_b_ + " down")) == 0;
    }

private:
    std::string in_a(const std::string& c) const { return "ip netns exec " + a_ + " " + c; }
    std::string in_b(const std::string& c) const { return "ip netns exec " + b_ + " " + c; }
    std::string a_, b_, link_a_, link_b_, address_a_;
    bool ok_ = false;
};

// Moves the calling (single-threaded) process into namespace `name`.
bool enter(const std::string& name) {
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

void set_int(void* socket, int option, int value) {
    kro_setsockopt(socket, option, &value, sizeof value);
}

// The server: binds in namespace a, writes its endpoint to `out`, answers
// requests until killed.
[[noreturn]] void serve(const std::string& ns, const std::string& address, int out) {
    if (!enter(ns)) ::_exit(2);
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    if (kro_bind(rep, ("tcp://" + address + ":0").c_str()) != 0) ::_exit(3);
    char endpoint[128];
    size_t len = sizeof endpoint;
    if (kro_getsockopt(rep, KRO_OPTION_LAST_ENDPOINT, endpoint, &len) != 0) ::_exit(4);
    if (::write(out, endpoint, len) != static_cast<ssize_t>(len)) ::_exit(5);
    for (;;) {
        stress::Frames request;
        if (stress::recv_frames(rep, request) == 0) stress::send_frames(rep, request);
    }
}

// The client, in namespace b: heartbeats of 100 ms / 400 ms; one request
// answered; then it reports, waits for the cut, and asks again.  Exits 0
// when that receive failed with ECONNRESET in under 3 s, 10 + the error
// code's low bits when it failed otherwise, 1 when it was answered.
[[noreturn]] void ask(const std::string& ns, const std::string& endpoint, int ready, int cut) {
    if (!enter(ns)) ::_exit(2);
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    set_int(req, KRO_OPTION_LINGER, 0);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 20000);
    set_int(req, KRO_OPTION_SEND_TIMEOUT, 20000);
    set_int(req, KRO_OPTION_HEARTBEAT_INTERVAL, 100);
    set_int(req, KRO_OPTION_HEARTBEAT_TIMEOUT, 400);
    stress::Frames reply;
    if (kro_connect(req, endpoint.c_str()) != 0 || stress::send_frames(req, {"first"}) != 0 ||
        stress::recv_frames(req, reply) != 0 || reply != stress::Frames{"first"})
        ::_exit(3);
    char byte = 'r';
    if (::write(ready, &byte, 1) != 1 || ::read(cut, &byte, 1) != 1) ::_exit(4);
    if (stress::send_frames(req, {"across a dead link"}) != 0) ::_exit(5);
    auto t0 = Clock::now();
    int err = stress::recv_frames(req, reply);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    if (err == 0) ::_exit(1);
    if (err != ECONNRESET) ::_exit(10 + (err & 0x7f));
    ::_exit(took < 3000 ? 0 : 6);
}

TEST(NetworkPath, HeartbeatsFindACutLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (sh("ip -V") != 0) GTEST_SKIP() << "needs iproute2";
    Namespaces ns;
    if (!ns.ok()) GTEST_SKIP() << "network namespaces cannot be made here";

    int endpoint_pipe[2], ready_pipe[2], cut_pipe[2];
    ASSERT_EQ(::pipe2(endpoint_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ready_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(cut_pipe, O_CLOEXEC), 0);
    pid_t server = ::fork();
    if (server == 0) serve(ns.a(), ns.address_a(), endpoint_pipe[1]);
    ::close(endpoint_pipe[1]);
    char endpoint[128] = {};
    ssize_t got = ::read(endpoint_pipe[0], endpoint, sizeof endpoint - 1);
    ASSERT_GT(got, 0) << "the server did not bind";

    pid_t client = ::fork();
    if (client == 0) ask(ns.b(), endpoint, ready_pipe[1], cut_pipe[0]);
    ::close(ready_pipe[1]);
    char byte;
    ASSERT_EQ(::read(ready_pipe[0], &byte, 1), 1) << "the first request was not answered";
    ASSERT_TRUE(ns.cut());
    ASSERT_EQ(::write(cut_pipe[1], "c", 1), 1);

    int status = -1;
    EXPECT_TRUE(stress::wait_exit(client, 30000, status));
    EXPECT_TRUE(WIFEXITED(status)) << stress::describe_status(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "0: reset in time; 1: answered; 6: too late; "
                                         "10+: another error";
    ::kill(server, SIGKILL);
    stress::wait_exit(server, 5000, status);
}

}  // namespace
