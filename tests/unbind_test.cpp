// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Endpoints taken back: kro_unbind stops listening (the socket file goes,
// the port is free again) while the connections it accepted go on being
// served; kro_disconnect lets an endpoint's connection go, with what was in
// flight on it answered, and never connects it again; and the errors of
// both.
#include <gtest/gtest.h>
#include <kro.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

using stress::text_option;

constexpr int bound_ms = 5000;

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
        set(s, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
        set(s, KRO_OPTION_SEND_TIMEOUT, bound_ms);
        set(s, KRO_OPTION_LINGER, 0);
        sockets_.push_back(s);
        return s;
    }
    void* rep() { return socket(KRO_SOCKET_REPLY); }
    void* req() { return socket(KRO_SOCKET_REQUEST); }
    static void set(void* s, int option, int value) {
        kro_setsockopt(s, option, &value, sizeof value);
    }

private:
    void* ctx_;
    std::vector<void*> sockets_;
};

// One frame each way: "" or what failed.
std::string ask(void* req, void* rep) {
    char buf[8];
    if (kro_send(req, "q", 1, 0) != 1) return std::string("send: ") + kro_strerror(kro_errno());
    if (kro_recv(rep, buf, sizeof buf, 0) != 1)
        return std::string("recv: ") + kro_strerror(kro_errno());
    if (kro_send(rep, "r", 1, 0) != 1) return std::string("reply: ") + kro_strerror(kro_errno());
    if (kro_recv(req, buf, sizeof buf, 0) != 1)
        return std::string("recv reply: ") + kro_strerror(kro_errno());
    return "";
}

int port_of(const std::string& endpoint) {
    return std::atoi(endpoint.c_str() + endpoint.rfind(':') + 1);
}

// A plain connect to 127.0.0.1:port or a Unix socket path: 0 or the errno.
int raw_connect_tcp(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int err = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
    return sun;
}

int raw_connect_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun = unix_address(path);
    int err = ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

// ---- unbind ----------------------------------------------------------------------

TEST(Unbind, IpcFileIsRemovedAndItsConnectionsStay) {
    Kro k;
    TempDir dir;
    void* rep = k.rep();
    void* req = k.req();
    const std::string endpoint = dir.endpoint();
    const std::string path = dir.file("ep");
    ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
    ASSERT_EQ(kro_connect(req, endpoint.c_str()), 0);
    ASSERT_EQ(ask(req, rep), "");
    ASSERT_EQ(kro_unbind(rep, endpoint.c_str()), 0);
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), -1) << "the socket file is still there";
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(raw_connect_unix(path), ENOENT);
    // The connection made before goes on.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ask(req, rep), "");
    EXPECT_EQ(kro_unbind(rep, endpoint.c_str()), -1);
    EXPECT_EQ(kro_errno(), ENOENT);
    // The endpoint may be bound again, by this socket or another.
    ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
    EXPECT_EQ(raw_connect_unix(path), 0);
}

TEST(Unbind, AbstractNameIsFreeAgain) {
    Kro k;
    void* rep = k.rep();
    void* req = k.req();
    std::string endpoint =
        "ipc://@kro-unbind-" + std::to_string(::getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
    ASSERT_EQ(kro_connect(req, endpoint.c_str()), 0);
    ASSERT_EQ(ask(req, rep), "");
    void* other = k.rep();
    EXPECT_EQ(kro_bind(other, endpoint.c_str()), -1);
    EXPECT_EQ(kro_errno(), EADDRINUSE);
    ASSERT_EQ(kro_unbind(rep, endpoint.c_str()), 0);
    EXPECT_EQ(kro_bind(other, endpoint.c_str()), 0) << kro_strerror(kro_errno());
    ASSERT_EQ(ask(req, rep), "") << "the connection accepted before the unbind";
}

// A tcp endpoint named as given to bind ("tcp://127.0.0.1:0") or as bound
// ("tcp://127.0.0.1:40123"): refused from then on, its port free again, its
// connection still served.
class UnbindTcp : public ::testing::TestWithParam<bool> {};

TEST_P(UnbindTcp, PortIsFreeAgainAndItsConnectionsStay) {
    const bool as_bound = GetParam();
    Kro k;
    void* rep = k.rep();
    void* req = k.req();
    ASSERT_EQ(kro_bind(rep, "tcp://127.0.0.1:0"), 0);
    const std::string bound = text_option(rep, KRO_OPTION_LAST_ENDPOINT);
    const int port = port_of(bound);
    ASSERT_EQ(kro_connect(req, bound.c_str()), 0);
    ASSERT_EQ(ask(req, rep), "");
    ASSERT_EQ(kro_unbind(rep, as_bound ? bound.c_str() : "tcp://127.0.0.1:0"), 0);
    EXPECT_EQ(raw_connect_tcp(port), ECONNREFUSED);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ask(req, rep), "");
    EXPECT_EQ(kro_unbind(rep, bound.c_str()), -1);
    EXPECT_EQ(kro_errno(), ENOENT);
    EXPECT_EQ(text_option(rep, KRO_OPTION_LAST_ENDPOINT), bound) << "still the last bind";
    // Another socket takes the port while the old connection lives.
    void* other = k.rep();
    ASSERT_EQ(kro_bind(other, bound.c_str()), 0) << kro_strerror(kro_errno());
    void* newcomer = k.req();
    ASSERT_EQ(kro_connect(newcomer, bound.c_str()), 0);
    EXPECT_EQ(ask(newcomer, other), "");
    EXPECT_EQ(ask(req, rep), "");
}

