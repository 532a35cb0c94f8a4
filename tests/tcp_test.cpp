// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// The tcp:// transport, over loopback only: the endpoint grammar, what
// KRO_OPTION_LAST_ENDPOINT reports, the wildcard over IPv4 and IPv6, ports
// in use and ports bound again at once, connections that form late or again
// after a restart, messages of many sizes, many client processes, names
// (resolved off the caller's thread, again when a connection is lost), and hostile
// peers.  Every listener binds port 0 and reads its port back.
//
// Names under ".kro.test" go to a stand-in resolver (fake_dns.cpp, which
// defines getaddrinfo in this program, so the library linked into it calls
// it) that a test can point elsewhere, hold up and release; every other
// name goes to the C library's resolver.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kro.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "fake_dns.hpp"
#include "stress_support.hpp"

namespace {

using stress::Frames;
using Clock = std::chrono::steady_clock;

constexpr int bound_ms = 5000;  // upper bound on any one wait

long ms_since(Clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

int set_int(void* s, int option, int v) { return kro_setsockopt(s, option, &v, sizeof v); }

// A context and its sockets, each with send and receive time-outs as bounds
// on hangs and no linger; all closed, and the context terminated, at the end.
class Kro {
public:
    Kro() : ctx_(kro_ctx_new()) {}
    Kro(const Kro&) = delete;
    Kro& operator=(const Kro&) = delete;
    ~Kro() {
        for (void* s : sockets_) kro_close(s);
        kro_ctx_term(ctx_);
    }
    void* socket(int type, int timeout_ms = bound_ms) {
        void* s = kro_socket(ctx_, type);
        if (s == nullptr) return nullptr;
        set_int(s, KRO_OPTION_SEND_TIMEOUT, timeout_ms);
        set_int(s, KRO_OPTION_RECEIVE_TIMEOUT, timeout_ms);
        set_int(s, KRO_OPTION_LINGER, 0);
        sockets_.push_back(s);
        return s;
    }
    void* rep() { return socket(KRO_SOCKET_REPLY); }
    void* req() { return socket(KRO_SOCKET_REQUEST); }
    int close(void* s) {
        for (auto it = sockets_.begin(); it != sockets_.end(); ++it)
            if (*it == s) {
                sockets_.erase(it);
                break;
            }
        return kro_close(s);
    }
    void* ctx() const { return ctx_; }

private:
    void* ctx_;
    std::vector<void*> sockets_;
};

std::string last_endpoint(void* s) {
    char buf[256];
    size_t size = sizeof buf;
    if (kro_getsockopt(s, KRO_OPTION_LAST_ENDPOINT, buf, &size) != 0) return "(error)";
    return std::string(buf, size - 1);
}

// The port of "tcp://HOST:PORT".
int port_of(const std::string& endpoint) {
    size_t colon = endpoint.rfind(':');
    return colon == std::string::npos ? -1 : std::atoi(endpoint.c_str() + colon + 1);
}

// Binds `rep` to `endpoint` (port 0) and returns the endpoint as bound.
std::string bind_any_port(void* rep, const std::string& endpoint = "tcp://127.0.0.1:0") {
    if (kro_bind(rep, endpoint.c_str()) != 0) return "";
    return last_endpoint(rep);
}

// Whether the machine can bind a socket on `address` (numeric, of `family`).
bool can_bind(int family, const char* address) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address, &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a->sin_addr);
        len = sizeof *a;
    }
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    ::close(fd);
    return ok;
}

bool has_ipv6_loopback() { return can_bind(AF_INET6, "::1"); }

