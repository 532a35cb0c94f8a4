// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Host names with several addresses, over tcp on loopback: a connection to
// every address, addresses that come and go while the socket runs (the
// stand-in resolver of fake_dns.cpp, and an /etc/hosts rewritten in a
// mount namespace of the test's own), the resolver's words in
// KRO_OPTION_LAST_PEER_ERROR, and lookups that fail backing off.
//
// The servers of a name bind one port on several loopback addresses
// (127.0.0.1, 127.0.0.2, ..., and ::1 where there is IPv6), so that
// "tcp://NAME:PORT" reaches each of them; one thread drives the client and
// the servers, which say which of them answered (name_servers.hpp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kro.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "fake_dns.hpp"
#include "name_servers.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int bound_ms = 5000;  // upper bound on any one wait

int set_int(void* s, int option, int v) { return kro_setsockopt(s, option, &v, sizeof v); }

long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A context and its sockets, with time-outs as bounds on hangs and no
// linger; all closed, and the context terminated, at the end.
class Kro {
public:
    Kro() : ctx_(kro_ctx_new()) {}
    Kro(const Kro&) = delete;
    Kro& operator=(const Kro&) = delete;
    ~Kro() {
        for (void* s : sockets_) kro_close(s);
        kro_ctx_term(ctx_);
    }
    void* socket(int type) {
        void* s = kro_socket(ctx_, type);
        set_int(s, KRO_OPTION_SEND_TIMEOUT, bound_ms);
        set_int(s, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
        set_int(s, KRO_OPTION_LINGER, 0);
        sockets_.push_back(s);
        return s;
    }
    void* rep() { return socket(KRO_SOCKET_REPLY); }
    void* req() { return socket(KRO_SOCKET_REQUEST); }
    void close(void* s) {
        std::erase(sockets_, s);
        kro_close(s);
    }

private:
    void* ctx_;
    std::vector<void*> sockets_;
};

std::string text_option(void* s, int option) {
    char buf[512];
    size_t size = sizeof buf;
    if (kro_getsockopt(s, option, buf, &size) != 0) return "(error)";
    return std::string(buf, size - 1);
}

std::string bind_tcp(void* rep, const std::string& endpoint) {
    return kro_bind(rep, endpoint.c_str()) == 0 ? text_option(rep, KRO_OPTION_LAST_ENDPOINT) : "";
}

bool can_bind(int family, const char* address) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ss.ss_family = static_cast<sa_family_t>(family);
    void* where = family == AF_INET6
                      ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)
                      : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
    bool ok = fd >= 0 && ::inet_pton(family, address, where) == 1 &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// "127.0.0.1" as a host of an endpoint: IPv6 addresses in brackets.
std::string host_of(const std::string& address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// Servers on `addresses` (numeric, one port), in `k`, and what asking them
// through `name` gives.
struct Fleet {
    Fleet(Kro& kro, const std::vector<std::string>& addresses) : k(kro) {
        std::vector<std::string> hosts;
        for (const std::string& a : addresses) hosts.push_back(host_of(a));
        port = name_servers::bind_same_port(
            reps, hosts, "tcp", [&] { return k.rep(); }, bind_tcp);
    }
    std::string endpoint(const std::string& name) const {
        return "tcp://" + name + ":" + std::to_string(port);
    }
    // Asks until every server in `wanted` answered, or `bound` passed: the
    // answers by server.
    std::map<int, int> ask_until_all(void* req, const std::vector<int>& wanted,
                                     int bound = bound_ms) {
        std::map<int, int> answered;
        auto t0 = Clock::now();
        while (ms_since(t0) < bound) {
            int i = name_servers::ask(req, reps, bound_ms);
            if (i >= 0) ++answered[i];
            bool all = true;
            for (int w : wanted) all = all && answered.count(w) != 0;
            if (all) break;
        }
        return answered;
    }
    std::map<int, int> ask_times(void* req, int n) {
        std::map<int, int> answered;
        for (int r = 0; r < n; ++r) ++answered[name_servers::ask(req, reps, bound_ms)];
        return answered;
    }
    // Asks until `run` answers in a row came from `server`, or `bound`
    // passed: whether they did.
    bool ask_until_only(void* req, int server, int run) {
        int in_a_row = 0;
        auto t0 = Clock::now();
        while (in_a_row < run && ms_since(t0) < bound_ms)
            in_a_row = name_servers::ask(req, reps, bound_ms) == server ? in_a_row + 1 : 0;
        return in_a_row >= run;
    }

    Kro& k;
    std::vector<void*> reps;
    int port = -1;
};

// The connections of this process whose peer is 127.0.0.x:`port` (the
// client's ends of the connections to that server).
int connections_to(const char* address, int port) {
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
            continue;
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) &&
            std::strcmp(text, address) == 0)
            ++count;
    }
    return count;
}

