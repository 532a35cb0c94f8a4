// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Who asked: KRO_OPTION_PEER_* on reply and request sockets and channels,
// over ipc with a peer in another process (its ids as the kernel has them),
// over tcp (the peer's own port, as its descriptor has it), per channel;
// and every string option's answer to a buffer too small for it.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <kro.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

using stress::text_option;

constexpr int bound_ms = 5000;

int int_option(void* s, int option) {
    int v = -7;
    size_t size = sizeof v;
    if (kro_getsockopt(s, option, &v, &size) != 0) return -1000 - kro_errno();
    return v;
}

// A context whose sockets have time-outs of bound_ms and no linger; all
// closed, and the context terminated, at the end.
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
        for (int option : {KRO_OPTION_RECEIVE_TIMEOUT, KRO_OPTION_SEND_TIMEOUT}) {
            int v = bound_ms;
            kro_setsockopt(s, option, &v, sizeof v);
        }
        int zero = 0;
        kro_setsockopt(s, KRO_OPTION_LINGER, &zero, sizeof zero);
        sockets_.push_back(s);
        return s;
    }
    void* rep() { return socket(KRO_SOCKET_REPLY); }
    void* req() { return socket(KRO_SOCKET_REQUEST); }

private:
    void* ctx_;
    std::vector<void*> sockets_;
};

// One frame each way: "" or what failed.
std::string ask(void* req, void* rep, const std::string& reply = "r") {
    char buf[64];
    if (kro_send(req, "q", 1, 0) != 1) return "send: " + std::string(kro_strerror(kro_errno()));
    if (kro_recv(rep, buf, sizeof buf, 0) != 1)
        return "recv: " + std::string(kro_strerror(kro_errno()));
    if (kro_send(rep, reply.data(), reply.size(), 0) != static_cast<int>(reply.size()))
        return "reply: " + std::string(kro_strerror(kro_errno()));
    int n = kro_recv(req, buf, sizeof buf, 0);
    if (n != static_cast<int>(reply.size()))
        return "recv reply: " + std::string(kro_strerror(kro_errno()));
    return "";
}

int port_of(const std::string& endpoint) {
    return std::atoi(endpoint.c_str() + endpoint.rfind(':') + 1);
}

int port_of(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
}

// The local port of this process's connection to `server_port` (the
// client's end), as getsockname tells it; -1 when there is none.
int client_port_to(int server_port) {
    int found = -1;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == ::dirfd(d)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
            (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
            continue;
        if (port_of(peer) == server_port) found = port_of(local);
    }
    ::closedir(d);
    return found;
}

// ---- before any exchange -------------------------------------------------------

TEST(PeerOptions, TellNobodyBeforeAnyExchangeAndAreReadOnly) {
    Kro k;
    for (void* s : {k.rep(), k.req()}) {
        void* channel = kro_channel(s);
        ASSERT_NE(channel, nullptr);
        for (void* h : {s, channel}) {
            EXPECT_EQ(text_option(h, KRO_OPTION_PEER_ADDRESS), "");
            EXPECT_EQ(text_option(h, KRO_OPTION_PEER_CERTIFICATE_SUBJECT), "");
            for (int option : {KRO_OPTION_PEER_UID, KRO_OPTION_PEER_GID, KRO_OPTION_PEER_PID})
                EXPECT_EQ(int_option(h, option), -1) << option;
            for (int option : {KRO_OPTION_PEER_ADDRESS, KRO_OPTION_PEER_UID, KRO_OPTION_PEER_GID,
                               KRO_OPTION_PEER_PID, KRO_OPTION_PEER_CERTIFICATE_SUBJECT}) {
                int v = 1;
                EXPECT_EQ(kro_setsockopt(h, option, &v, sizeof v), -1) << option;
                EXPECT_EQ(kro_errno(), EINVAL);
            }
            int v = 0;
            size_t small = sizeof v - 1;
            EXPECT_EQ(kro_getsockopt(h, KRO_OPTION_PEER_PID, &v, &small), -1);
            EXPECT_EQ(kro_errno(), EINVAL);
        }
        kro_close(channel);
    }
}

// ---- ipc: the other process's ids ------------------------------------------------