INSTANTIATE_TEST_SUITE_P(Names, UnbindTcp, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("AsBound") : std::string("AsGiven");
                         });

// Of two binds of one name, the latest goes; each as bound goes alone.
TEST(Unbind, OfTwoBindsOfOneNameTheLatestGoes) {
    Kro k;
    void* rep = k.rep();
    ASSERT_EQ(kro_bind(rep, "tcp://127.0.0.1:0"), 0);
    int first = port_of(text_option(rep, KRO_OPTION_LAST_ENDPOINT));
    ASSERT_EQ(kro_bind(rep, "tcp://127.0.0.1:0"), 0);
    int second = port_of(text_option(rep, KRO_OPTION_LAST_ENDPOINT));
    ASSERT_EQ(kro_unbind(rep, "tcp://127.0.0.1:0"), 0);
    EXPECT_EQ(raw_connect_tcp(second), ECONNREFUSED);
    EXPECT_EQ(raw_connect_tcp(first), 0);
    ASSERT_EQ(kro_unbind(rep, "tcp://127.0.0.1:0"), 0);
    EXPECT_EQ(raw_connect_tcp(first), ECONNREFUSED);
}

// ---- errors of both -------------------------------------------------------------------

TEST(TakeBack, Errors) {
    Kro k;
    TempDir dir;
    void* rep = k.rep();
    void* req = k.req();
    ASSERT_EQ(kro_bind(rep, dir.endpoint("bound").c_str()), 0);
    ASSERT_EQ(kro_connect(req, dir.endpoint("connected").c_str()), 0);
    void* channel = kro_channel(rep);
    ASSERT_NE(channel, nullptr);
    void* other_ctx = kro_ctx_new();
    void* closed = kro_socket(other_ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_close(closed), 0);
    ASSERT_EQ(kro_ctx_term(other_ctx), 0);
    int not_a_socket = 0;
    const std::string bound = dir.endpoint("bound"), connected = dir.endpoint("connected");
    struct Case {
        const char* name;
        void* socket;
        const char* endpoint;
        int unbind_error;
        int disconnect_error;
    };
    const Case cases[] = {
        {"never bound or connected", rep, "ipc:///nowhere/at/all", ENOENT, ENOENT},
        {"bound, not connected", rep, bound.c_str(), 0, ENOENT},
        {"connected, not bound", req, connected.c_str(), ENOENT, 0},
        {"malformed: no port", rep, "tcp://127.0.0.1", EINVAL, EINVAL},
        {"malformed: no scheme", rep, "nonsense", EINVAL, EINVAL},
        {"malformed: NULL", rep, nullptr, EINVAL, EINVAL},
        {"unknown transport", rep, "udp://127.0.0.1:5", EPROTONOSUPPORT, EPROTONOSUPPORT},
        {"a channel", channel, bound.c_str(), ENOTSUP, ENOTSUP},
        {"a closed socket", closed, bound.c_str(), ENOTSOCK, ENOTSOCK},
        {"not a socket", &not_a_socket, bound.c_str(), ENOTSOCK, ENOTSOCK},
        {"NULL socket", nullptr, bound.c_str(), ENOTSOCK, ENOTSOCK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Failures first, on endpoints still in place.
        if (c.unbind_error != 0) {
            EXPECT_EQ(kro_unbind(c.socket, c.endpoint), -1);
            EXPECT_EQ(kro_errno(), c.unbind_error);
        }
        if (c.disconnect_error != 0) {
            EXPECT_EQ(kro_disconnect(c.socket, c.endpoint), -1);
            EXPECT_EQ(kro_errno(), c.disconnect_error);
        }
    }
    // Each once, then it is gone.
    EXPECT_EQ(kro_unbind(rep, bound.c_str()), 0);
    EXPECT_EQ(kro_disconnect(req, connected.c_str()), 0);
    EXPECT_EQ(kro_unbind(rep, bound.c_str()), -1);
    EXPECT_EQ(kro_errno(), ENOENT);
    EXPECT_EQ(kro_disconnect(req, connected.c_str()), -1);
    EXPECT_EQ(kro_errno(), ENOENT);
    kro_close(channel);
}

// ---- disconnect ---------------------------------------------------------------------

// A listener of the test's own, to watch what a client does: a Unix socket
// at a path, or a tcp port on 127.0.0.1 (the client then connects by the
// name "localhost", which may resolve to ::1 too).
class RawListener {
public:
    explicit RawListener(const std::string& path) : endpoint_("ipc://" + path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un sun = unix_address(path);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0 &&
              ::listen(fd_, 16) == 0;
    }
    RawListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
              ::listen(fd_, 16) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) == 0;
        endpoint_ = "tcp://localhost:" + std::to_string(ntohs(sin.sin_port));
    }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;
    ~RawListener() { ::close(fd_); }
    bool ok() const { return ok_; }
    const std::string& endpoint() const { return endpoint_; }
    // A pending connection, accepted, while `client`'s context is moved on
    // (at most `ms`): its descriptor, or -1.
    int accept_while(void* client, int ms) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) return fd;
            kro_pollitem_t item{client, -1, KRO_POLLIN, 0};
            kro_poll(&item, 1, 2);
        } while (std::chrono::steady_clock::now() < end);
        return -1;
    }

