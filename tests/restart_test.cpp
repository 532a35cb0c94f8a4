// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// restart_test.cpp - a reply socket closed gracefully loses nothing: the
// replies its channels owe still go out, the requests no channel took (and
// those that arrive after the close) are given back and answered by
// another server or by the next process on the same endpoint, each handled
// once, with resends off and on; linger 0 stays abrupt.  And a request too
// large for the servers fails alone with EMSGSIZE.  Each "process" here is
// a context of its own, served by threads of its own.  Over ipc, tcp, tls
// and inproc (the raw and hostile peers over the byte streams only).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kro.h"
#include "stress_support.hpp"
#include "temp_endpoint.hpp"
#ifdef KRO_TEST_TLS
#include "tls_support.hpp"
#endif

namespace {

// `prefix` and then `i`, built by appending: GCC 12 at -O3 misreads a
// one-letter literal joined to a temporary string as an overlapping copy.
std::string numbered(const char* prefix, size_t i) {
    std::string s = prefix;
    s += std::to_string(i);
    return s;
}

using stress::Frames;
constexpr int bound_ms = 5000;  // an upper bound on any one wait

int set_int(void* s, int option, int value) {
    return kro_setsockopt(s, option, &value, sizeof value);
}

std::string last_endpoint(void* s) {
    char text[256] = {};
    size_t size = sizeof text;
    if (kro_getsockopt(s, KRO_OPTION_LAST_ENDPOINT, text, &size) != 0) return "";
    return text;
}

// How often each request was handled, by every server of a test.
class Ledger {
public:
    void handled(const std::string& request) {
        std::lock_guard<std::mutex> lock(m_);
        ++counts_[request];
    }
    std::map<std::string, int> counts() {
        std::lock_guard<std::mutex> lock(m_);
        return counts_;
    }

private:
    std::mutex m_;
    std::map<std::string, int> counts_;
};

// A gate that holds the threads of a server until it opens.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return open_; });
    }
    // Counts a thread that reached the gate, and waits until `n` have.
    void arrived() {
        std::lock_guard<std::mutex> lock(m_);
        ++waiting_;
        cv_.notify_all();
    }
    // Whether `n` threads reached the gate within `ms` milliseconds.
    bool wait_for(int n, int ms = bound_ms) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return waiting_ >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

enum class Transport { ipc, tcp, tls, inproc };