// The server here, the client in a child process: each sees the other's
// process id, and ids as the kernel recorded them.  As root the child
// becomes another user first, so that the ids seen cannot be this
// process's own by chance.
TEST(PeerOptions, IpcTellsTheOtherProcesssIds) {
    Kro k;
    void* rep = k.rep();
    // An abstract name, which any user may connect to.
    std::string endpoint =
        "ipc://@kro-identity-" + std::to_string(::getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
    const bool root = ::geteuid() == 0;
    const int child_uid = root ? 65534 : static_cast<int>(::geteuid());
    const int child_gid = root ? 65534 : static_cast<int>(::getegid());
    const int server_pid = ::getpid(), server_uid = static_cast<int>(::geteuid()),
              server_gid = static_cast<int>(::getegid());
    ChildProcess child([&] {
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
        void* ctx = kro_ctx_new();
        void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        int t = bound_ms;
        kro_setsockopt(req, KRO_OPTION_RECEIVE_TIMEOUT, &t, sizeof t);
        kro_setsockopt(req, KRO_OPTION_SEND_TIMEOUT, &t, sizeof t);
        if (kro_connect(req, endpoint.c_str()) != 0) return 11;
        char buf[8];
        if (kro_send(req, "q", 1, 0) != 1 || kro_recv(req, buf, sizeof buf, 0) != 1) return 12;
        // The server that answered, as this process sees it.
        if (text_option(req, KRO_OPTION_PEER_ADDRESS) != endpoint) return 13;
        if (int_option(req, KRO_OPTION_PEER_PID) != server_pid) return 14;
        if (int_option(req, KRO_OPTION_PEER_UID) != server_uid) return 15;
        if (int_option(req, KRO_OPTION_PEER_GID) != server_gid) return 16;
        if (text_option(req, KRO_OPTION_PEER_CERTIFICATE_SUBJECT) != "") return 17;
        return 0;
    });
    ASSERT_TRUE(child.started());
    char buf[8];
    ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 1) << kro_strerror(kro_errno());
    EXPECT_EQ(text_option(rep, KRO_OPTION_PEER_ADDRESS), endpoint);
    EXPECT_EQ(int_option(rep, KRO_OPTION_PEER_PID), child.pid());
    EXPECT_EQ(int_option(rep, KRO_OPTION_PEER_UID), child_uid);
    EXPECT_EQ(int_option(rep, KRO_OPTION_PEER_GID), child_gid);
    EXPECT_EQ(text_option(rep, KRO_OPTION_PEER_CERTIFICATE_SUBJECT), "");
    ASSERT_EQ(kro_send(rep, "r", 1, 0), 1);
    EXPECT_EQ(child.wait(), 0) << "the child's check that failed (see its return codes)";
    // What was told stays after the client has gone.
    EXPECT_EQ(int_option(rep, KRO_OPTION_PEER_PID), child.pid());
}

TEST(PeerOptions, IpcFileEndpointIsTheAddressOnBothSides) {
    Kro k;
    TempDir dir;
    void* rep = k.rep();
    void* req = k.req();
    std::string endpoint = dir.endpoint();
    ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
    ASSERT_EQ(kro_connect(req, endpoint.c_str()), 0);
    ASSERT_EQ(ask(req, rep), "");
    for (void* s : {rep, req}) {
        EXPECT_EQ(text_option(s, KRO_OPTION_PEER_ADDRESS), endpoint);
        EXPECT_EQ(int_option(s, KRO_OPTION_PEER_PID), ::getpid());
        EXPECT_EQ(int_option(s, KRO_OPTION_PEER_UID), static_cast<int>(::geteuid()));
        EXPECT_EQ(int_option(s, KRO_OPTION_PEER_GID), static_cast<int>(::getegid()));
    }
}

// ---- tcp: the peer's own address and port ---------------------------------------------

struct TcpCase {
    const char* name;
    const char* bind;     // the server's endpoint
    const char* connect;  // the client's, "PORT" replaced
    const char* host;     // the address both ends see
};

class PeerTcp : public ::testing::TestWithParam<TcpCase> {};