// A port of 127.0.0.1 that was free a moment ago: bound, read back, closed.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// A raw bind of 127.0.0.1:port without SO_REUSEADDR: 0 or errno.
int raw_bind_error(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int err = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

// The TCP sockets among this process's descriptors: the library's own
// included, which the tests look at from outside.
struct TcpFd {
    int fd;
    int local_port;
    int peer_port;  // -1 when not connected
    bool listening;
};

int port_of(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

std::vector<TcpFd> tcp_fds() {
    std::vector<TcpFd> found;
    for (int fd = 0; fd < 4096; ++fd) {
        int domain = 0, type = 0, listening = 0;
        socklen_t len = sizeof domain;
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) continue;
        if (domain != AF_INET && domain != AF_INET6) continue;
        len = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
            continue;
        len = sizeof listening;
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
        sockaddr_storage local{}, peer{};
        socklen_t local_len = sizeof local, peer_len = sizeof peer;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
        bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0;
        found.push_back({fd, port_of(local), connected ? port_of(peer) : -1, listening != 0});
    }
    return found;
}

// One request and its reply between `req` and `rep`, checked.
void round_trip(void* req, void* rep, const std::string& tag) {
    Frames got;
    ASSERT_EQ(stress::send_frames(req, {"question", tag}), 0) << tag;
    ASSERT_EQ(stress::recv_frames(rep, got), 0) << tag;
    EXPECT_EQ(got, (Frames{"question", tag}));
    ASSERT_EQ(stress::send_frames(rep, {"answer", tag}), 0) << tag;
    ASSERT_EQ(stress::recv_frames(req, got), 0) << tag;
    EXPECT_EQ(got, (Frames{"answer", tag}));
}

// round_trip after the reply socket that `req` last talked to went away
// (closed or moved): over tcp the request may go out on the old connection
// before `req` has read its end (a write to a peer that closed still
// succeeds), and that request is lost, its receive failing with ECONNRESET
// as for any lost peer.  Then `req` asks again, once; the next request must
// be served.
void round_trip_after_restart(void* req, void* rep, const std::string& tag) {
    ASSERT_EQ(stress::send_frames(req, {"question", tag}), 0) << tag;
    kro_pollitem_t item{req, -1, KRO_POLLIN, 0};
    kro_poll(&item, 1, 100);
    if (item.revents & KRO_POLLERR) {
        Frames got;
        ASSERT_EQ(stress::recv_frames(req, got), ECONNRESET) << tag;
        ASSERT_EQ(stress::send_frames(req, {"question", tag}), 0) << tag;
    }
    Frames got;
    ASSERT_EQ(stress::recv_frames(rep, got), 0) << tag;
    EXPECT_EQ(got, (Frames{"question", tag}));
    ASSERT_EQ(stress::send_frames(rep, {"answer", tag}), 0) << tag;
    ASSERT_EQ(stress::recv_frames(req, got), 0) << tag;
    EXPECT_EQ(got, (Frames{"answer", tag}));
}

// ---- the endpoint grammar ------------------------------------------------------

TEST(TcpEndpoint, MalformedEndpointsFailAtOnceWithEinval) {
    struct Case {
        std::string endpoint;
        bool bind_too;  // malformed for kro_bind as well as kro_connect
    };
    const Case cases[] = {
        {"tcp://", true},
        {"tcp://127.0.0.1", true},  // no port
        {"TCP://127.0.0.1", true},  // the scheme in any case, tcp's grammar
        {"tcp://localhost", true},
        {"tcp://127.0.0.1:", true},  // empty port
        {"tcp://127.0.0.1:http", true},
        {"tcp://127.0.0.1:8o", true},
        {"tcp://127.0.0.1:65536", true},
        {"tcp://127.0.0.1:99999999999999999999", true},
        {"tcp://127.0.0.1:-1", true},
        {"tcp://127.0.0.1:+80", true},
        {"tcp://127.0.0.1: 80", true},
        {"tcp://127.0.0.1:80 ", true},  // trailing junk
        {"tcp://127.0.0.1:80/", true},
        {"tcp://127.0.0.1:80:80", true},
        {"tcp://127.0.0.1:80x", true},
        {"tcp://[::1]:80x", true},
        {"tcp://[::1]:80]", true},
        {"tcp://[::1:80", true},  // unclosed bracket
        {"tcp://[::1", true},
        {"tcp://[", true},
        {"tcp://[::1]", true},
        {"tcp://[::1]:", true},
        {"tcp://[::1]80", true},
        {"tcp://[::1]x:80", true},
        {"tcp://[]:80", true},
        {"tcp://[*]:80", true},
        {"tcp://[127.0.0.1]:80", true},  // not IPv6
        {"tcp://[::g]:80", true},
        {"tcp://[localhost]:80", true},
        {"tcp://::1:80", true},  // IPv6 without brackets
        {"tcp://::1", true},
        {"tcp://256.0.0.1:80", true},  // bad addresses
        {"tcp://1.2.3:80", true},
        {"tcp://1.2.3.4.5:80", true},
        {"tcp://127.0.0.01:80", true},
        {"tcp://12345:80", true},
        {"tcp://host name:80", true},
        {"tcp://a..b:80", true},
        {"tcp://.a:80", true},
        {"tcp://-a:80", true},
        {"tcp://a-:80", true},
        {"tcp://a!b:80", true},
        {"tcp://a/b:80", true},
        {"tcp://" + std::string(64, 'a') + ".b:80", true},  // a label too long
        {"tcp://" + std::string(300, 'a') + ":80", true},
        {"tcp://**:80", true},
        {"tcp://*.*:80", true},
        {"tcp://:80", true},  // missing host
        {"tcp://:0", true},
        {"tcp://:", true},
        {"tcp://*:http", true},
        {"tcp://*:", true},
        {"tcp://*", true},
        // Only for binding.
        {"tcp://*:5555", false},
        {"tcp://*:0", false},
        {"tcp://127.0.0.1:0", false},
        {"tcp://[::1]:0", false},
        {"tcp://localhost:0", false},
        {"tcp://port-zero.kro.test:0", false},
    };
    Kro k;
    void* rep = k.rep();
    void* req = k.req();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        errno = 0;
        EXPECT_EQ(kro_connect(req, c.endpoint.c_str()), -1);
        EXPECT_EQ(kro_errno(), EINVAL);
        if (c.bind_too) {
            EXPECT_EQ(kro_bind(rep, c.endpoint.c_str()), -1);
            EXPECT_EQ(kro_errno(), EINVAL);
        }
    }
    EXPECT_EQ(last_endpoint(rep), "") << "nothing was bound";
    // Other schemes are not tcp.
    for (const char* ep : {"TCPX://127.0.0.1:80", "tcp4://127.0.0.1:80", "udp://127.0.0.1:80"}) {
        SCOPED_TRACE(ep);
        EXPECT_EQ(kro_connect(req, ep), -1);
        EXPECT_EQ(kro_errno(), EPROTONOSUPPORT);
    }
    // Nothing was left half made: the sockets still work.
    std::string ep = bind_any_port(rep);
    ASSERT_NE(ep, "");
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    round_trip(req, rep, "after the malformed ones");
}