// One server process: a context, a reply socket bound to `where` and
// `threads` channels, each answering requests with "re:" and the request,
// recording each in the ledger.  With a gate, each channel takes one request
// and holds it until the gate opens, answers it, and takes no more (or,
// `after_gate`, goes on serving).
class Server {
public:
    Server(Transport transport, const std::string& where, int threads, Ledger& ledger,
           Gate* gate = nullptr, int linger = 5000, bool after_gate = false, int io_threads = 0)
        : ledger_(ledger), gate_(gate), after_gate_(after_gate) {
        ctx_ = kro_ctx_new();
        if (io_threads > 0) {
            EXPECT_EQ(kro_ctx_set(ctx_, KRO_CONTEXT_IO_THREADS, io_threads), 0);
        }
        rep_ = kro_socket(ctx_, KRO_SOCKET_REPLY);
        set_int(rep_, KRO_OPTION_LINGER, linger);
#ifdef KRO_TEST_TLS
        if (transport == Transport::tls) {
            endpoint_ = tls_test::bind_tls(rep_, tls_test::certs().server, "", -1, where);
        } else
#endif
        {
            (void)transport;
            if (kro_bind(rep_, where.c_str()) == 0) endpoint_ = last_endpoint(rep_);
        }
        for (int i = 0; i < threads; ++i) {
            void* channel = kro_channel(rep_);
            set_int(channel, KRO_OPTION_RECEIVE_TIMEOUT, 100);
            threads_.emplace_back([this, channel] { serve(channel); });
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() { stop(); }

    const std::string& endpoint() const { return endpoint_; }
    void* rep() const { return rep_; }
    // Closes the reply socket gracefully, lets the channels finish, and
    // terminates the context, as a restarting server's main thread does.
    void stop() {
        if (ctx_ == nullptr) return;
        if (!closed_) close_socket();
        if (gate_ != nullptr) gate_->open();
        for (auto& t : threads_) t.join();
        EXPECT_EQ(kro_ctx_term(ctx_), 0);
        ctx_ = nullptr;
    }
    // Closes the socket only; the threads and termination follow in stop().
    void close_socket() {
        EXPECT_EQ(kro_close(rep_), 0);
        closed_ = true;
    }
    int owed_reply_errors() const { return reply_errors_.load(); }

private:
    void serve(void* channel) {
        for (;;) {
            Frames frames;
            if (int err = stress::recv_frames(channel, frames)) {
                if (err == EAGAIN) continue;
                break;  // ENOTSOCK once the socket is closed
            }
            std::string request;
            for (const std::string& f : frames) request += f;
            ledger_.handled(request);
            if (gate_ != nullptr) {
                gate_->arrived();
                gate_->pass();
            }
            std::string reply = "re:" + request;
            if (kro_send(channel, reply.data(), reply.size(), 0) < 0) ++reply_errors_;
            if (gate_ != nullptr && !after_gate_) break;
        }
        kro_close(channel);
    }

    Ledger& ledger_;
    Gate* gate_;
    bool after_gate_;
    void* ctx_ = nullptr;
    void* rep_ = nullptr;
    bool closed_ = false;
    std::string endpoint_;
    std::vector<std::thread> threads_;
    std::atomic<int> reply_errors_{0};
};

// A client process: a request socket with a channel for each request.
class Client {
public:
    Client(Transport transport, int resend_ms) {
        ctx_ = kro_ctx_new();
        req_ = kro_socket(ctx_, KRO_SOCKET_REQUEST);
        set_int(req_, KRO_OPTION_LINGER, 0);
        set_int(req_, KRO_OPTION_RECONNECT_INTERVAL, 10);
        set_int(req_, KRO_OPTION_REQUEST_RESEND_INTERVAL, resend_ms);
        set_int(req_, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
        set_int(req_, KRO_OPTION_SEND_TIMEOUT, bound_ms);
#ifdef KRO_TEST_TLS
        if (transport == Transport::tls) {
            EXPECT_EQ(tls_test::client_tls(req_, tls_test::certs().ca.ca_file()), 0);
        }
#endif
        (void)transport;
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        for (void* c : channels_) kro_close(c);
        kro_close(req_);
        kro_ctx_term(ctx_);
    }
    void* req() const { return req_; }
    void connect(const std::string& endpoint) {
        ASSERT_EQ(kro_connect(req_, endpoint.c_str()), 0) << endpoint;
    }
    // Sends `request` on a channel of its own.
    void* ask(const std::string& request) {
        void* channel = kro_channel(req_);
        channels_.push_back(channel);
        EXPECT_EQ(kro_send(channel, request.data(), request.size(), 0),
                  static_cast<int>(request.size()));
        return channel;
    }
    // The reply on `channel`, or "error N".
    static std::string answer(void* channel) {
        char buf[4096];
        int n = kro_recv(channel, buf, sizeof buf, 0);
        if (n < 0) return "error " + std::to_string(kro_errno());
        return std::string(buf, static_cast<size_t>(n));
    }

private:
    void* ctx_;
    void* req_;
    std::vector<void*> channels_;
};

std::string where_for(Transport t, const TempDir& dir, const std::string& name) {
    switch (t) {
    case Transport::ipc:
        return dir.endpoint(name);
    case Transport::tcp:
        return "tcp://127.0.0.1:0";
    case Transport::tls:
        return "tls+tcp://127.0.0.1:0";
    case Transport::inproc:
        return inproc_endpoint(name);
    }
    return "";
}

const char* transport_name(Transport t) {
    switch (t) {
    case Transport::ipc:
        return "ipc";
    case Transport::tcp:
        return "tcp";
    case Transport::tls:
        return "tls";
    case Transport::inproc:
        return "inproc";
    }
    return "";
}

struct Params {
    Transport transport;
    int resend_ms;  // 0: resends off
};

class Restart : public ::testing::TestWithParam<Params> {};

// Requests on their way to a server that closes gracefully: the two its
// channels hold are answered by it after the close; those it had not taken
// (queued, and those still in the kernel when it closed) are given back and
// answered by the other server.  Every request is answered, none fails, and
// each is handled exactly once, with resends off and on.
TEST_P(Restart, AGracefulCloseAnswersWhatItTookAndGivesBackTheRest) {
    const Params p = GetParam();
    TempDir dir;
    Ledger ledger;
    Gate gate, other_gate;
    Ledger closing_ledger;
    auto closing = std::make_unique<Server>(p.transport, where_for(p.transport, dir, "a"), 2,
                                            closing_ledger, &gate);
    // The other server holds its first requests too, so that both have as
    // many in flight and new requests go to both in turn.
    Server other(p.transport, where_for(p.transport, dir, "b"), 2, ledger, &other_gate, 5000,
                 /*after_gate=*/true);
    ASSERT_NE(closing->endpoint(), "");
    ASSERT_NE(other.endpoint(), "");
    Client client(p.transport, p.resend_ms);
    void* monitor = kro_monitor(client.req());
    ASSERT_NE(monitor, nullptr);
    client.connect(closing->endpoint());
    client.connect(other.endpoint());
    // Requests go until both servers' channels hold one each.
    std::vector<void*> warm;
    for (int i = 0; i < 40 && !(gate.wait_for(2, 0) && other_gate.wait_for(2, 0)); ++i) {
        warm.push_back(client.ask(numbered("w", i)));
        // The client's context moves on meanwhile (a TLS handshake, say).
        kro_pollitem_t item{client.req(), -1, KRO_POLLIN, 0};
        kro_poll(&item, 1, 20);
    }
    ASSERT_TRUE(gate.wait_for(2));
    ASSERT_TRUE(other_gate.wait_for(2));
    std::vector<void*> asked;
    for (int i = 0; i < 16; ++i) asked.push_back(client.ask(numbered("r", i)));
    const std::string closing_endpoint = closing->endpoint();
    std::thread restart([&] { closing->stop(); });
    other_gate.open();
    for (size_t i = 0; i < asked.size(); ++i)
        EXPECT_EQ(Client::answer(asked[i]), "re:r" + std::to_string(i));
    // Two of the first requests were held by the closing server and are
    // answered by it after its close; the others by whichever took them.
    for (size_t i = 0; i < warm.size(); ++i)
        EXPECT_EQ(Client::answer(warm[i]), "re:w" + std::to_string(i));
    restart.join();
    EXPECT_EQ(closing->owed_reply_errors(), 0) << "a channel could not send the reply it owed";
    // The closing server handled only the two it held: the requests that
    // went to it after were given back and handled by the other.
    auto closing_counts = closing_ledger.counts();
    EXPECT_EQ(closing_counts.size(), 2u);
    auto counts = ledger.counts();
    for (const auto& [request, count] : closing_counts) {
        EXPECT_EQ(count, 1) << request;
        EXPECT_EQ(counts.count(request), 0u) << request << " handled by both servers";
    }
    for (const auto& [request, count] : counts) EXPECT_EQ(count, 1) << request;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(counts[numbered("r", i)], 1) << i;
    // The client counted every request handed back to it, and its monitor
    // was told of them, with how many, from the closing server.
    uint64_t given_back = 0;
    ASSERT_EQ(kro_stat(client.req(), "requests_given_back", &given_back), 0);
    EXPECT_GT(given_back, 0u) << "the closing server gave nothing back";
    uint64_t told = 0;
    char event[512];
    int zero = 0;
    kro_setsockopt(monitor, KRO_OPTION_RECEIVE_TIMEOUT, &zero, sizeof zero);
    for (int n; (n = kro_recv(monitor, event, sizeof event - 1, 0)) >= 0;) {
        std::string text(event, static_cast<size_t>(std::min<int>(n, sizeof event - 1)));
        if (text.rfind("given-back ", 0) != 0) continue;
        EXPECT_NE(text.find(closing_endpoint), std::string::npos) << text;
        told += std::stoull(text.substr(text.rfind(": ") + 2));
    }
    EXPECT_EQ(told, given_back);
    kro_close(monitor);
}

// A client whose only server restarts: the requests in flight wait for the
// next process on the same endpoint and are answered by it, or by the old
// one for those its channels held; nothing fails, nothing is handled twice.
TEST_P(Restart, AClientWhoseOnlyServerRestartsWaitsForTheNextOne) {
    const Params p = GetParam();
    TempDir dir;
    Ledger ledger;
    Gate gate;
    auto old_server =
        std::make_unique<Server>(p.transport, where_for(p.transport, dir, "a"), 1, ledger, &gate);
    ASSERT_NE(old_server->endpoint(), "");
    const std::string endpoint = old_server->endpoint();
    std::unique_ptr<Server> next;  // goes before the client does
    Client client(p.transport, p.resend_ms);
    client.connect(endpoint);
    void* held = client.ask("held");
    ASSERT_TRUE(gate.wait_for(1));
    std::vector<void*> asked;
    for (int i = 0; i < 8; ++i) asked.push_back(client.ask(numbered("r", i)));
    old_server->close_socket();
    // The endpoint is free at once: the next process binds it while the
    // old one still finishes its reply.
    next = std::make_unique<Server>(p.transport, endpoint, 2, ledger);
    ASSERT_EQ(next->endpoint(), endpoint);
    std::thread finish([&] { old_server.reset(); });  // opens the gate, terminates
    EXPECT_EQ(Client::answer(held), "re:held");
    for (size_t i = 0; i < asked.size(); ++i)
        EXPECT_EQ(Client::answer(asked[i]), "re:r" + std::to_string(i));
    finish.join();
    for (const auto& [request, count] : ledger.counts()) EXPECT_EQ(count, 1) << request;
}

std::vector<Params> all_params() {
    std::vector<Params> out;
    std::vector<Transport> transports = {Transport::ipc, Transport::tcp, Transport::inproc};
#ifdef KRO_TEST_TLS
    transports.push_back(Transport::tls);
#endif
    for (Transport t : transports)
        // Resends on, but not within the time a request is held here.
        for (int resend : {0, 2000}) out.push_back({t, resend});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Transports, Restart, ::testing::ValuesIn(all_params()),
                         [](const ::testing::TestParamInfo<Params>& info) {
                             return std::string(transport_name(info.param.transport)) +
                                    (info.param.resend_ms == 0 ? "_ResendsOff" : "_ResendsOn");
                         });

// The same with an I/O thread in each server's context: the close, its
// timers and the owed reply may be handled by that thread.
TEST(RestartIoThread, AServerWithAnIoThreadRestartsGracefully) {
    for (int round = 0; round < 5; ++round) {
        TempDir dir;
        Ledger ledger;
        Gate gate;
        auto old_server = std::make_unique<Server>(Transport::ipc, dir.endpoint(), 1, ledger, &gate,
                                                   5000, false, /*io_threads=*/1);
        const std::string endpoint = old_server->endpoint();
        std::unique_ptr<Server> next;
        Client client(Transport::ipc, 0);
        client.connect(endpoint);
        void* held = client.ask("held");
        ASSERT_TRUE(gate.wait_for(1));
        std::vector<void*> asked;
        for (int i = 0; i < 8; ++i) asked.push_back(client.ask(numbered("r", i)));
        old_server->close_socket();
        next =
            std::make_unique<Server>(Transport::ipc, endpoint, 2, ledger, nullptr, 5000, false, 1);
        std::thread finish([&] { old_server.reset(); });
        EXPECT_EQ(Client::answer(held), "re:held");
        for (size_t i = 0; i < asked.size(); ++i)
            EXPECT_EQ(Client::answer(asked[i]), "re:r" + std::to_string(i));
        finish.join();
        for (const auto& [request, count] : ledger.counts()) EXPECT_EQ(count, 1) << request;
    }
}

// Many client threads asking without pause while one of two servers
// restarts gracefully, again and again: a request that a channel writes
// without the socket's lock may be handed back by the closing server, and
// sent elsewhere by another thread, before that write is over; its reply
// must still be its channel's.  Every request is answered with its own
// reply within the bound, none fails, whatever the timing.
TEST(RestartUnderLoad, RequestsHandedBackWhileTheirWriteIsUnderWayAreAnswered) {
    TempDir dir;
    Ledger ledger;
    const std::string first = dir.endpoint("a");
    auto restarting = std::make_unique<Server>(Transport::ipc, first, 4, ledger);
    Server steady(Transport::ipc, dir.endpoint("b"), 4, ledger);
    ASSERT_NE(restarting->endpoint(), "");
    ASSERT_NE(steady.endpoint(), "");
    Client client(Transport::ipc, 0);
    client.connect(first);
    client.connect(steady.endpoint());
    constexpr int threads = 16;
    std::atomic<bool> done{false};
    std::atomic<long> answered{0};
    std::vector<std::string> faults(threads);
    std::vector<std::thread> askers;
    for (int t = 0; t < threads; ++t)
        askers.emplace_back([&, t] {
            void* channel = kro_channel(client.req());
            for (long n = 0; !done.load() && faults[static_cast<size_t>(t)].empty(); ++n) {
                std::string q = numbered("t", static_cast<size_t>(t));
                q += ":";
                q += std::to_string(n);
                if (kro_send(channel, q.data(), q.size(), 0) < 0) {
                    faults[static_cast<size_t>(t)] = "send " + q + ": " + kro_strerror(kro_errno());
                    break;
                }
                std::string got = Client::answer(channel);
                if (got != "re:" + q) {
                    faults[static_cast<size_t>(t)] = q + " got " + got;
                    break;
                }
                ++answered;
            }
            kro_close(channel);
        });
    for (int round = 0; round < 300; ++round) {
        // Between two restarts the askers get some requests answered.
        const long before = answered.load();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        while (answered.load() < before + 200 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        // The next server on an endpoint of its own, which the client
        // knows before the old one closes.
        auto next = std::make_unique<Server>(
            Transport::ipc, dir.endpoint(numbered("a", static_cast<size_t>(round))), 4, ledger);
        ASSERT_NE(next->endpoint(), "") << "round " << round;
        client.connect(next->endpoint());
        restarting->close_socket();
        restarting.reset();  // its channels finish what they owe, then it goes
        restarting = std::move(next);
    }
    done = true;
    for (auto& t : askers) t.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(faults[static_cast<size_t>(t)], "") << t;
    EXPECT_GT(answered.load(), 0);
    uint64_t given_back = 0;
    ASSERT_EQ(kro_stat(client.req(), "requests_given_back", &given_back), 0);
    RecordProperty("given_back", std::to_string(given_back));
}

// A client sends on a connection as soon as it is made, before the server
// greets it: a request may wait in a connection the server has not
// accepted yet (nothing in its context ran since).  A graceful close
// accepts such a connection, tells it of the close and gives its request
// back, which another server then answers; it is not reset with the
// listener.
TEST(RestartBacklog, ARequestOnAConnectionNotYetAcceptedIsGivenBack) {
    for (Transport t : {Transport::ipc, Transport::tcp}) {
        SCOPED_TRACE(transport_name(t));
        TempDir dir;
        Ledger ledger;
        void* ctx = kro_ctx_new();
        void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        set_int(rep, KRO_OPTION_LINGER, bound_ms);
        ASSERT_EQ(kro_bind(rep, where_for(t, dir, "closing").c_str()), 0);
        const std::string closing = last_endpoint(rep);
        // Made before the client, so that the client goes first at the end.
        Server other(t, where_for(t, dir, "other"), 1, ledger);
        ASSERT_NE(other.endpoint(), "");
        Client client(t, 0);
        client.connect(closing);
        // Sent while the client knows no other server, so that it goes to
        // the connection waiting in the closing server's queue.
        void* asked = client.ask("queued");
        client.connect(other.endpoint());
        EXPECT_EQ(kro_close(rep), 0);
        std::thread finish([ctx] { EXPECT_EQ(kro_ctx_term(ctx), 0); });
        EXPECT_EQ(Client::answer(asked), "re:queued");
        finish.join();
        EXPECT_EQ(ledger.counts()["queued"], 1);
    }
}

// With linger 0 the close stays abrupt: the request a channel holds fails
// at its client with ECONNRESET, and the channel cannot reply.
TEST(RestartAbrupt, LingerZeroClosesAtOnce) {
    for (Transport t : {Transport::ipc, Transport::inproc}) {
        SCOPED_TRACE(transport_name(t));
        TempDir dir;
        Ledger ledger;
        Gate gate;
        auto server =
            std::make_unique<Server>(t, where_for(t, dir, "ep"), 1, ledger, &gate, /*linger=*/0);
        Client client(t, 0);
        client.connect(server->endpoint());
        void* held = client.ask("held");
        ASSERT_TRUE(gate.wait_for(1));
        server->stop();
        EXPECT_EQ(Client::answer(held), "error " + std::to_string(ECONNRESET));
        EXPECT_EQ(server->owed_reply_errors(), 1) << "the reply went out after an abrupt close";
    }
}

// A graceful close ends at once the channels that owe nothing: a receive
// blocked on one (no time-out) in another thread returns ENOTSOCK, and a
// later send fails the same way; the close, with no client, is over at
// once and termination returns.
TEST(RestartChannels, IdleChannelsEndAtTheClose) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    void* idle = kro_channel(rep);
    ASSERT_NE(idle, nullptr);
    std::atomic<int> result{0};
    std::atomic<bool> started{false};
    std::thread blocked([&] {
        char buf[16];
        started = true;
        result = kro_recv(idle, buf, sizeof buf, 0) < 0 ? kro_errno() : 0;
    });
    while (!started) std::this_thread::yield();
    EXPECT_EQ(kro_close(rep), 0);
    blocked.join();
    EXPECT_EQ(result.load(), ENOTSOCK);
    EXPECT_EQ(kro_send(idle, "x", 1, 0), -1);
    EXPECT_EQ(kro_errno(), ENOTSOCK);
    EXPECT_EQ(kro_close(idle), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

// A channel that owed a reply, closed only after its socket's graceful
// close is over (the linger passed), is freed like any other.
TEST(RestartChannels, AChannelClosedAfterTheCloseEndedIsFreed) {
    for (Transport t : {Transport::ipc, Transport::inproc}) {
        SCOPED_TRACE(transport_name(t));
        TempDir dir;
        void* ctx = kro_ctx_new();
        void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        set_int(rep, KRO_OPTION_LINGER, 50);
        set_int(req, KRO_OPTION_LINGER, 0);
        const std::string endpoint = where_for(t, dir, "ep");
        ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
        ASSERT_EQ(kro_connect(req, endpoint.c_str()), 0);
        void* owing = kro_channel(rep);
        ASSERT_EQ(kro_send(req, "q", 1, 0), 1);
        char buf[8];
        ASSERT_EQ(kro_recv(owing, buf, sizeof buf, 0), 1);
        EXPECT_EQ(kro_close(rep), 0);
        // The client keeps its connection (its request is owed): the linger
        // ends the close, which drops the connection, and the client's request
        // is lost then.
        kro_pollitem_t item{req, -1, KRO_POLLIN, 0};
        ASSERT_EQ(kro_poll(&item, 1, bound_ms), 1);
        EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), -1);
        EXPECT_EQ(kro_errno(), ECONNRESET);
        EXPECT_EQ(kro_send(owing, "a", 1, 0), -1) << "a reply after the linger";
        EXPECT_EQ(kro_errno(), ENOTSOCK);
        EXPECT_EQ(kro_close(owing), 0);
        EXPECT_EQ(kro_close(req), 0);
        EXPECT_EQ(kro_ctx_term(ctx), 0);
    }
}

// A request that arrives after the close (its client had not yet learned
// of it) is given back, untouched, by its id; the client is told first that
// the socket takes no new requests.  Over ipc and tcp, from a raw client.
TEST(RestartRaw, ARequestArrivingAfterTheCloseIsGivenBack) {
    for (Transport t : {Transport::ipc, Transport::tcp}) {
        SCOPED_TRACE(transport_name(t));
        TempDir dir;
        Ledger ledger;
        Server server(t, where_for(t, dir, "a"), 1, ledger);
        ASSERT_NE(server.endpoint(), "");
        std::string raw_where = server.endpoint();
        if (t == Transport::ipc) raw_where = raw_where.substr(std::strlen("ipc://"));
        stress::RawPeer peer(raw_where);
        ASSERT_GE(peer.fd(), 0);
        ASSERT_TRUE(peer.send(stress::greeting(stress::request_type)));
        const std::string hello = stress::reply_greeting();
        EXPECT_EQ(peer.read_exactly(hello.size(), bound_ms), hello);
        std::thread stopping([&] { server.stop(); });
        EXPECT_EQ(peer.read_exactly(2, bound_ms), stress::control(3));
        ASSERT_TRUE(peer.send(stress::encode({"late", "request"}, 77)));
        EXPECT_EQ(peer.read_exactly(6, bound_ms), stress::control(4, 77, 4));
        peer.close();  // the client lets go: the server's close is over
        stopping.join();
        EXPECT_TRUE(ledger.counts().empty()) << "a request given back was handled";
    }
}

// A request larger than the server's limit, among others on the same
// connection: its send fails with EMSGSIZE at once, it is never sent (nor
// sent again, resends on), and the other requests are answered.
class TooLarge : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, TooLarge, ::testing::Values(Transport::ipc, Transport::inproc),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                             return std::string(transport_name(info.param));
                         });

TEST_P(TooLarge, ARequestOverTheLimitFailsAloneAtItsSender) {
    const Transport t = GetParam();
    for (int resend : {0, 1000}) {
        SCOPED_TRACE(resend == 0 ? "resends off" : "resends on");
        TempDir dir;
        Ledger ledger;
        Server server(t, where_for(t, dir, "ep"), 2, ledger);
        set_int(server.rep(), KRO_OPTION_MAX_MESSAGE_SIZE, 1000);
        Client client(t, resend);
        client.connect(server.endpoint());
        EXPECT_EQ(Client::answer(client.ask("first")), "re:first");  // the limit is known now
        std::vector<void*> asked;
        for (int i = 0; i < 3; ++i) asked.push_back(client.ask("small" + std::to_string(i)));
        void* big = kro_channel(client.req());
        const std::string large(2000, 'L');
        EXPECT_EQ(kro_send(big, large.data(), large.size(), 0), -1);
        EXPECT_EQ(kro_errno(), EMSGSIZE);
        // Exactly at the limit, in two frames (16 bytes for the second).
        const std::string part(492, 'p');
        EXPECT_EQ(kro_send(big, part.data(), part.size(), KRO_SEND_MORE), 492);
        EXPECT_EQ(kro_send(big, part.data(), part.size(), 0), 492);
        char buf[1024];
        EXPECT_EQ(kro_recv(big, buf, sizeof buf, 0), 3 + 2 * 492);
        for (size_t i = 0; i < asked.size(); ++i)
            EXPECT_EQ(Client::answer(asked[i]), "re:small" + std::to_string(i));
        // One byte over, in two frames: refused too.
        EXPECT_EQ(kro_send(big, part.data(), part.size(), KRO_SEND_MORE), 492);
        EXPECT_EQ(kro_send(big, part.data(), part.size() + 1, 0), -1);
        EXPECT_EQ(kro_errno(), EMSGSIZE);
        kro_close(big);
        EXPECT_EQ(Client::answer(client.ask("last")), "re:last");
        auto counts = ledger.counts();
        EXPECT_EQ(counts.size(), 6u) << "first, three small, one at the limit, last";
        for (const auto& [request, count] : counts) EXPECT_EQ(count, 1) << request.substr(0, 8);
    }
}

// A request socket among servers of different limits sends a large request
// only to a server that takes it, and fails it only when none does.
TEST_P(TooLarge, ARequestGoesToAServerThatTakesIt) {
    const Transport t = GetParam();
    TempDir dir;
    Ledger small_ledger, large_ledger;
    Server small_server(t, where_for(t, dir, "small"), 1, small_ledger);
    Server large_server(t, where_for(t, dir, "large"), 1, large_ledger);
    set_int(small_server.rep(), KRO_OPTION_MAX_MESSAGE_SIZE, 100);
    set_int(large_server.rep(), KRO_OPTION_MAX_MESSAGE_SIZE, 3000);
    Client client(t, 0);
    client.connect(small_server.endpoint());
    client.connect(large_server.endpoint());
    for (int i = 0; i < 2; ++i) Client::answer(client.ask("warm"));  // both limits known
    const std::string large(2000, 'L');
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Client::answer(client.ask(large)), "re:" + large);
    EXPECT_EQ(large_ledger.counts()[large], 4);
    EXPECT_EQ(small_ledger.counts().count(large), 0u);
    void* huge = kro_channel(client.req());
    const std::string too_large(4000, 'H');
    EXPECT_EQ(kro_send(huge, too_large.data(), too_large.size(), 0), -1);
    EXPECT_EQ(kro_errno(), EMSGSIZE);
    kro_close(huge);
}