bool has_loopbacks(int n) {
    for (int i = 1; i <= n; ++i)
        if (!can_bind(AF_INET, ("127.0.0." + std::to_string(i)).c_str())) return false;
    return true;
}

// ---- every address -------------------------------------------------------------

// One lookup gives every address a connection of its own: requests reach
// each server, and spread over them.
TEST(EveryAddress, RequestsReachTheServerOfEveryAddressOfTheName) {
    if (!has_loopbacks(3)) GTEST_SKIP() << "127.0.0.2 and 127.0.0.3 are not loopback here";
    std::vector<std::vector<std::string>> cases = {{"127.0.0.1", "127.0.0.2", "127.0.0.3"}};
    if (can_bind(AF_INET6, "::1")) cases.push_back({"::1", "127.0.0.1"});
    else std::printf("note: no IPv6 loopback here: IPv4 addresses only\n");
    for (const auto& addresses : cases) {
        std::string list;
        for (const std::string& a : addresses) list += (list.empty() ? "" : ",") + a;
        SCOPED_TRACE(list);
        const std::string name = "every.kro.test";
        fake_dns::set(name, list);
        int calls = fake_dns::get(name).calls;
        Kro k;
        Fleet fleet(k, addresses);
        ASSERT_GT(fleet.port, 0);
        void* req = k.req();
        ASSERT_EQ(kro_connect(req, fleet.endpoint(name).c_str()), 0);
        std::vector<int> all;
        for (size_t i = 0; i < addresses.size(); ++i) all.push_back(static_cast<int>(i));
        auto first = fleet.ask_until_all(req, all);
        EXPECT_EQ(first.size(), addresses.size()) << "a server was never reached";
        // Once every connection is up, equal servers share the requests.
        const int n = 30;
        auto later = fleet.ask_times(req, n);
        for (int i : all)
            EXPECT_GE(later[i], n / static_cast<int>(addresses.size()) / 2) << "server " << i;
        EXPECT_EQ(later.count(-1), 0u) << "requests went unanswered";
        EXPECT_EQ(fake_dns::get(name).calls, calls + 1) << "one lookup serves every address";
    }
}

// The resolve interval brings in an address added to the name, drains one
// removed (it takes no new request, and is not connected again), and
// brings back one that returns.
TEST(ChangingNames, AddressesAddedAndRemovedWhileTheSocketRuns) {
    if (!has_loopbacks(2)) GTEST_SKIP() << "127.0.0.2 is not loopback here";
    const std::string name = "changing.kro.test";
    fake_dns::set(name, "127.0.0.1");
    Kro k;
    Fleet fleet(k, {"127.0.0.1", "127.0.0.2"});
    ASSERT_GT(fleet.port, 0);
    void* req = k.req();
    ASSERT_EQ(set_int(req, KRO_OPTION_RESOLVE_INTERVAL, 20), 0);
    ASSERT_EQ(kro_connect(req, fleet.endpoint(name).c_str()), 0);
    EXPECT_EQ(fleet.ask_times(req, 10)[0], 10) << "one address: one server";

    fake_dns::set(name, "127.0.0.1,127.0.0.2");
    EXPECT_EQ(fleet.ask_until_all(req, {0, 1}).size(), 2u) << "the new address got no requests";

    EXPECT_EQ(connections_to("127.0.0.1", fleet.port), 1);
    fake_dns::set(name, "127.0.0.2");
    ASSERT_TRUE(fleet.ask_until_only(req, 1, 20)) << "the removed address kept getting requests";
    // Its connection is closed, nothing being in flight on it.
    auto t_close = Clock::now();
    while (connections_to("127.0.0.1", fleet.port) != 0 && ms_since(t_close) < bound_ms)
        name_servers::ask(req, fleet.reps, bound_ms);
    EXPECT_EQ(connections_to("127.0.0.1", fleet.port), 0) << "the removed address's connection";
    // Lookups go on meanwhile; the removed address gets nothing, not even
    // by a connection made again.
    int calls = fake_dns::get(name).calls;
    auto t0 = Clock::now();
    std::map<int, int> after;
    while (fake_dns::get(name).calls < calls + 3 && ms_since(t0) < bound_ms)
        ++after[name_servers::ask(req, fleet.reps, bound_ms)];
    EXPECT_GE(fake_dns::get(name).calls, calls + 3) << "the name was not looked up again";
    EXPECT_EQ(after[0], 0) << "a removed address took new requests";
    EXPECT_GT(after[1], 0);
    EXPECT_EQ(connections_to("127.0.0.1", fleet.port), 0) << "connected again";

    fake_dns::set(name, "127.0.0.1,127.0.0.2");
    EXPECT_EQ(fleet.ask_until_all(req, {0, 1}).size(), 2u) << "the address that came back";
}