TEST(TcpEndpoint, WellFormedEndpointsAreAccepted) {
    int port = free_port();
    ASSERT_GT(port, 0);
    std::string p = std::to_string(port);
    fake_dns::set("nowhere.kro.test", "");
    Kro k;
    // Nobody listens on any of them: kro_connect succeeds all the same and
    // keeps trying.
    std::vector<std::string> connects = {"tcp://127.0.0.1:" + p,        "tcp://localhost:" + p,
                                         "tcp://nowhere.kro.test:" + p, "tcp://LocalHost.:" + p,
                                         "tcp://a_b-c.kro.test:" + p,   "tcp://127.0.0.1:0" + p,
                                         "TCP://127.0.0.1:" + p,        "Tcp://localhost:" + p};
    if (has_ipv6_loopback()) connects.push_back("tcp://[::1]:" + p);
    for (const std::string& ep : connects) {
        SCOPED_TRACE(ep);
        EXPECT_EQ(kro_connect(k.req(), ep.c_str()), 0) << kro_strerror(kro_errno());
    }
    std::vector<std::string> binds = {"tcp://*:0", "tcp://127.0.0.1:0", "tcp://localhost:0",
                                      "tcp://0.0.0.0:0", "TCP://127.0.0.1:0"};
    if (has_ipv6_loopback()) binds.insert(binds.end(), {"tcp://[::1]:0", "tcp://[::]:0"});
    for (const std::string& ep : binds) {
        SCOPED_TRACE(ep);
        EXPECT_EQ(kro_bind(k.rep(), ep.c_str()), 0) << kro_strerror(kro_errno());
    }
    // A name that does not resolve cannot be bound.
    EXPECT_EQ(kro_bind(k.rep(), "tcp://nowhere.kro.test:0"), -1);
    EXPECT_EQ(kro_errno(), EADDRNOTAVAIL);
    // Nor can an address that is not this machine's (one reserved, never
    // given out).
    if (!can_bind(AF_INET, "240.0.0.1")) {
        EXPECT_EQ(kro_bind(k.rep(), "tcp://240.0.0.1:0"), -1);
        EXPECT_EQ(kro_errno(), EADDRNOTAVAIL);
    }
}

// ---- binding ----------------------------------------------------------------------

TEST(TcpBind, LastEndpointIsTheEndpointAsBoundWithItsPort) {
    Kro k;
    void* rep = k.rep();
    EXPECT_EQ(last_endpoint(rep), "") << "before any bind";
    std::string v4 = bind_any_port(rep);
    EXPECT_EQ(v4, "tcp://127.0.0.1:" + std::to_string(port_of(v4)));
    EXPECT_GT(port_of(v4), 0);
    // By name: the address bound, in numbers.
    std::string named = bind_any_port(k.rep(), "tcp://localhost:0");
    int named_port = port_of(named);
    EXPECT_GT(named_port, 0);
    EXPECT_TRUE(named == "tcp://127.0.0.1:" + std::to_string(named_port) ||
                named == "tcp://[::1]:" + std::to_string(named_port))
        << named;
    // The wildcard: the form a peer on this machine can connect to as is.
    std::string any = bind_any_port(k.rep(), "tcp://*:0");
    int any_port = port_of(any);
    EXPECT_GT(any_port, 0);
    if (has_ipv6_loopback()) {
        EXPECT_EQ(any, "tcp://[::]:" + std::to_string(any_port));
    } else {
        EXPECT_EQ(any, "tcp://0.0.0.0:" + std::to_string(any_port));
    }
    // A port asked for is reported as asked; the buffer must hold it all.
    int port = free_port();
    std::string fixed = "tcp://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(kro_bind(k.rep(), fixed.c_str()), 0);
    void* last = k.rep();
    ASSERT_EQ(kro_bind(last, "tcp://127.0.0.1:0"), 0);
    ASSERT_EQ(kro_bind(last, fixed.c_str()), -1) << "the port is taken";
    EXPECT_NE(last_endpoint(last), fixed) << "a failed bind changes nothing";
    char small[8];
    size_t size = sizeof small;
    EXPECT_EQ(kro_getsockopt(last, KRO_OPTION_LAST_ENDPOINT, small, &size), -1);
    EXPECT_EQ(kro_errno(), EINVAL);
}

TEST(TcpBind, LastEndpointOfAnIPv6Address) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    Kro k;
    void* rep = k.rep();
    std::string ep = bind_any_port(rep, "tcp://[::1]:0");
    EXPECT_EQ(ep, "tcp://[::1]:" + std::to_string(port_of(ep)));
    EXPECT_GT(port_of(ep), 0);
    void* req = k.req();
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    round_trip(req, rep, "over [::1]");
}

// Binds "*" and connects over `host` (numeric), and to the reported
// endpoint itself.
void wildcard_over(const std::string& host) {
    Kro server, client;
    void* rep = server.rep();
    std::string any = bind_any_port(rep, "tcp://*:0");
    ASSERT_NE(any, "");
    std::string ep = "tcp://" + host + ":" + std::to_string(port_of(any));
    void* req = client.req();
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    round_trip(req, rep, ep);
    void* again = client.req();
    ASSERT_EQ(kro_connect(again, any.c_str()), 0);
    round_trip(again, rep, any);
}

TEST(TcpBind, WildcardTakesPeersOverIPv4) { wildcard_over("127.0.0.1"); }

TEST(TcpBind, WildcardTakesPeersOverIPv6) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    wildcard_over("[::1]");
}

TEST(TcpBind, PortInUseFailsWithEaddrinuse) {
    Kro first, second;
    std::string ep = bind_any_port(first.rep());
    ASSERT_NE(ep, "");
    std::string p = std::to_string(port_of(ep));
    std::vector<std::string> taken = {ep, "tcp://*:" + p, "tcp://localhost:" + p};
    for (const std::string& e : taken) {
        SCOPED_TRACE(e);
        // Another socket of the same context, or of another context.
        EXPECT_EQ(kro_bind(first.rep(), e.c_str()), -1);
        EXPECT_EQ(kro_errno(), EADDRINUSE);
        EXPECT_EQ(kro_bind(second.rep(), e.c_str()), -1);
        EXPECT_EQ(kro_errno(), EADDRINUSE);
    }
    // The wildcard's port is taken for every address.
    std::string any = bind_any_port(first.rep(), "tcp://*:0");
    std::string on_loopback = "tcp://127.0.0.1:" + std::to_string(port_of(any));
    EXPECT_EQ(kro_bind(second.rep(), on_loopback.c_str()), -1);
    EXPECT_EQ(kro_errno(), EADDRINUSE);
}