// Fake servers that send the new control frames, rightly or not: the
// request socket keeps to what they say, ignores what does not concern it,
// and drops a connection that breaks the format, going on with the others.
TEST(RestartHostile, ControlFramesFromAFakeServer) {
    TempDir dir;
    stress::RawListener listener(dir.file("fake"));
    ASSERT_GE(listener.fd(), 0);
    Client client(Transport::ipc, 0);
    client.connect("ipc://" + dir.file("fake"));
    stress::RawPeer server = listener.accept(bound_ms);
    ASSERT_GE(server.fd(), 0);
    ASSERT_TRUE(server.send(stress::greeting(stress::reply_type) + stress::control(5, 10, 8)));
    EXPECT_EQ(server.read_exactly(8, bound_ms), stress::greeting(stress::request_type));
    // A request within the limit goes; one over it fails at its send once
    // the limit has come (the first request's round trip makes sure).
    void* first = client.ask("ok");
    Frames frames;
    uint32_t id = 0;
    ASSERT_TRUE(server.read_message(frames, id, bound_ms));
    EXPECT_EQ(frames, Frames{"ok"});
    // Ids it never saw, and a refusal of an unknown id, are ignored.
    ASSERT_TRUE(server.send(stress::control(4, id + 100, 4) + stress::control(6, id + 101, 4) +
                            stress::encode({"fine"}, id)));
    EXPECT_EQ(Client::answer(first), "fine");
    void* big = kro_channel(client.req());
    EXPECT_EQ(kro_send(big, "eleven bytes", 11, 0), -1);
    EXPECT_EQ(kro_errno(), EMSGSIZE);
    kro_close(big);
    // A refusal of a request in flight: its receive fails with EMSGSIZE.
    void* refused = client.ask("refuse me");
    ASSERT_TRUE(server.read_message(frames, id, bound_ms));
    ASSERT_TRUE(server.send(stress::control(6, id, 4)));
    EXPECT_EQ(Client::answer(refused), "error " + std::to_string(EMSGSIZE));
    // Closing, with a request in flight given back: the client has no other
    // server, so it waits; the fake server is let go of, and a new
    // connection comes, on which the request goes again.
    void* moved = client.ask("moved");
    ASSERT_TRUE(server.read_message(frames, id, bound_ms));
    std::string moved_answer;
    std::thread waiting([&] { moved_answer = Client::answer(moved); });  // drives the client
    ASSERT_TRUE(server.send(stress::control(3) + stress::control(4, id, 4)));
    EXPECT_TRUE(server.closed_within(bound_ms)) << "a drained connection was kept";
    stress::RawPeer next = listener.accept(bound_ms);
    ASSERT_GE(next.fd(), 0);
    ASSERT_TRUE(next.send(stress::greeting(stress::reply_type)));
    EXPECT_EQ(next.read_exactly(8, bound_ms), stress::greeting(stress::request_type));
    uint32_t again = 0;
    ASSERT_TRUE(next.read_message(frames, again, bound_ms));
    EXPECT_EQ(frames, Frames{"moved"});
    EXPECT_EQ(again, id) << "a given-back request goes again as it was";
    // A control frame only a client may send (cancel) breaks the format:
    // the connection is dropped and the request fails (resends off).
    ASSERT_TRUE(next.send(stress::control(8, again, 4)));
    waiting.join();
    EXPECT_EQ(moved_answer, "error " + std::to_string(ECONNRESET));
}

// A client sending a reply socket's control frames breaks the format: the
// server drops it and goes on serving the others.
TEST(RestartHostile, ServerControlFramesFromAClientAreDropped) {
    TempDir dir;
    Ledger ledger;
    Server server(Transport::ipc, dir.endpoint(), 1, ledger);
    const std::string path = server.endpoint().substr(std::strlen("ipc://"));
    for (const std::string& frame : {stress::control(3), stress::control(4, 1, 4),
                                     stress::control(5, 1000, 8), stress::control(6, 1, 4)}) {
        stress::RawPeer peer(path);
        ASSERT_GE(peer.fd(), 0);
        ASSERT_TRUE(peer.send(stress::greeting(stress::request_type) + frame));
        EXPECT_TRUE(peer.closed_within(bound_ms)) << "control kind " << int(frame[1]);
    }
    Client client(Transport::ipc, 0);
    client.connect(server.endpoint());
    EXPECT_EQ(Client::answer(client.ask("still here")), "re:still here");
}

}  // namespace