// With the interval 0 the name is looked up only when connecting and when
// a connection to one of its addresses is lost: the server that moved is
// found then, and not before.
TEST(ChangingNames, IntervalZeroLooksUpAgainWhenAConnectionIsLost) {
    if (!has_loopbacks(2)) GTEST_SKIP() << "127.0.0.2 is not loopback here";
    const std::string name = "on-loss.kro.test";
    fake_dns::set(name, "127.0.0.1");
    Kro k;
    Fleet fleet(k, {"127.0.0.1", "127.0.0.2"});
    ASSERT_GT(fleet.port, 0);
    void* req = k.req();
    ASSERT_EQ(set_int(req, KRO_OPTION_RESOLVE_INTERVAL, 0), 0);
    ASSERT_EQ(set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 10), 0);
    int calls = fake_dns::get(name).calls;
    ASSERT_EQ(kro_connect(req, fleet.endpoint(name).c_str()), 0);
    EXPECT_EQ(fleet.ask_times(req, 5)[0], 5);
    fake_dns::set(name, "127.0.0.2");
    // 300 ms of requests, all to the first server, and no lookup.
    auto t0 = Clock::now();
    std::map<int, int> before;
    while (ms_since(t0) < 300) ++before[name_servers::ask(req, fleet.reps, bound_ms)];
    EXPECT_EQ(before.size(), 1u);
    EXPECT_GT(before[0], 0);
    EXPECT_EQ(fake_dns::get(name).calls, calls + 1) << "looked up with the interval 0";

    // The first server goes: its connection is lost, the name looked up.
    k.close(fleet.reps[0]);
    fleet.reps[0] = k.rep();  // never bound: nothing answers there
    t0 = Clock::now();
    bool moved = false;
    while (!moved && ms_since(t0) < bound_ms) {
        int i = name_servers::ask(req, fleet.reps, 200);
        // A request sent before the loss was seen fails: ask again.
        if (i < 0) {
            char buf[16];
            kro_recv(req, buf, sizeof buf, 0);
        }
        moved = i == 1;
    }
    EXPECT_TRUE(moved) << "the new address was never used";
    EXPECT_GE(fake_dns::get(name).calls, calls + 2) << "the loss did not look the name up";
}

// ---- a name that does not resolve ---------------------------------------------------

// LAST_PEER_ERROR says why, in the resolver's words; an address the name
// had keeps its connection while the name fails.
TEST(ResolverErrors, LastPeerErrorHasTheResolversWords) {
    struct Case {
        const char* what;
        int gai_error;  // 0: the name has no address (EAI_NONAME)
    };
    for (const Case& c :
         {Case{"no such name", 0}, Case{"try again", EAI_AGAIN}, Case{"failure", EAI_FAIL}}) {
        SCOPED_TRACE(c.what);
        const std::string name = "failing.kro.test";
        fake_dns::set(name, "");
        fake_dns::fail(name, c.gai_error);
        Kro k;
        void* req = k.req();
        std::string ep = "tcp://" + name + ":5555";
        ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
        const std::string want =
            ep + ": " + ::gai_strerror(c.gai_error != 0 ? c.gai_error : EAI_NONAME);
        auto t0 = Clock::now();
        set_int(req, KRO_OPTION_SEND_TIMEOUT, 20);
        while (text_option(req, KRO_OPTION_LAST_PEER_ERROR) != want && ms_since(t0) < bound_ms)
            EXPECT_EQ(kro_send(req, "x", 1, 0), -1);  // no peer: it waits, the lookup ends
        EXPECT_EQ(text_option(req, KRO_OPTION_LAST_PEER_ERROR), want);
    }

    const std::string name = "flaky.kro.test";
    fake_dns::set(name, "127.0.0.1");
    Kro k;
    Fleet fleet(k, {"127.0.0.1"});
    ASSERT_GT(fleet.port, 0);
    void* req = k.req();
    set_int(req, KRO_OPTION_RESOLVE_INTERVAL, 10);
    ASSERT_EQ(kro_connect(req, fleet.endpoint(name).c_str()), 0);
    EXPECT_EQ(fleet.ask_times(req, 3)[0], 3);
    fake_dns::fail(name, EAI_AGAIN);
    const std::string want = fleet.endpoint(name) + ": " + ::gai_strerror(EAI_AGAIN);
    auto t0 = Clock::now();
    while (text_option(req, KRO_OPTION_LAST_PEER_ERROR) != want && ms_since(t0) < bound_ms)
        name_servers::ask(req, fleet.reps, bound_ms);
    EXPECT_EQ(text_option(req, KRO_OPTION_LAST_PEER_ERROR), want);
    EXPECT_EQ(fleet.ask_times(req, 5)[0], 5) << "the address was dropped when the name failed";
}