// A reply socket with live connections closes first, so that its side of
// each connection ends in TIME_WAIT; its port can be bound again at once,
// and the same clients are served there.
TEST(TcpBind, PortOfAClosedSocketIsBoundAgainAtOnce) {
    Kro server, clients;
    void* rep = server.rep();
    std::string ep = bind_any_port(rep);
    ASSERT_NE(ep, "");
    std::vector<void*> reqs;
    for (int i = 0; i < 4; ++i) {
        reqs.push_back(clients.req());
        ASSERT_EQ(kro_connect(reqs.back(), ep.c_str()), 0);
        round_trip(reqs.back(), rep, "before, client " + std::to_string(i));
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(server.close(rep), 0);
        // The clients see the connections end and close their sides, which
        // puts the server's sides in TIME_WAIT.
        kro_pollitem_t item{reqs[0], -1, KRO_POLLIN, 0};
        kro_poll(&item, 1, 200);
        int raw = raw_bind_error(port_of(ep));
        if (raw == 0) {
            std::printf("note: a bind without SO_REUSEADDR succeeded too (no TIME_WAIT seen)\n");
        } else {
            EXPECT_EQ(raw, EADDRINUSE) << "without SO_REUSEADDR";
        }
        rep = server.rep();
        ASSERT_EQ(kro_bind(rep, ep.c_str()), 0) << kro_strerror(kro_errno());
        EXPECT_EQ(last_endpoint(rep), ep);
        for (size_t i = 0; i < reqs.size(); ++i)
            round_trip(reqs[i], rep, "after, client " + std::to_string(i));
    }
}

// ---- connecting ----------------------------------------------------------------------

TEST(TcpConnect, RequestBeforeAnyoneListensIsServedOnceSomeoneBinds) {
    for (const char* host : {"127.0.0.1", "localhost", "early.kro.test"}) {
        SCOPED_TRACE(host);
        fake_dns::set("early.kro.test", "127.0.0.1");
        int port = free_port();
        ASSERT_GT(port, 0);
        std::string ep = "tcp://" + std::string(host) + ":" + std::to_string(port);
        Kro client, server;
        void* req = client.req();
        set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 20);
        ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
        // Nobody there: the request waits in its send.
        set_int(req, KRO_OPTION_SEND_TIMEOUT, 150);
        EXPECT_EQ(stress::send_frames(req, {"too early"}), EAGAIN);
        set_int(req, KRO_OPTION_SEND_TIMEOUT, bound_ms);
        void* rep = server.rep();
        std::string bound = "tcp://127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(kro_bind(rep, bound.c_str()), 0) << kro_strerror(kro_errno());
        round_trip(req, rep, "once bound");
    }
}

TEST(TcpConnect, ReplySocketRestartedOnTheSamePortIsFoundAgain) {
    Kro client;
    void* req = client.req();
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 20);
    std::string ep;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("server " + std::to_string(round));
        Kro server;
        void* rep = server.rep();
        if (ep.empty()) {
            ep = bind_any_port(rep);
            ASSERT_NE(ep, "");
            ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
        } else {
            ASSERT_EQ(kro_bind(rep, ep.c_str()), 0) << kro_strerror(kro_errno());
        }
        round_trip_after_restart(req, rep, "round " + std::to_string(round));
        round_trip(req, rep, "round " + std::to_string(round) + " again");
    }
}

// A server process killed with a request unanswered: the receive fails with
// ECONNRESET, and a new server on the same port answers the next request.
TEST(TcpConnect, ServerKilledAndRestartedOnTheSamePort) {
    stress::ServerProcess first{STRESS_PEER};
    ASSERT_EQ(first.start("tcp://127.0.0.1:0"), "");
    std::string ep = first.endpoint();
    ASSERT_GT(port_of(ep), 0) << ep;
    stress::Client client(ep);
    Frames reply;
    ASSERT_EQ(client.ask({"before"}, reply), 0);
    ASSERT_EQ(stress::send_frames(client.socket(), {"\1hold", std::string(100000, 'h')}), 0);
    ASSERT_TRUE(first.wait_held(bound_ms));
    first.kill_now();
    EXPECT_EQ(stress::recv_frames(client.socket(), reply), ECONNRESET);
    stress::ServerProcess second{STRESS_PEER};
    ASSERT_EQ(second.start(ep), "");
    EXPECT_EQ(second.endpoint(), ep);
    ASSERT_EQ(client.ask({"after", "the restart"}, reply), 0);
    EXPECT_EQ(reply, (Frames{"after", "the restart"}));
    EXPECT_EQ(second.stop(), "");
}