TEST_P(PeerTcp, TellsTheClientsPortAndTheServersAddress) {
    const TcpCase& c = GetParam();
    Kro k;
    void* rep = k.rep();
    void* req = k.req();
    if (kro_bind(rep, c.bind) != 0) GTEST_SKIP() << c.bind << ": " << kro_strerror(kro_errno());
    int server_port = port_of(text_option(rep, KRO_OPTION_LAST_ENDPOINT));
    std::string to = c.connect;
    to.replace(to.find("PORT"), 4, std::to_string(server_port));
    ASSERT_EQ(kro_connect(req, to.c_str()), 0);
    ASSERT_EQ(ask(req, rep), "");
    int client_port = client_port_to(server_port);
    ASSERT_GT(client_port, 0);
    ASSERT_NE(client_port, server_port);
    EXPECT_EQ(text_option(rep, KRO_OPTION_PEER_ADDRESS),
              std::string("tcp://") + c.host + ":" + std::to_string(client_port));
    EXPECT_EQ(text_option(req, KRO_OPTION_PEER_ADDRESS),
              std::string("tcp://") + c.host + ":" + std::to_string(server_port));
    for (void* s : {rep, req}) {
        for (int option : {KRO_OPTION_PEER_UID, KRO_OPTION_PEER_GID, KRO_OPTION_PEER_PID})
            EXPECT_EQ(int_option(s, option), -1) << "ids over tcp, option " << option;
        EXPECT_EQ(text_option(s, KRO_OPTION_PEER_CERTIFICATE_SUBJECT), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, PeerTcp,
    ::testing::Values(TcpCase{"ipv4", "tcp://127.0.0.1:0", "tcp://127.0.0.1:PORT", "127.0.0.1"},
                      TcpCase{"ipv6", "tcp://[::1]:0", "tcp://[::1]:PORT", "[::1]"},
                      // An IPv4 peer of the socket that takes both is IPv4.
                      TcpCase{"any", "tcp://*:0", "tcp://127.0.0.1:PORT", "127.0.0.1"}),
    [](const ::testing::TestParamInfo<TcpCase>& info) { return std::string(info.param.name); });

// ---- per exchange: each channel tells of its own ------------------------------------------

TEST(PeerOptions, EachReplyChannelTellsWhoSentItsRequest) {
    Kro k;
    void* rep = k.rep();
    ASSERT_EQ(kro_bind(rep, "tcp://127.0.0.1:0"), 0);
    std::string bound = text_option(rep, KRO_OPTION_LAST_ENDPOINT);
    int server_port = port_of(bound);
    void* first = k.req();
    ASSERT_EQ(kro_connect(first, bound.c_str()), 0);
    ASSERT_EQ(ask(first, rep), "");  // connected, and told on the socket's own channel
    std::string first_address = text_option(rep, KRO_OPTION_PEER_ADDRESS);
    int first_port = client_port_to(server_port);
    void* second = k.req();
    ASSERT_EQ(kro_connect(second, bound.c_str()), 0);
    // Each client's request, each taken by a channel of its own.
    void* a = kro_channel(rep);
    void* b = kro_channel(rep);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    ASSERT_EQ(kro_send(first, "1", 1, 0), 1);
    char buf[8];
    ASSERT_EQ(kro_recv(a, buf, sizeof buf, 0), 1);
    ASSERT_EQ(buf[0], '1');
    ASSERT_EQ(kro_send(second, "2", 1, 0), 1);
    ASSERT_EQ(kro_recv(b, buf, sizeof buf, 0), 1);
    ASSERT_EQ(buf[0], '2');
    std::string a_address = text_option(a, KRO_OPTION_PEER_ADDRESS);
    std::string b_address = text_option(b, KRO_OPTION_PEER_ADDRESS);
    EXPECT_EQ(a_address, first_address);
    EXPECT_EQ(a_address, "tcp://127.0.0.1:" + std::to_string(first_port));
    EXPECT_NE(b_address, a_address);
    EXPECT_EQ(b_address.rfind("tcp://127.0.0.1:", 0), 0u) << b_address;
    // The socket's own channel still tells of its own last request.
    EXPECT_EQ(text_option(rep, KRO_OPTION_PEER_ADDRESS), first_address);
    // Answered, each channel still tells who asked it last.
    ASSERT_EQ(kro_send(a, "A", 1, 0), 1);
    ASSERT_EQ(kro_send(b, "B", 1, 0), 1);
    ASSERT_EQ(kro_recv(first, buf, sizeof buf, 0), 1);
    EXPECT_EQ(buf[0], 'A');
    ASSERT_EQ(kro_recv(second, buf, sizeof buf, 0), 1);
    EXPECT_EQ(buf[0], 'B');
    EXPECT_EQ(text_option(a, KRO_OPTION_PEER_ADDRESS), a_address);
    EXPECT_EQ(text_option(b, KRO_OPTION_PEER_ADDRESS), b_address);
    kro_close(a);
    kro_close(b);
}

// Answers one request on whichever of the servers has it, with its bound
// endpoint; the index of the server, or -1 when none had one in time.
int answer_one(void* const servers[2]) {
    kro_pollitem_t items[2] = {{servers[0], -1, KRO_POLLIN, 0}, {servers[1], -1, KRO_POLLIN, 0}};
    if (kro_poll(items, 2, bound_ms) <= 0) return -1;
    int i = (items[0].revents & KRO_POLLIN) != 0 ? 0 : 1;
    char buf[8];
    if (kro_recv(servers[i], buf, sizeof buf, 0) < 0) return -1;
    std::string me = text_option(servers[i], KRO_OPTION_LAST_ENDPOINT);
    if (kro_send(servers[i], me.data(), me.size(), 0) != static_cast<int>(me.size())) return -1;
    return i;
}

// A request socket of two servers: each channel tells the server that
// answered it, which each server's reply names.
TEST(PeerOptions, EachRequestChannelTellsTheServerThatAnswered) {
    Kro k;
    void* servers[2] = {k.rep(), k.rep()};
    void* req = k.req();
    for (void* s : servers) {
        ASSERT_EQ(kro_bind(s, "tcp://127.0.0.1:0"), 0);
        ASSERT_EQ(kro_connect(req, text_option(s, KRO_OPTION_LAST_ENDPOINT).c_str()), 0);
    }
    // Requests in turn until both servers have answered one: both
    // connections are then up, and the channels' requests go one to each.
    bool answered[2] = {false, false};
    char buf[64];
    for (int round = 0; round < 100 && !(answered[0] && answered[1]); ++round) {
        ASSERT_EQ(kro_send(req, "q", 1, 0), 1);
        int i = answer_one(servers);
        ASSERT_GE(i, 0);
        answered[i] = true;
        ASSERT_GT(kro_recv(req, buf, sizeof buf, 0), 0);
    }
    ASSERT_TRUE(answered[0] && answered[1]);
    void* channels[2] = {kro_channel(req), kro_channel(req)};
    for (void* c : channels) {
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(kro_send(c, "q", 1, 0), 1);
    }
    for (int n = 0; n < 2; ++n) ASSERT_GE(answer_one(servers), 0);
    std::string told[2];
    for (int i = 0; i < 2; ++i) {
        int n = kro_recv(channels[i], buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        told[i] = std::string(buf, static_cast<size_t>(n));
        EXPECT_EQ(text_option(channels[i], KRO_OPTION_PEER_ADDRESS), told[i]);
        kro_close(channels[i]);
    }
    EXPECT_NE(told[0], told[1]) << "both requests went to one server";
}

// ---- every string option: a buffer too small says what it takes --------------------------

TEST(StringOptions, ABufferTooSmallFailsAndSaysTheLengthItTakes) {
    Kro k;
    TempDir dir;
    void* rep = k.rep();
    void* req = k.req();
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    ASSERT_EQ(kro_connect(req, dir.endpoint().c_str()), 0);
    ASSERT_EQ(ask(req, rep), "");
    // A peer of another protocol gives the reply socket a LAST_PEER_ERROR.
    int raw = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strcpy(sun.sun_path, dir.file("ep").c_str());
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    ASSERT_EQ(::write(raw, "GET / HTTP/1.0\r\n\r\n", 18), 18);
    std::string error = stress::wait_peer_error(rep, "protocol");
    ::close(raw);
    ASSERT_NE(error, "");
    const std::string cert = dir.file("a-certificate-path.pem");
    for (int option : {KRO_OPTION_TLS_CERTIFICATE, KRO_OPTION_TLS_PRIVATE_KEY, KRO_OPTION_TLS_CA,
                       KRO_OPTION_TLS_SERVER_NAME})
        ASSERT_EQ(kro_setsockopt(req, option, cert.c_str(), cert.size()), 0);
    struct Case {
        const char* name;
        void* socket;
        int option;
        std::string text;
    };
    const Case cases[] = {
        {"LAST_ENDPOINT", rep, KRO_OPTION_LAST_ENDPOINT, dir.endpoint()},
        {"LAST_PEER_ERROR", rep, KRO_OPTION_LAST_PEER_ERROR, error},
        {"LAST_PEER_ERROR, none", req, KRO_OPTION_LAST_PEER_ERROR, ""},
        {"PEER_ADDRESS", rep, KRO_OPTION_PEER_ADDRESS, dir.endpoint()},
        {"PEER_CERTIFICATE_SUBJECT, none", rep, KRO_OPTION_PEER_CERTIFICATE_SUBJECT, ""},
        {"TLS_CERTIFICATE", req, KRO_OPTION_TLS_CERTIFICATE, cert},
        {"TLS_PRIVATE_KEY", req, KRO_OPTION_TLS_PRIVATE_KEY, cert},
        {"TLS_CA", req, KRO_OPTION_TLS_CA, cert},
        {"TLS_SERVER_NAME", req, KRO_OPTION_TLS_SERVER_NAME, cert},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t need = c.text.size() + 1;
        std::vector<char> buf(need + 8, '#');
        for (size_t offered : {size_t{0}, need - 1}) {
            size_t length = offered;
            EXPECT_EQ(kro_getsockopt(c.socket, c.option, buf.data(), &length), -1);
            EXPECT_EQ(kro_errno(), EINVAL);
            EXPECT_EQ(length, need) << "offered " << offered;
        }
        // Exactly what it said: the text and its NUL, and the bytes stored.
        size_t length = need;
        ASSERT_EQ(kro_getsockopt(c.socket, c.option, buf.data(), &length), 0);
        EXPECT_EQ(length, need);
        EXPECT_EQ(std::string(buf.data()), c.text);
        EXPECT_EQ(buf[need], '#') << "written past the text";
    }
}

}  // namespace
