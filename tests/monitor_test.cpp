// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// kro_monitor: the events of a socket, each kind that plain transports can
// produce (listening, accepted, connected, disconnected, connect-failed,
// refused, handshake-failed, resolved, closed; names are answered by the
// stand-in resolver of fake_dns.cpp), read with kro_recv and kro_msg_recv
// and waited for with kro_poll and KRO_OPTION_FD; a slow reader losing the
// oldest with the count said; two monitors; the socket closing under a
// reader blocked in another thread; the calls a monitor refuses.  The cases
// between sockets of the library run over ipc and over inproc.
#include <gtest/gtest.h>
#include <kro.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "fake_dns.hpp"
#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

constexpr int bound_ms = 5000;

int set_int(void* s, int option, int v) { return kro_setsockopt(s, option, &v, sizeof v); }

// The monitor's next event, or "(error: ...)".
std::string next(void* monitor) {
    char buf[512];
    int n = kro_recv(monitor, buf, sizeof buf, 0);
    if (n < 0) return std::string("(error: ") + kro_strerror(kro_errno()) + ")";
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : 0);
}

class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = kro_ctx_new();
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        for (void* m : monitors_) kro_close(m);
        for (void* s : sockets_) kro_close(s);
        kro_ctx_term(ctx_);
    }
    void* socket(int type) {
        void* s = kro_socket(ctx_, type);
        set_int(s, KRO_OPTION_LINGER, 0);
        set_int(s, KRO_OPTION_SEND_TIMEOUT, bound_ms);
        set_int(s, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
        sockets_.push_back(s);
        return s;
    }
    void close(void* s) {
        std::erase(sockets_, s);
        kro_close(s);
    }
    void* monitor(void* s) {
        void* m = kro_monitor(s);
        EXPECT_NE(m, nullptr) << kro_strerror(kro_errno());
        set_int(m, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
        monitors_.push_back(m);
        return m;
    }
    void round_trip(void* req, void* rep) {
        char buf[16];
        ASSERT_EQ(kro_send(req, "q", 1, 0), 1);
        ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 1);
        ASSERT_EQ(kro_send(rep, "a", 1, 0), 1);
        ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), 1);
    }
    TempDir dir_;
    std::string ep_ = dir_.endpoint();
    void* ctx_ = nullptr;
    std::vector<void*> sockets_;
    std::vector<void*> monitors_;
};