// Both ends of every connection, accepted and outgoing, by address and by
// name, send at once (TCP_NODELAY).
TEST(TcpConnect, EveryConnectionSetsNoDelay) {
    Kro server, client;
    std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
    if (has_ipv6_loopback()) hosts.push_back("[::1]");
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        void* rep = server.rep();
        std::string ep = bind_any_port(rep, "tcp://" + host + ":0");
        ASSERT_NE(ep, "");
        int port = port_of(ep);
        void* req = client.req();
        ASSERT_EQ(kro_connect(req, ("tcp://" + host + ":" + std::to_string(port)).c_str()), 0);
        round_trip(req, rep, host);
        int ends = 0;
        for (const TcpFd& t : tcp_fds()) {
            if (t.listening || (t.local_port != port && t.peer_port != port)) continue;
            ++ends;
            int nodelay = 0;
            socklen_t len = sizeof nodelay;
            ASSERT_EQ(::getsockopt(t.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
            EXPECT_NE(nodelay, 0) << (t.local_port == port ? "accepted" : "outgoing")
                                  << " connection, descriptor " << t.fd;
        }
        EXPECT_EQ(ends, 2) << "both ends of the one connection";
    }
}

// ---- messages ------------------------------------------------------------------------------

// A frame of `size` bytes that differs from every other (`seed`).
std::string pattern(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

std::vector<Frames> message_mix() {
    const size_t sizes[] = {0, 1, 255, 256, 65535, 65536, 65537, 300000, 1 << 20, (3 << 20) + 7};
    std::vector<Frames> mix;
    uint32_t seed = 1;
    for (size_t s : sizes) mix.push_back({pattern(s, seed++)});
    for (size_t s : sizes) mix.push_back({"", pattern(s, seed++), pattern(1, seed++), ""});
    mix.push_back({pattern(2 << 20, seed++), pattern(1 << 20, seed++), pattern(7, seed++)});
    Frames many;
    for (int i = 0; i < 200; ++i) many.push_back(pattern(static_cast<size_t>(i) * 37, seed++));
    mix.push_back(many);
    return mix;
}

// The server's answer to a request: its frames in reverse order, and one
// more saying how many there were.
Frames answer_to(const Frames& request) {
    Frames reply(request.rbegin(), request.rend());
    reply.push_back(std::to_string(request.size()));
    return reply;
}

// Serves `count` requests on `rep`; what went wrong, or "".
std::string serve_reversed(void* rep, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        Frames request;
        if (int err = stress::recv_frames(rep, request)) return kro_strerror(err);
        if (int err = stress::send_frames(rep, answer_to(request))) return kro_strerror(err);
    }
    return "";
}

void exchange_mix(void* req, void* rep_in_this_thread) {
    std::vector<Frames> mix = message_mix();
    for (size_t i = 0; i < mix.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        ASSERT_EQ(stress::send_frames(req, mix[i]), 0);
        if (rep_in_this_thread != nullptr) {
            ASSERT_EQ(serve_reversed(rep_in_this_thread, 1), "");
        }
        Frames reply;
        ASSERT_EQ(stress::recv_frames(req, reply), 0);
        EXPECT_TRUE(reply == answer_to(mix[i])) << "reply of " << reply.size() << " frames";
    }
}

TEST(TcpMessages, MultiFrameMessagesOfManySizesBothWaysOnOneThread) {
    Kro k;
    void* rep = k.rep();
    void* req = k.req();
    std::string ep = bind_any_port(rep);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    exchange_mix(req, rep);
}

TEST(TcpMessages, MultiFrameMessagesOfManySizesBothWaysBetweenThreads) {
    Kro server, client;
    void* rep = server.rep();
    std::string ep = bind_any_port(rep);
    ASSERT_NE(ep, "");
    std::string error = "not run";
    std::thread t([&] { error = serve_reversed(rep, message_mix().size()); });
    void* req = client.req();
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    exchange_mix(req, nullptr);
    t.join();
    EXPECT_EQ(error, "");
}

double thread_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A receive that waits for ever takes the plain blocking read of its one
// connection: over tcp that connection was made with a non-blocking connect,
// and the read must still sleep in the kernel, not spin.
TEST(TcpMessages, WaitingReceiveSleepsInsteadOfSpinning) {
    Kro server, client;
    void* rep = server.rep();
    std::string ep = bind_any_port(rep);
    ASSERT_NE(ep, "");
    void* req = client.socket(KRO_SOCKET_REQUEST, -1);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    std::string error = "not run";
    std::thread t([&] {
        Frames request;
        for (int i = 0; i < 3; ++i) {
            if (stress::recv_frames(rep, request) != 0) return;
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
            if (stress::send_frames(rep, request) != 0) return;
        }
        error = "";
    });
    // The client's context holds this one socket, connected, so that its
    // receives may take the plain read.
    Frames reply;
    ASSERT_EQ(stress::send_frames(req, {"warm up"}), 0);
    ASSERT_EQ(stress::recv_frames(req, reply), 0);
    for (int i = 1; i < 3; ++i) {
        ASSERT_EQ(stress::send_frames(req, {"slow", std::to_string(i)}), 0);
        auto t0 = Clock::now();
        double cpu0 = thread_cpu_ms();
        ASSERT_EQ(stress::recv_frames(req, reply), 0);
        double cpu = thread_cpu_ms() - cpu0;
        long wall = ms_since(t0);
        EXPECT_EQ(reply, (Frames{"slow", std::to_string(i)}));
        EXPECT_GE(wall, 350);
        EXPECT_LT(cpu, 100.0) << "the waiting receive used " << cpu << " ms of CPU in " << wall
                              << " ms";
    }
    // The outgoing connection, made non-blocking for its connect, blocks
    // now; the accepted one always did.
    int port = port_of(ep), ends = 0;
    for (const TcpFd& t : tcp_fds()) {
        if (t.listening || (t.local_port != port && t.peer_port != port)) continue;
        ++ends;
        EXPECT_EQ(::fcntl(t.fd, F_GETFL) & O_NONBLOCK, 0)
            << (t.local_port == port ? "accepted" : "outgoing") << " connection";
    }
    EXPECT_EQ(ends, 2);
    t.join();
    EXPECT_EQ(error, "");
}

// A receive blocked in that plain read is woken by kro_ctx_term.
TEST(TcpMessages, TerminationWakesAReceiveBlockedOverTcp) {
    Kro server;
    void* rep = server.rep();
    std::string ep = bind_any_port(rep);
    ASSERT_NE(ep, "");
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    Frames got;
    ASSERT_EQ(stress::send_frames(req, {"first"}), 0);
    ASSERT_EQ(stress::recv_frames(rep, got), 0);
    ASSERT_EQ(stress::send_frames(rep, got), 0);
    ASSERT_EQ(stress::recv_frames(req, got), 0);
    ASSERT_EQ(stress::send_frames(req, {"never answered"}), 0);
    ASSERT_EQ(stress::recv_frames(rep, got), 0);
    int rc = 0, err = 0;
    std::thread receiver([&] {
        char buf[16];
        rc = kro_recv(req, buf, sizeof buf, 0);
        err = kro_errno();
        kro_close(req);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t0 = Clock::now();
    EXPECT_EQ(kro_ctx_term(ctx), 0);
    receiver.join();
    EXPECT_LT(ms_since(t0), 2000);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, KRO_ETERM);
}

// ---- many clients ----------------------------------------------------------------------------

// Client processes, forked, each with a context of its own and requests of
// its own; each checks that every reply is the answer to its own request.
TEST(TcpLoad, ManyClientProcessesEachGetTheirOwnReplies) {
    stress::ServerProcess server{STRESS_PEER};
    ASSERT_EQ(server.start("tcp://127.0.0.1:0"), "");
    std::string ep = server.endpoint();
    stress::ServerStats baseline = server.stats();
    ASSERT_GE(baseline.fds, 0);
    constexpr int clients = 16, requests = 400;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int id = 0; id < clients; ++id) {
        children.push_back(std::make_unique<ChildProcess>([ep, id] {
            stress::Client client(ep, 20000);
            for (int seq = 0; seq < requests; ++seq) {
                Frames request = stress::load_request(id, seq), reply;
                if (client.ask(request, reply) != 0) return 2;
                if (reply != request) return 3;
            }
            return 0;
        }));
        ASSERT_TRUE(children.back()->started());
    }
    for (int id = 0; id < clients; ++id) EXPECT_EQ(children[id]->wait(), 0) << "client " << id;
    stress::ServerStats after = server.wait_fds_at_most(baseline.fds, bound_ms);
    EXPECT_EQ(after.served - baseline.served, static_cast<unsigned long>(clients * requests));
    EXPECT_EQ(after.fds, baseline.fds) << "descriptors left behind";
    EXPECT_EQ(server.stop(), "");
}

// ---- names -------------------------------------------------------------------------------------

TEST(TcpNames, LocalhostOnBindAndConnect) {
    Kro k;
    void* rep = k.rep();
    std::string bound = bind_any_port(rep, "tcp://localhost:0");
    ASSERT_NE(bound, "");
    std::string by_name = "tcp://localhost:" + std::to_string(port_of(bound));
    void* req = k.req();
    ASSERT_EQ(kro_connect(req, by_name.c_str()), 0);
    round_trip(req, rep, "localhost");
    // A name to a server bound on every interface.
    void* any = k.rep();
    std::string wild = bind_any_port(any, "tcp://*:0");
    std::string to_wild = "tcp://localhost:" + std::to_string(port_of(wild));
    void* other = k.req();
    ASSERT_EQ(kro_connect(other, to_wild.c_str()), 0);
    round_trip(other, any, "localhost to *");
}

// A name is looked up again when a connection to its address is lost:
// when the server moves to another address and the name follows it, the
// client finds it there.
TEST(TcpNames, ServerThatMovesIsFoundAtItsNewAddress) {
    if (!can_bind(AF_INET, "127.0.0.2")) GTEST_SKIP() << "127.0.0.2 is not a loopback address here";
    const std::string name = "mover.kro.test";
    fake_dns::set(name, "127.0.0.1");
    Kro client;
    void* req = client.req();
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 20);
    auto old_server = std::make_unique<Kro>();
    void* rep = old_server->rep();
    std::string ep = bind_any_port(rep);
    ASSERT_NE(ep, "");
    std::string port = std::to_string(port_of(ep));
    ASSERT_EQ(kro_connect(req, ("tcp://" + name + ":" + port).c_str()), 0);
    round_trip(req, rep, "at the old address");
    int calls = fake_dns::get(name).calls;
    EXPECT_GE(calls, 1);

    Kro new_server;
    void* moved = new_server.rep();
    ASSERT_EQ(kro_bind(moved, ("tcp://127.0.0.2:" + port).c_str()), 0) << kro_strerror(kro_errno());
    fake_dns::set(name, "127.0.0.2");
    old_server.reset();
    round_trip_after_restart(req, moved, "at the new address");
    EXPECT_GT(fake_dns::get(name).calls, calls) << "the name was not resolved again";
}