private:
    std::string endpoint_;
    int fd_ = -1;
    bool ok_ = false;
};

// Whether `fd` reaches its end (the peer closed it) while `client`'s
// context is moved on, at most `ms`.
bool closes_while(int fd, void* client, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[256];
    do {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN) return true;
        kro_pollitem_t item{client, -1, KRO_POLLIN, 0};
        kro_poll(&item, 1, 2);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// The client reconnects an endpoint whose connection was lost, but never
// one it was told to disconnect: an ipc path, and a tcp name (whose every
// address is let go).
class DisconnectEndpoint : public ::testing::TestWithParam<bool> {};

TEST_P(DisconnectEndpoint, TheEndpointIsNotConnectedAgain) {
    const bool by_name = GetParam();
    Kro k;
    TempDir dir;
    std::unique_ptr<RawListener> listener =
        by_name ? std::make_unique<RawListener>() : std::make_unique<RawListener>(dir.file("ep"));
    ASSERT_TRUE(listener->ok());
    void* req = k.req();
    Kro::set(req, KRO_OPTION_RECONNECT_INTERVAL, 1);
    Kro::set(req, KRO_OPTION_RECONNECT_INTERVAL_MAX, 1);
    ASSERT_EQ(kro_connect(req, listener->endpoint().c_str()), 0);
    int first = listener->accept_while(req, bound_ms);
    ASSERT_GE(first, 0);
    // A lost connection is made again (so the check below can fail).
    ::close(first);
    int second = listener->accept_while(req, bound_ms);
    ASSERT_GE(second, 0) << "not reconnected after a lost connection";
    ASSERT_EQ(kro_disconnect(req, listener->endpoint().c_str()), 0);
    EXPECT_TRUE(closes_while(second, req, bound_ms)) << "the connection was not let go";
    ::close(second);
    // Fifty reconnect intervals and more: nothing comes.
    int third = listener->accept_while(req, 50);
    EXPECT_EQ(third, -1) << "connected again after kro_disconnect";
    if (third >= 0) ::close(third);
    EXPECT_EQ(kro_disconnect(req, listener->endpoint().c_str()), -1);
    EXPECT_EQ(kro_errno(), ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, DisconnectEndpoint, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("TcpName") : std::string("IpcPath");
                         });

// Answers what either server holds, each reply naming its server; the
// index of the server that answered, or -1 when none had a request in time.
int answer_one(void* const servers[2], int ms) {
    kro_pollitem_t items[2] = {{servers[0], -1, KRO_POLLIN, 0}, {servers[1], -1, KRO_POLLIN, 0}};
    if (kro_poll(items, 2, ms) <= 0) return -1;
    int i = (items[0].revents & KRO_POLLIN) != 0 ? 0 : 1;
    char buf[8];
    if (kro_recv(servers[i], buf, sizeof buf, 0) < 0) return -1;
    const char name = static_cast<char>('A' + i);
    if (kro_send(servers[i], &name, 1, 0) != 1) return -1;
    return i;
}

// Requests in flight on a connection that is disconnected are answered
// (on it before it goes, or sent again to the other server), none fails;
// from then on every request goes to the other server.  Over tcp and inproc.
class Disconnect : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Transports, Disconnect, ::testing::Values("tcp", "inproc"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_P(Disconnect, RequestsInFlightAreAnsweredAndTheRestGoElsewhere) {
    const bool tcp = std::string(GetParam()) == "tcp";
    Kro k;
    void* servers[2] = {k.rep(), k.rep()};
    void* req = k.req();
    Kro::set(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, 200);
    Kro::set(req, KRO_OPTION_RECONNECT_INTERVAL, 1);
    std::string endpoints[2];
    for (int i = 0; i < 2; ++i) {
        const std::string where = tcp ? "tcp://127.0.0.1:0" : inproc_endpoint("disconnect");
        ASSERT_EQ(kro_bind(servers[i], where.c_str()), 0);
        endpoints[i] = text_option(servers[i], KRO_OPTION_LAST_ENDPOINT);
        ASSERT_EQ(kro_connect(req, endpoints[i].c_str()), 0);
    }
    // Both connections up: requests in turn until each server answered.
    bool answered[2] = {false, false};
    char buf[8];
    for (int round = 0; round < 100 && !(answered[0] && answered[1]); ++round) {
        ASSERT_EQ(kro_send(req, "q", 1, 0), 1);
        int i = answer_one(servers, bound_ms);
        ASSERT_GE(i, 0);
        answered[i] = true;
        ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), 1);
    }
    ASSERT_TRUE(answered[0] && answered[1]);
    // Requests in flight on both connections, then B's endpoint goes.
    constexpr int in_flight = 8;
    std::vector<void*> channels;
    for (int i = 0; i < in_flight; ++i) {
        channels.push_back(kro_channel(req));
        ASSERT_NE(channels.back(), nullptr);
        ASSERT_EQ(kro_send(channels.back(), "q", 1, 0), 1);
    }
    ASSERT_EQ(kro_disconnect(req, endpoints[1].c_str()), 0);
    // Served until every channel has its reply; none fails.
    std::vector<bool> replied(in_flight, false);
    int left = in_flight;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        answer_one(servers, 5);
        for (int i = 0; i < in_flight; ++i) {
            if (replied[i]) continue;
            kro_pollitem_t item{channels[i], -1, KRO_POLLIN, 0};
            if (kro_poll(&item, 1, 0) != 1) continue;
            ASSERT_EQ(item.revents & KRO_POLLERR, 0) << "request " << i << " failed";
            ASSERT_EQ(kro_recv(channels[i], buf, sizeof buf, 0), 1);
            replied[i] = true;
            --left;
        }
    }
    EXPECT_EQ(left, 0) << "requests in flight left without a reply";
    for (void* c : channels) kro_close(c);
    // Whatever B still holds of requests answered elsewhere is drained.
    while (answer_one(servers, 0) >= 0) {
    }
    // From now on A alone answers.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(kro_send(req, "q", 1, 0), 1);
        ASSERT_EQ(answer_one(servers, bound_ms), 0) << "a request went to the disconnected server";
        ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), 1);
        EXPECT_EQ(buf[0], 'A');
    }
    EXPECT_EQ(kro_disconnect(req, endpoints[1].c_str()), -1);
    EXPECT_EQ(kro_errno(), ENOENT);
}

}  // namespace