// Lookups of a name that does not resolve back off as reconnects do: each
// wait at least three quarters of its doubled value, up to the ceiling.
TEST(ResolverErrors, LookupsOfANameThatDoesNotResolveBackOff) {
    const std::string name = "backoff.kro.test";
    fake_dns::set(name, "");
    Kro k;
    void* req = k.req();
    const int base = 40, ceiling = 160;
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL, base);
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL_MAX, ceiling);
    size_t before = fake_dns::get(name).times.size();
    ASSERT_EQ(kro_connect(req, ("tcp://" + name + ":5555").c_str()), 0);
    // The context runs while the send waits for a peer.
    set_int(req, KRO_OPTION_SEND_TIMEOUT, 1200);
    EXPECT_EQ(kro_send(req, "x", 1, 0), -1);
    std::vector<Clock::time_point> times = fake_dns::get(name).times;
    times.erase(times.begin(), times.begin() + static_cast<long>(before));
    // 0, 40, 120, 280, 440, ...: about 8 in 1.2 s; at the base interval
    // alone it would be 30.
    ASSERT_GE(times.size(), 4u);
    EXPECT_LE(times.size(), 11u);
    for (size_t i = 1; i < times.size(); ++i) {
        const int nominal = std::min(base << (i - 1), ceiling);
        auto gap = std::chrono::duration_cast<std::chrono::microseconds>(times[i] - times[i - 1]);
        EXPECT_GE(gap.count(), nominal * 750 - 1000) << "wait " << i;
    }
}

// ---- /etc/hosts -----------------------------------------------------------------------

// The C library's own resolver, reading an /etc/hosts that the test rewrites
// while the socket runs: in a child, in a mount namespace of its own, with
// a private file mounted over /etc/hosts.  The child's failures come back
// as its exit code and what it prints.
int hosts_child() {
    if (::unshare(CLONE_NEWNS) != 0) return std::perror("unshare"), 10;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::perror("mount --make-rprivate /"), 11;
    char path[] = "/tmp/kro-hosts-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return std::perror("mkstemp"), 12;
    ::close(fd);
    auto write_hosts = [&](const std::string& text) {
        // In place, so that the file mounted over /etc/hosts is the same.
        int f = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        bool ok =
            f >= 0 && ::write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (f >= 0) ::close(f);
        return ok;
    };
    const std::string name = "kro-hosts-test.invalid";
    if (!write_hosts("127.0.0.1 " + name + "\n")) return 13;
    if (::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return std::perror("mount --bind /etc/hosts"), 14;
    int result = 0;
    {
        Kro k;
        Fleet fleet(k, {"127.0.0.1", "127.0.0.2"});
        if (fleet.port < 0) return 15;
        void* req = k.req();
        set_int(req, KRO_OPTION_RESOLVE_INTERVAL, 20);
        if (kro_connect(req, fleet.endpoint(name).c_str()) != 0) return 16;
        if (fleet.ask_times(req, 5)[0] != 5) result = 17;
        if (result == 0 && !write_hosts("127.0.0.1 " + name + "\n127.0.0.2 " + name + "\n"))
            result = 18;
        if (result == 0 && fleet.ask_until_all(req, {0, 1}).size() != 2) result = 19;
        if (result == 0 && !write_hosts("127.0.0.2 " + name + "\n")) result = 20;
        if (result == 0 && !fleet.ask_until_only(req, 1, 30)) result = 21;
    }
    ::umount(path);
    ::unlink(path);
    return result;
}

TEST(HostsFile, AddressesOfANameInEtcHostsChangeWhileTheSocketRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace of its own";
    if (!has_loopbacks(2)) GTEST_SKIP() << "127.0.0.2 is not loopback here";
    ChildProcess child(hosts_child);
    ASSERT_TRUE(child.started());
    // 17: the first address; 19: the added one never used; 21: the removed
    // one still used; others: the namespace or the file could not be set.
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