// A name of two addresses, a server on only one of them: each address has
// a connection of its own, so the request goes to the served one at once,
// however long the refused one waits for its next attempt, and one lookup
// serves both.  Both orders, so that neither family is favoured by luck.
TEST(TcpNames, NameOfTwoAddressesReachesAServerOnEither) {
    if (!can_bind(AF_INET6, "::1")) GTEST_SKIP() << "no IPv6 loopback here";
    struct Case {
        const char* bind;       // the server's only address
        const char* addresses;  // the name's, the unserved one first
    };
    for (const Case& c :
         {Case{"tcp://127.0.0.1:0", "::1,127.0.0.1"}, Case{"tcp://[::1]:0", "127.0.0.1,::1"}}) {
        SCOPED_TRACE(c.addresses);
        const std::string name = "two.kro.test";
        fake_dns::set(name, c.addresses);
        Kro k;
        void* rep = k.rep();
        std::string ep = bind_any_port(rep, c.bind);
        ASSERT_NE(ep, "");
        void* req = k.req();
        // An interval far beyond the bound: only a connection to every
        // address at once can serve the request in time.
        set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 60000);
        int calls = fake_dns::get(name).calls;
        ASSERT_EQ(kro_connect(req, ("tcp://" + name + ":" + std::to_string(port_of(ep))).c_str()),
                  0);
        round_trip(req, rep, c.addresses);
        EXPECT_EQ(fake_dns::get(name).calls, calls + 1) << "the name was resolved again";
    }
}