// The cases between sockets of the library, over ipc and over inproc.
class MonitorOn : public Monitor, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        if (std::string(GetParam()) == "inproc") ep_ = inproc_endpoint("monitor");
        Monitor::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, MonitorOn, ::testing::Values("ipc", "inproc"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_P(MonitorOn, TellsAConnectionsLifeAtBothEnds) {
    void* rep = socket(KRO_SOCKET_REPLY);
    void* server = monitor(rep);
    ASSERT_EQ(kro_bind(rep, ep_.c_str()), 0);
    EXPECT_EQ(next(server), "listening " + ep_);
    void* req = socket(KRO_SOCKET_REQUEST);
    void* client = monitor(req);
    ASSERT_EQ(kro_connect(req, ep_.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(round_trip(req, rep));
    EXPECT_EQ(next(server), "accepted " + ep_);
    EXPECT_EQ(next(client), "connected " + ep_);
    close(req);
    EXPECT_EQ(next(server), "disconnected " + ep_ + ": connection closed by the peer");
    // The client's monitor ends with its socket.
    EXPECT_EQ(next(client), "closed");
    EXPECT_EQ(next(client), "(error: " + std::string(kro_strerror(ENOTSOCK)) + ")");
    // And a server going is a client's disconnection.
    void* again = socket(KRO_SOCKET_REQUEST);
    void* watcher = monitor(again);
    ASSERT_EQ(kro_connect(again, ep_.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(round_trip(again, rep));
    EXPECT_EQ(next(watcher), "connected " + ep_);
    close(rep);
    EXPECT_EQ(next(watcher), "disconnected " + ep_ + ": connection closed by the peer");
}

// A connection whose endpoint was taken back still goes by that endpoint.
TEST_P(MonitorOn, AConnectionOfAnEndpointTakenBackKeepsItsName) {
    void* rep = socket(KRO_SOCKET_REPLY);
    void* server = monitor(rep);
    ASSERT_EQ(kro_bind(rep, ep_.c_str()), 0);
    void* req = socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, ep_.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(round_trip(req, rep));
    ASSERT_EQ(kro_unbind(rep, ep_.c_str()), 0);
    uint64_t connections = 0;
    ASSERT_EQ(kro_stat(rep, "connections", &connections), 0);
    EXPECT_EQ(connections, 1u);
    close(req);
    EXPECT_EQ(next(server), "listening " + ep_);
    EXPECT_EQ(next(server), "accepted " + ep_);
    EXPECT_EQ(next(server), "disconnected " + ep_ + ": connection closed by the peer");
}

TEST_F(Monitor, TellsFailedAttemptsRefusedPeersAndBrokenHandshakes) {
    void* req = socket(KRO_SOCKET_REQUEST);
    void* client = monitor(req);
    ASSERT_EQ(kro_connect(req, ep_.c_str()), 0);  // nobody listens there
    std::string failed = next(client);
    EXPECT_EQ(failed.rfind("connect-failed " + ep_ + ": ", 0), 0u) << failed;

    // An allow-list that admits nobody here.
    void* rep = socket(KRO_SOCKET_REPLY);
    std::string guarded = dir_.endpoint("guarded");
    set_int(rep, KRO_OPTION_ALLOW_UID, static_cast<int>(::getuid()) + 1);
    void* server = monitor(rep);
    ASSERT_EQ(kro_bind(rep, guarded.c_str()), 0);
    EXPECT_EQ(next(server), "listening " + guarded);
    stress::RawPeer refused(guarded);
    EXPECT_EQ(next(server), "refused " + guarded + ": a peer the allow-lists do not admit");

    // A peer of another protocol.
    void* open = socket(KRO_SOCKET_REPLY);
    void* open_monitor = monitor(open);
    ASSERT_EQ(kro_bind(open, ep_.c_str()), 0);
    EXPECT_EQ(next(open_monitor), "listening " + ep_);
    stress::RawPeer garbage(ep_);
    ASSERT_TRUE(garbage.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(next(open_monitor), "accepted " + ep_);
    EXPECT_EQ(next(open_monitor), "handshake-failed " + ep_ +
                                      ": not a peer of this protocol (its first bytes are no "
                                      "greeting)");
}

TEST_F(Monitor, OverTcpEventsNameThePeer) {
    void* rep = socket(KRO_SOCKET_REPLY);
    void* server = monitor(rep);
    ASSERT_EQ(kro_bind(rep, "tcp://127.0.0.1:0"), 0);
    std::string bound = stress::text_option(rep, KRO_OPTION_LAST_ENDPOINT);
    EXPECT_EQ(next(server), "listening " + bound);
    stress::RawPeer peer(bound);
    ASSERT_TRUE(peer.send("nonsense"));
    std::string accepted = next(server);
    EXPECT_EQ(accepted.rfind("accepted " + bound + " 127.0.0.1:", 0), 0u) << accepted;
    std::string peer_port = accepted.substr(accepted.rfind(':'));
    std::string failed = next(server);
    EXPECT_EQ(failed.rfind("handshake-failed " + bound + " 127.0.0.1" + peer_port + ": ", 0), 0u)
        << failed;
}

// A name connected to: its addresses as resolved, each address's
// connection under the name, and a name that does not resolve.
TEST_F(Monitor, TellsWhatANameResolvedTo) {
    void* rep = socket(KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, "tcp://127.0.0.1:0"), 0);
    std::string bound = stress::text_option(rep, KRO_OPTION_LAST_ENDPOINT);
    std::string port = bound.substr(bound.rfind(':') + 1);
    fake_dns::set("monitored.kro.test", "127.0.0.1");
    fake_dns::set("nowhere.kro.test", "");
    void* req = socket(KRO_SOCKET_REQUEST);
    void* m = monitor(req);
    std::string name = "tcp://monitored.kro.test:" + port;
    ASSERT_EQ(kro_connect(req, name.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(round_trip(req, rep));
    EXPECT_EQ(next(m), "resolved " + name + " 127.0.0.1:" + port);
    EXPECT_EQ(next(m), "connected " + name + " 127.0.0.1:" + port);
    uint64_t connections = 0;
    ASSERT_EQ(kro_stat(req, "connections", &connections), 0);
    EXPECT_EQ(connections, 1u);
    size_t length = 0;
    kro_stats_text(req, nullptr, &length);
    std::string text(length, '\0');
    ASSERT_EQ(kro_stats_text(req, text.data(), &length), 0);
    EXPECT_NE(text.find("kro_connections{type=\"request\",endpoint=\"" + name + "\"} 1\n"),
              std::string::npos)
        << text;

    void* lost = socket(KRO_SOCKET_REQUEST);
    void* lost_monitor = monitor(lost);
    std::string nowhere = "tcp://nowhere.kro.test:" + port;
    ASSERT_EQ(kro_connect(lost, nowhere.c_str()), 0);
    std::string failed = next(lost_monitor);
    EXPECT_EQ(failed.rfind("connect-failed " + nowhere + ": ", 0), 0u) << failed;
    uint64_t failures = 0;
    ASSERT_EQ(kro_stat(lost, "connect_failures", &failures), 0);
    EXPECT_GE(failures, 1u);
}

TEST_F(Monitor, ASlowReaderLosesTheOldestAndIsToldHowMany) {
    void* rep = socket(KRO_SOCKET_REPLY);
    void* m = monitor(rep);
    set_int(m, KRO_OPTION_RECEIVE_HWM, 3);
    int hwm = 0;
    size_t length = sizeof hwm;
    ASSERT_EQ(kro_getsockopt(m, KRO_OPTION_RECEIVE_HWM, &hwm, &length), 0);
    EXPECT_EQ(hwm, 3);
    ASSERT_EQ(kro_bind(rep, ep_.c_str()), 0);  // the first event
    std::vector<stress::RawPeer> peers;
    for (int i = 0; i < 5; ++i) peers.emplace_back(ep_);
    // Move the socket on until all five are in, without reading the monitor.
    uint64_t accepts = 0;
    for (int i = 0; i < 500 && accepts < 5; ++i) {
        kro_pollitem_t item{rep, -1, KRO_POLLIN, 0};
        kro_poll(&item, 1, 10);
        kro_stat(rep, "accepts", &accepts);
    }
    ASSERT_EQ(accepts, 5u);
    EXPECT_EQ(next(m), "lost 3");  // "listening" and two "accepted"
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next(m), "accepted " + ep_);
    set_int(m, KRO_OPTION_RECEIVE_TIMEOUT, 0);
    EXPECT_EQ(next(m), "(error: " + std::string(kro_strerror(EAGAIN)) + ")");
}

TEST_P(MonitorOn, EveryMonitorGetsEveryEvent) {
    void* rep = socket(KRO_SOCKET_REPLY);
    void* first = monitor(rep);
    void* second = monitor(rep);
    ASSERT_EQ(kro_bind(rep, ep_.c_str()), 0);
    void* req = socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, ep_.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(round_trip(req, rep));
    for (void* m : {first, second}) {
        EXPECT_EQ(next(m), "listening " + ep_);
        EXPECT_EQ(next(m), "accepted " + ep_);
    }
    // One closed stops getting events; the other goes on.
    std::erase(monitors_, first);
    EXPECT_EQ(kro_close(first), 0);
    EXPECT_EQ(kro_close(first), -1);
    EXPECT_EQ(kro_errno(), ENOTSOCK);
    close(req);
    EXPECT_EQ(next(second), "disconnected " + ep_ + ": connection closed by the peer");
}

TEST_F(Monitor, IsWaitedForWithPollAndItsDescriptor) {
    void* rep = socket(KRO_SOCKET_REPLY);
    void* m = monitor(rep);
    int fd = -1;
    size_t length = sizeof fd;
    ASSERT_EQ(kro_getsockopt(m, KRO_OPTION_FD, &fd, &length), 0);
    ASSERT_GE(fd, 0);
    pollfd pfd{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 0), 0);  // nothing yet
    kro_pollitem_t item{m, -1, KRO_POLLIN, 0};
    EXPECT_EQ(kro_poll(&item, 1, 0), 0);
    ASSERT_EQ(kro_bind(rep, ep_.c_str()), 0);
    EXPECT_EQ(::poll(&pfd, 1, bound_ms), 1);
    int events = 0;
    length = sizeof events;
    ASSERT_EQ(kro_getsockopt(m, KRO_OPTION_EVENTS, &events, &length), 0);
    EXPECT_EQ(events, KRO_POLLIN);
    EXPECT_EQ(next(m), "listening " + ep_);
    EXPECT_EQ(::poll(&pfd, 1, 0), 0);  // quiet again once read

    // A connection that comes while kro_poll waits on the monitor alone:
    // the wait moves the socket's context on.
    stress::RawPeer peer(ep_);
    item.revents = 0;
    ASSERT_EQ(kro_poll(&item, 1, bound_ms), 1);
    EXPECT_EQ(item.revents, KRO_POLLIN);
    // kro_msg_recv, for an event longer than a frame held inline.
    kro_msg_t msg;
    kro_msg_init(&msg);
    ASSERT_EQ(kro_msg_recv(&msg, m, 0), static_cast<int>(("accepted " + ep_).size()));
    EXPECT_EQ(std::string(static_cast<char*>(kro_msg_data(&msg)), kro_msg_size(&msg)),
              "accepted " + ep_);
    int more = 1;
    length = sizeof more;
    ASSERT_EQ(kro_getsockopt(m, KRO_OPTION_RECEIVE_MORE, &more, &length), 0);
    EXPECT_EQ(more, 0);

    // The socket closes: "closed", then an error, as a channel's.
    close(rep);
    EXPECT_EQ(::poll(&pfd, 1, 0), 1);
    ASSERT_EQ(kro_msg_recv(&msg, m, 0), 6);
    EXPECT_EQ(std::string(static_cast<char*>(kro_msg_data(&msg)), kro_msg_size(&msg)), "closed");
    EXPECT_EQ(kro_msg_recv(&msg, m, 0), -1);
    EXPECT_EQ(kro_errno(), ENOTSOCK);
    kro_msg_close(&msg);
    item.revents = 0;
    EXPECT_EQ(kro_poll(&item, 1, bound_ms), 1);
    EXPECT_EQ(item.revents, KRO_POLLERR);
}

// A reader blocked in another thread gets the events the main thread's
// calls bring, then "closed" when the socket closes.
TEST_P(MonitorOn, AReaderInAnotherThreadSeesTheSocketClose) {
    void* rep = socket(KRO_SOCKET_REPLY);
    void* m = monitor(rep);
    set_int(m, KRO_OPTION_RECEIVE_TIMEOUT, -1);
    std::vector<std::string> seen;
    std::thread reader([&] {
        for (;;) {
            std::string e = next(m);
            seen.push_back(e);
            if (e.rfind("(error", 0) == 0) return;
        }
    });
    ASSERT_EQ(kro_bind(rep, ep_.c_str()), 0);
    void* req = socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, ep_.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(round_trip(req, rep));
    close(rep);
    reader.join();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "listening " + ep_);
    EXPECT_EQ(seen[1], "accepted " + ep_);
    EXPECT_EQ(seen[2], "closed");
    EXPECT_EQ(seen[3], "(error: " + std::string(kro_strerror(ENOTSOCK)) + ")");
}

// A monitor closed by one thread while another waits on it: the wait ends.
TEST_F(Monitor, ClosingAMonitorEndsAWaitOnIt) {
    void* rep = socket(KRO_SOCKET_REPLY);
    void* m = kro_monitor(rep);
    ASSERT_NE(m, nullptr);
    set_int(m, KRO_OPTION_RECEIVE_TIMEOUT, -1);
    int waited = 0;
    std::thread reader([&] {
        char buf[64];
        waited = kro_recv(m, buf, sizeof buf, 0) < 0 ? kro_errno() : 0;
    });
    // Whether the reader waits already or has not begun, its receive ends.
    EXPECT_EQ(kro_close(m), 0);
    reader.join();
    EXPECT_EQ(waited, ENOTSOCK);
}

TEST_F(Monitor, RefusesWhatIsNotAMonitors) {
    void* rep = socket(KRO_SOCKET_REPLY);
    void* m = monitor(rep);
    char buf[8];
    EXPECT_EQ(kro_send(m, "x", 1, 0), -1);
    EXPECT_EQ(kro_errno(), ENOTSUP);
    EXPECT_EQ(kro_bind(m, ep_.c_str()), -1);
    EXPECT_EQ(kro_errno(), ENOTSUP);
    EXPECT_EQ(kro_recv(m, buf, sizeof buf, 1), -1);
    EXPECT_EQ(kro_errno(), EINVAL);
    EXPECT_EQ(kro_monitor(m), nullptr);
    EXPECT_EQ(kro_errno(), ENOTSUP);
    EXPECT_EQ(kro_channel(m), nullptr);
    int v = 0;
    size_t length = sizeof v;
    EXPECT_EQ(kro_getsockopt(m, KRO_OPTION_LINGER, &v, &length), -1);
    EXPECT_EQ(kro_errno(), ENOTSUP);
    EXPECT_EQ(set_int(m, KRO_OPTION_RECEIVE_HWM, 0), -1);
    EXPECT_EQ(kro_errno(), EINVAL);
    EXPECT_EQ(set_int(m, KRO_OPTION_FD, 1), -1);
    EXPECT_EQ(kro_errno(), EINVAL);
    uint64_t value = 0;
    EXPECT_EQ(kro_stat(m, "connections", &value), -1);
    EXPECT_EQ(kro_errno(), ENOTSUP);
    void* channel = kro_channel(rep);
    EXPECT_EQ(kro_monitor(channel), nullptr);
    EXPECT_EQ(kro_errno(), ENOTSUP);
    kro_close(channel);
    EXPECT_EQ(kro_monitor(nullptr), nullptr);
    EXPECT_EQ(kro_errno(), ENOTSOCK);
    set_int(m, KRO_OPTION_RECEIVE_TIMEOUT, 20);
    EXPECT_EQ(kro_recv(m, buf, sizeof buf, 0), -1);
    EXPECT_EQ(kro_errno(), EAGAIN);
}

}  // namespace