// While a name waits for its resolver, every other socket of the context is
// served; the request to the name goes out once the name resolves.
TEST(TcpNames, NameBeingResolvedHoldsNothingElseUp) {
    const std::string name = "slow.kro.test";
    fake_dns::set(name, "127.0.0.1", true);
    Kro k;
    void* rep = k.rep();
    std::string ep = bind_any_port(rep);
    ASSERT_NE(ep, "");
    void* by_name = k.req();
    auto t0 = Clock::now();
    ASSERT_EQ(kro_connect(by_name, ("tcp://" + name + ":" + std::to_string(port_of(ep))).c_str()),
              0);
    EXPECT_LT(ms_since(t0), 500) << "kro_connect waited for the resolver";
    void* direct = k.req();
    ASSERT_EQ(kro_connect(direct, ep.c_str()), 0);
    for (int i = 0; i < 5; ++i) round_trip(direct, rep, "while resolving " + std::to_string(i));
    EXPECT_TRUE(fake_dns::running_within(name, 1, bound_ms)) << "no lookup under way";
    set_int(by_name, KRO_OPTION_SEND_TIMEOUT, 100);
    t0 = Clock::now();
    EXPECT_EQ(stress::send_frames(by_name, {"no peer yet"}), EAGAIN);
    EXPECT_LT(ms_since(t0), 1000);
    set_int(by_name, KRO_OPTION_SEND_TIMEOUT, bound_ms);
    fake_dns::release(name);
    round_trip(by_name, rep, "resolved");
}

// A name that does not resolve is tried again at the reconnect interval
// (fixed here: no ceiling above it), as an endpoint nobody listens on is,
// until it does.  Each wait is drawn within a quarter of the interval.
TEST(TcpNames, NameThatDoesNotResolveIsRetriedUntilItDoes) {
    const std::string name = "late.kro.test";
    fake_dns::set(name, "");
    Kro k;
    void* rep = k.rep();
    std::string ep = bind_any_port(rep);
    void* req = k.req();
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 50);
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL_MAX, 0);
    ASSERT_EQ(kro_connect(req, ("tcp://" + name + ":" + std::to_string(port_of(ep))).c_str()), 0);
    set_int(req, KRO_OPTION_SEND_TIMEOUT, 600);
    EXPECT_EQ(stress::send_frames(req, {"unresolved"}), EAGAIN);
    int calls = fake_dns::get(name).calls;
    EXPECT_GE(calls, 4) << "attempts were not retried";
    EXPECT_LE(calls, 18) << "attempts came faster than the reconnect interval";
    fake_dns::set(name, "127.0.0.1");
    set_int(req, KRO_OPTION_SEND_TIMEOUT, bound_ms);
    round_trip(req, rep, "resolved at last");
}

// Sockets closed, and their context terminated, while their names are
// being resolved: nothing waits for the resolver, and once it answers its
// threads free everything the attempts shared with them.
TEST(TcpNames, SocketClosedWhileItsNameIsBeingResolved) {
    const std::string name = "stuck.kro.test";
    fake_dns::set(name, "127.0.0.1", true);
    // Resolver threads of earlier tests may still be closing their
    // descriptors.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int fds_before = stress::count_fds();
    constexpr int sockets = 20;
    auto t0 = Clock::now();
    for (int i = 0; i < sockets; ++i) {
        void* ctx = kro_ctx_new();
        void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        ASSERT_EQ(kro_connect(req, ("tcp://" + name + ":5555").c_str()), 0);
        if (i % 2 == 0) {
            // A send that waits a little for a peer: the context runs
            // meanwhile, and the attempt stays with the resolver.
            set_int(req, KRO_OPTION_SEND_TIMEOUT, 20);
            EXPECT_EQ(kro_send(req, "x", 1, 0), -1);
            EXPECT_EQ(kro_errno(), EAGAIN);
        }
        ASSERT_EQ(kro_close(req), 0);
        ASSERT_EQ(kro_ctx_term(ctx), 0);
    }
    EXPECT_LT(ms_since(t0), 2000) << "closing waited for the resolver";
    // Their lookups are all still under way.
    EXPECT_TRUE(fake_dns::running_within(name, sockets, bound_ms));
    fake_dns::release(name);
    EXPECT_TRUE(fake_dns::running_within(name, 0, bound_ms));
    // The threads close what they shared a moment after their lookup ends.
    auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
    while (stress::count_fds() > fds_before && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stress::count_fds(), fds_before) << "descriptors left behind";
}

// ---- hostile peers
// ---------------------------------------------------------------------------------

// A reply socket in a server process of its own, bound over tcp, fed bad
// input by raw TCP peers (see hostile_test.cpp for the same over ipc).
class TcpHostile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.start("tcp://127.0.0.1:0"), "");
        endpoint = server.endpoint();
        baseline = server.stats();
        ASSERT_GE(baseline.fds, 0) << "the server does not answer";
    }
    void TearDown() override {
        if (server.pid() > 0) {
            EXPECT_EQ(server.stop(), "");
        }
    }
    void expect_served(const std::string& tag) {
        stress::Client client(endpoint);
        Frames request = {"well-behaved", tag, std::string(200, 'w')}, reply;
        EXPECT_EQ(client.ask(request, reply), 0) << tag;
        EXPECT_EQ(reply, request) << tag;
        ++good_requests;
    }
    // Nothing bad was delivered, and every peer that left is freed.
    void expect_unharmed() {
        stress::ServerStats now = server.wait_fds_at_most(baseline.fds, bound_ms);
        EXPECT_EQ(now.fds, baseline.fds) << "descriptors left behind";
        EXPECT_EQ(now.served, baseline.served + good_requests) << "a bad request was delivered";
    }
    // Sends `bytes` from a new raw peer and expects to be hung up on.
    void expect_dropped(const std::string& bytes) {
        stress::RawPeer peer(endpoint);
        ASSERT_GE(peer.fd(), 0);
        peer.send(bytes);  // may fail once the server has hung up
        std::string got;
        EXPECT_TRUE(peer.closed_within(bound_ms, &got)) << "the connection was kept";
        EXPECT_EQ(got, stress::greeting(stress::reply_type).substr(0, got.size()));
    }

    stress::ServerProcess server{STRESS_PEER};
    std::string endpoint;
    stress::ServerStats baseline;
    unsigned long good_requests = 0;
};

TEST_F(TcpHostile, RawPeerSpeakingTheWireFormatIsAnswered) {
    stress::RawPeer peer(endpoint);
    ASSERT_GE(peer.fd(), 0);
    std::string wire = stress::encode({"hello", std::string(300, 'x'), ""});
    ASSERT_TRUE(peer.send(stress::greeting(stress::request_type) + wire));
    EXPECT_EQ(peer.read_exactly(8 + wire.size(), bound_ms),
              stress::greeting(stress::reply_type) + wire);
    good_requests = 1;
    peer.close();
    expect_unharmed();
}

TEST_F(TcpHostile, RandomBytesWrongGreetingsAndHugeHeadersAreDropped) {
    const std::string hello = stress::greeting(stress::request_type);
    std::mt19937 random(12345);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("random bytes " + std::to_string(i));
        std::string bytes(1 + random() % 4000, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        if (bytes[0] == '\x7f') bytes[0] = 'x';  // not even the greeting's first byte
        expect_dropped(bytes);
    }
    std::string bad_magic = hello;
    bad_magic[1] = 'Q';
    const std::pair<const char*, std::string> cases[] = {
        {"text", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"wrong magic", bad_magic},
        {"older version", stress::greeting(stress::request_type, 3)},
        {"newer version", stress::greeting(stress::request_type, 5)},
        {"a reply socket's greeting", stress::greeting(stress::reply_type)},
        {"an unknown socket type", stress::greeting(77)},
        {"length 2^63", hello + stress::first_header(uint64_t(1) << 63, false)},
        {"length 2^63 in a later frame",
         hello + stress::first_header(1, true) + "a" + stress::header(uint64_t(1) << 63, false)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        expect_dropped(bytes);
        expect_served(name);
    }
    // A good greeting and then noise: dropped or left waiting, never served.
    for (int i = 0; i < 8; ++i) {
        std::string noise(64 + random() % 4000, '\0');
        for (char& c : noise) c = static_cast<char>(random());
        stress::RawPeer peer(endpoint);
        ASSERT_GE(peer.fd(), 0);
        peer.send(hello + noise);
        expect_served("after noise " + std::to_string(i));
    }
    expect_unharmed();
}

TEST_F(TcpHostile, MessageCutShortIsNeverDelivered) {
    const std::string hello = stress::greeting(stress::request_type);
    const std::pair<const char*, std::string> cases[] = {
        {"half a greeting", hello.substr(0, 3)},
        {"half a header", hello + stress::first_header(70000, false, true).substr(0, 9)},
        {"half a frame", hello + stress::first_header(200, false) + std::string(120, 'h')},
        {"half a 2 MiB frame",
         hello + stress::first_header(2 << 20, false) + std::string(1 << 20, 'h')},
        {"the last frame missing", hello + stress::first_header(5, true) + "first"},
    };
    for (int how = 0; how < 3; ++how) {
        const char* ending[] = {"peer closes", "peer resets", "peer stays"};
        for (const auto& [name, bytes] : cases) {
            SCOPED_TRACE(std::string(name) + ", " + ending[how]);
            stress::RawPeer peer(endpoint);
            ASSERT_GE(peer.fd(), 0);
            ASSERT_TRUE(peer.send(bytes));
            if (how == 1) {
                // An abortive close: the server sees a reset, not an end.
                linger hard{1, 0};
                ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            if (how != 2) peer.close();
            expect_served(name);
        }
    }
    expect_unharmed();
}

TEST_F(TcpHostile, ManyIdleConnectionsDoNotStopTheServer) {
    long room = stress::fd_limit() - stress::count_fds() - 64;
    int count = static_cast<int>(room < 400 ? room : 400);
    ASSERT_GE(count, 30) << "descriptor limit too low for this test";
    const std::string hello = stress::greeting(stress::request_type);
    std::vector<stress::RawPeer> peers;
    for (int i = 0; i < count; ++i) {
        peers.emplace_back(endpoint);
        ASSERT_GE(peers.back().fd(), 0) << "connection " << i;
        if (i % 3 != 0) {
            ASSERT_TRUE(peers.back().send(i % 3 == 1 ? hello.substr(0, 4) : hello));
        }
    }
    for (int i = 0; i < 10; ++i) expect_served("client " + std::to_string(i));
    stress::ServerStats now = server.stats();
    EXPECT_GE(now.fds, baseline.fds + count) << "the idle connections were not accepted";
    for (size_t i = 0; i < peers.size(); i += 41) {
        EXPECT_EQ(peers[i].read_exactly(8, bound_ms), stress::greeting(stress::reply_type));
    }
    peers.clear();
    expect_served("after the idle ones left");
    expect_unharmed();
}

// A client process killed while most of a 32 MiB request is still on its
// side (stress_peer half; see fault_test.cpp for the same over ipc).  A
// send hands the kernel more of a large frame whenever the reader makes
// room, so for the stopped client the server is stopped while it sends.
TEST_F(TcpHostile, SenderKilledInTheMiddleOfAMessage) {
    for (int flush : {0, 1}) {
        for (int round = 0; round < 2; ++round) {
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
            expect_served("after a kill");
        }
        stress::ServerStats now = server.wait_fds_at_most(baseline.fds, bound_ms);
        EXPECT_EQ(now.fds, baseline.fds) << "the killed peers' connections are left";
        // Cut off inside the last frame: never delivered.  (A flushing
        // client may get its whole request across before the kill.)
        if (flush == 0) {
            EXPECT_EQ(now.served, baseline.served + good_requests);
        }
    }
}

}  // namespace
