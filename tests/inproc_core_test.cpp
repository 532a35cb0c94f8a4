// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// inproc_core_test.cpp - the core cases of inproc:// connections: names
// bound, refused and freed; a round trip in one context and across two;
// connect before bind; messages handed over without a copy; close and
// termination while messages are in flight.
#include <gtest/gtest.h>
#include <kro.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int set_int(void* s, int option, int value) {
    return kro_setsockopt(s, option, &value, sizeof value);
}

// A context of its own or shared, with a reply socket bound to `name` and a
// request socket connected to it; the receive time-outs bound every wait.
struct Pair {
    explicit Pair(const std::string& name, bool two_contexts = false)
        : server_ctx(kro_ctx_new()), client_ctx(two_contexts ? kro_ctx_new() : server_ctx) {
        rep = kro_socket(server_ctx, KRO_SOCKET_REPLY);
        req = kro_socket(client_ctx, KRO_SOCKET_REQUEST);
        set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
        set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
        endpoint = "inproc://" + name;
        EXPECT_EQ(kro_bind(rep, endpoint.c_str()), 0) << kro_strerror(kro_errno());
        EXPECT_EQ(kro_connect(req, endpoint.c_str()), 0) << kro_strerror(kro_errno());
    }
    ~Pair() {
        if (req != nullptr) kro_close(req);
        if (rep != nullptr) kro_close(rep);
        kro_ctx_term(client_ctx);
        if (client_ctx != server_ctx) kro_ctx_term(server_ctx);
    }
    void* server_ctx;
    void* client_ctx;
    void* rep = nullptr;
    void* req = nullptr;
    std::string endpoint;
};

std::string receive(void* s, size_t room = 256) {
    std::string buf(room, '\0');
    int n = kro_recv(s, buf.data(), buf.size(), 0);
    if (n < 0) return "error: " + std::string(kro_strerror(kro_errno()));
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// One request and its reply, `frames` frames each way, echoed by `rep`.
void round_trip(void* req, void* rep, const std::vector<std::string>& frames) {
    for (size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(kro_send(req, frames[i].data(), frames[i].size(),
                           i + 1 < frames.size() ? KRO_SEND_MORE : 0),
                  static_cast<int>(frames[i].size()));
    std::vector<std::string> got;
    for (;;) {
        got.push_back(receive(rep, 1 << 20));
        int more = 0;
        size_t length = sizeof more;
        ASSERT_EQ(kro_getsockopt(rep, KRO_OPTION_RECEIVE_MORE, &more, &length), 0);
        if (!more) break;
    }
    ASSERT_EQ(got, frames);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(
            kro_send(rep, got[i].data(), got[i].size(), i + 1 < got.size() ? KRO_SEND_MORE : 0),
            static_cast<int>(got[i].size()));
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(receive(req, 1 << 20), frames[i]);
}

TEST(InprocNames, CheckedAtBindAndConnect) {
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    struct Case {
        std::string endpoint;
        int err;
    } cases[] = {
        {"inproc://", EINVAL},
        {"inproc://" + std::string(257, 'n'), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kro_bind(rep, c.endpoint.c_str()), -1) << c.endpoint;
        EXPECT_EQ(kro_errno(), c.err) << c.endpoint;
        EXPECT_EQ(kro_connect(rep, c.endpoint.c_str()), -1) << c.endpoint;
        EXPECT_EQ(kro_errno(), c.err) << c.endpoint;
    }
    std::string longest = "inproc://" + std::string(256, 'n');
    EXPECT_EQ(kro_bind(rep, longest.c_str()), 0);
    kro_close(rep);
    kro_ctx_term(ctx);
}

TEST(InprocNames, BoundOnceAndFreedByCloseAndUnbind) {
    void* a_ctx = kro_ctx_new();
    void* b_ctx = kro_ctx_new();
    void* a = kro_socket(a_ctx, KRO_SOCKET_REPLY);
    void* b = kro_socket(b_ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(a, "inproc://names"), 0);
    // Taken, from this context and from another.
    for (void* s : {a, b}) {
        EXPECT_EQ(kro_bind(s, "inproc://names"), -1);
        EXPECT_EQ(kro_errno(), EADDRINUSE);
    }
    // Another name is free.
    EXPECT_EQ(kro_bind(b, "inproc://names2"), 0);
    // Unbound: free again, for the other socket.
    ASSERT_EQ(kro_unbind(a, "inproc://names"), 0);
    EXPECT_EQ(kro_bind(b, "inproc://names"), 0);
    // Closed: free again.
    kro_close(b);
    EXPECT_EQ(kro_bind(a, "inproc://names"), 0);
    EXPECT_EQ(kro_bind(a, "inproc://names2"), 0);
    kro_close(a);
    kro_ctx_term(a_ctx);
    kro_ctx_term(b_ctx);
}

TEST(InprocRoundTrip, OneAndSeveralFramesInOneContextAndAcrossTwo) {
    const std::vector<std::vector<std::string>> messages = {
        {"hello"},
        {""},
        {std::string(100000, 'x')},
        {"head", "", std::string(70000, 'b'), "tail"},
    };
    for (bool two : {false, true}) {
        Pair p(two ? "rt-two" : "rt-one", two);
        for (const auto& frames : messages) {
            SCOPED_TRACE(std::to_string(frames.size()) +
                         " frames, two contexts: " + std::to_string(two));
            round_trip(p.req, p.rep, frames);
        }
    }
}

TEST(InprocRoundTrip, ConnectBeforeBind) {
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 10);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
    set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
    ASSERT_EQ(kro_connect(req, "inproc://later"), 0);
    // The request waits for a server, which binds meanwhile.
    std::thread client([&] {
        EXPECT_EQ(kro_send(req, "early", 5, 0), 5);
        EXPECT_EQ(receive(req), "late");
    });
    EXPECT_EQ(kro_bind(rep, "inproc://later"), 0);
    EXPECT_EQ(receive(rep), "early");
    EXPECT_EQ(kro_send(rep, "late", 4, 0), 4);
    client.join();
    kro_close(req);
    kro_close(rep);
    kro_ctx_term(ctx);
}

TEST(InprocRoundTrip, PeerIdentityIsThisProcess) {
    Pair p("identity");
    round_trip(p.req, p.rep, {"who"});
    char address[64] = {};
    size_t length = sizeof address;
    ASSERT_EQ(kro_getsockopt(p.req, KRO_OPTION_PEER_ADDRESS, address, &length), 0);
    EXPECT_STREQ(address, "inproc://identity");
    int pid = 0;
    length = sizeof pid;
    ASSERT_EQ(kro_getsockopt(p.rep, KRO_OPTION_PEER_PID, &pid, &length), 0);
    EXPECT_EQ(pid, static_cast<int>(::getpid()));
}

// A frame sent from a message object reaches the receiver's message object
// as the same bytes: not a copy.
TEST(InprocZeroCopy, MessageObjectsHandOverTheirBytes) {
    for (size_t size : {size_t{4096}, size_t{16} << 20}) {
        Pair p("zero-copy-" + std::to_string(size), true);
        kro_msg_t out;
        ASSERT_EQ(kro_msg_init_size(&out, size), 0);
        auto* sent = static_cast<unsigned char*>(kro_msg_data(&out));
        for (size_t i = 0; i < size; i += 4096) sent[i] = static_cast<unsigned char>(i / 4096);
        ASSERT_EQ(kro_msg_send(&out, p.req, 0), static_cast<int>(size));
        kro_msg_t in;
        kro_msg_init(&in);
        ASSERT_EQ(kro_msg_recv(&in, p.rep, 0), static_cast<int>(size));
        ASSERT_EQ(kro_msg_size(&in), size);
        auto* got = static_cast<unsigned char*>(kro_msg_data(&in));
        EXPECT_EQ(got, sent) << "the frame was copied";
        for (size_t i = 0; i < size; i += 4096)
            ASSERT_EQ(got[i], static_cast<unsigned char>(i / 4096));
        // And back, the same way.
        ASSERT_EQ(kro_msg_send(&in, p.rep, 0), static_cast<int>(size));
        kro_msg_t back;
        kro_msg_init(&back);
        ASSERT_EQ(kro_msg_recv(&back, p.req, 0), static_cast<int>(size));
        EXPECT_EQ(kro_msg_data(&back), static_cast<void*>(sent));
        kro_msg_close(&back);
        kro_msg_close(&in);
        kro_msg_close(&out);
    }
}

// A reply socket closed gracefully before it takes its request (before it
// even took in the connection): the request is given back, as over a
// stream, waits for the next server on the name and is answered by it,
// once; a new server on the name answers the next one too.  Closed with
// linger 0, the request fails with ECONNRESET.
TEST(InprocClose, ServerClosedWithARequestInFlight) {
    {
        Pair p("close-server", true);
        ASSERT_EQ(kro_send(p.req, "given", 5, 0), 5);
        kro_close(p.rep);
        p.rep = nullptr;
        std::string answer;
        std::thread client([&] { answer = receive(p.req); });
        void* rep = kro_socket(p.server_ctx, KRO_SOCKET_REPLY);
        set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
        ASSERT_EQ(kro_bind(rep, p.endpoint.c_str()), 0);
        p.rep = rep;
        EXPECT_EQ(receive(rep), "given");
        EXPECT_EQ(kro_send(rep, "re:given", 8, 0), 8);
        client.join();
        EXPECT_EQ(answer, "re:given");
        round_trip(p.req, p.rep, {"again"});
    }
    Pair p("close-server-abrupt", true);
    ASSERT_EQ(kro_send(p.req, "lost", 4, 0), 4);
    set_int(p.rep, KRO_OPTION_LINGER, 0);
    kro_close(p.rep);
    p.rep = nullptr;
    EXPECT_EQ(kro_recv(p.req, nullptr, 0, 0), -1);
    EXPECT_EQ(kro_errno(), ECONNRESET);
}

// Termination of either side, from another thread, while the other thread
// sends and receives as fast as it can: every call ends, with a reply or
// an error, and nothing is used after it is freed (the sanitizers see).
TEST(InprocClose, TerminationInBothOrdersWhileBusy) {
    for (bool server_first : {true, false}) {
        SCOPED_TRACE(server_first ? "server's context first" : "client's context first");
        void* server_ctx = kro_ctx_new();
        void* client_ctx = kro_ctx_new();
        void* rep = kro_socket(server_ctx, KRO_SOCKET_REPLY);
        void* req = kro_socket(client_ctx, KRO_SOCKET_REQUEST);
        set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
        set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 200);
        ASSERT_EQ(kro_bind(rep, "inproc://busy"), 0);
        ASSERT_EQ(kro_connect(req, "inproc://busy"), 0);
        std::atomic<int> answered{0};
        std::thread server([&] {
            char buf[64];
            for (;;) {
                int n = kro_recv(rep, buf, sizeof buf, 0);
                if (n < 0) break;
                if (kro_send(rep, buf, static_cast<size_t>(n), 0) < 0) break;
            }
            kro_close(rep);
        });
        std::thread client([&] {
            char buf[64];
            for (int i = 0;; ++i) {
                std::string text = "request " + std::to_string(i);
                if (kro_send(req, text.data(), text.size(), 0) < 0 && kro_errno() == KRO_ETERM)
                    break;
                int n = kro_recv(req, buf, sizeof buf, 0);
                if (n < 0 && kro_errno() == KRO_ETERM) break;
                if (n >= 0) {
                    ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), text);
                    answered.fetch_add(1);
                }
            }
            kro_close(req);
        });
        while (answered.load() < 200) std::this_thread::yield();
        if (server_first) {
            kro_ctx_term(server_ctx);
            kro_ctx_term(client_ctx);
        } else {
            kro_ctx_term(client_ctx);
            kro_ctx_term(server_ctx);
        }
        server.join();
        client.join();
    }
}

}  // namespace

namespace {

// A server that never reads: its connection takes the receive high-water
// mark into its inbox and the send high-water mark more on the link, and
// then a send with a time-out fails with EAGAIN instead of queueing without
// bound.  Once the server reads, the client can send again.
TEST(InprocHighWaterMarks, AReaderThatNeverReadsHoldsTheSender) {
    struct Case {
        int send_hwm;
        int receive_hwm;
    } cases[] = {{1, 1}, {4, 16}, {50, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("send " + std::to_string(c.send_hwm) + ", receive " +
                     std::to_string(c.receive_hwm));
        void* server_ctx = kro_ctx_new();
        void* client_ctx = kro_ctx_new();
        void* rep = kro_socket(server_ctx, KRO_SOCKET_REPLY);
        void* req = kro_socket(client_ctx, KRO_SOCKET_REQUEST);
        set_int(rep, KRO_OPTION_RECEIVE_HWM, c.receive_hwm);
        set_int(rep, KRO_OPTION_LINGER, 0);  // the request it holds is not answered
        set_int(req, KRO_OPTION_SEND_HWM, c.send_hwm);
        set_int(req, KRO_OPTION_SEND_TIMEOUT, 50);
        ASSERT_EQ(kro_bind(rep, "inproc://hwm"), 0);
        ASSERT_EQ(kro_connect(req, "inproc://hwm"), 0);
        std::vector<void*> channels;
        int sent = 0;
        for (int i = 0; i < 1000; ++i) {
            void* ch = kro_channel(req);
            ASSERT_NE(ch, nullptr);
            channels.push_back(ch);
            if (kro_send(ch, "x", 1, 0) < 0) {
                EXPECT_EQ(kro_errno(), EAGAIN);
                break;
            }
            ++sent;
        }
        // The server's end takes the receive mark when its context moves
        // (here: never before the send fails), the link the send mark.
        EXPECT_GE(sent, c.send_hwm);
        EXPECT_LE(sent, c.send_hwm + c.receive_hwm);
        // The server reads one: room for one more.
        set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
        char buf[8];
        ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 1);
        set_int(req, KRO_OPTION_SEND_TIMEOUT, 5000);
        void* more = kro_channel(req);
        channels.push_back(more);
        EXPECT_EQ(kro_send(more, "y", 1, 0), 1);
        for (void* ch : channels) kro_close(ch);
        kro_close(req);
        kro_close(rep);
        kro_ctx_term(client_ctx);
        kro_ctx_term(server_ctx);
    }
}

// Two threads, each with a context of its own, that spin before they sleep
// (KRO_OPTION_BUSY_POLL), bounce requests as fast as they can: every
// hand-over between a running and a sleeping thread is a chance for a
// wake-up to be lost, which would stall the exchange until the receive
// time-out.
TEST(InprocWakeUps, SpinningPeersNeverStall) {
    for (int spin : {0, 20, 50}) {
        SCOPED_TRACE("spin " + std::to_string(spin) + " us");
        Pair p("spin-" + std::to_string(spin), true);
        for (void* s : {p.req, p.rep}) {
            set_int(s, KRO_OPTION_BUSY_POLL, spin);
            set_int(s, KRO_OPTION_RECEIVE_TIMEOUT, 2000);
        }
        constexpr int rounds = 40000;
        std::thread server([&] {
            char buf[16];
            for (int i = 0; i < rounds; ++i) {
                int n = kro_recv(p.rep, buf, sizeof buf, 0);
                if (n < 0) {
                    ADD_FAILURE() << "request " << i << ": " << kro_strerror(kro_errno());
                    return;
                }
                EXPECT_EQ(kro_send(p.rep, buf, static_cast<size_t>(n), 0), n);
            }
        });
        char buf[16];
        for (int i = 0; i < rounds; ++i) {
            std::string text = std::to_string(i);
            EXPECT_EQ(kro_send(p.req, text.data(), text.size(), 0), static_cast<int>(text.size()));
            int n = kro_recv(p.req, buf, sizeof buf, 0);
            if (n < 0) {
                // The server gives up too, at its receive time-out.
                ADD_FAILURE() << "reply " << i << ": " << kro_strerror(kro_errno());
                break;
            }
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), text);
        }
        server.join();
    }
}

// Channels of one request socket on many threads, against a reply socket
// served by several threads in another context: every reply reaches the
// request that asked for it.
TEST(InprocChannels, ManyThreadsEachGetTheirOwnReplies) {
    Pair p("channels", true);
    constexpr int clients = 8;
    constexpr int servers = 4;
    constexpr int requests = 300;
    std::atomic<int> served{0};
    std::atomic<int> clients_done{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < servers; ++s)
        threads.emplace_back([&] {
            void* ch = kro_channel(p.rep);
            set_int(ch, KRO_OPTION_RECEIVE_TIMEOUT, 200);
            char buf[64];
            while (clients_done.load() < clients) {
                int n = kro_recv(ch, buf, sizeof buf, 0);
                if (n < 0) continue;  // a time-out: look whether all is done
                std::string reply = "re:" + std::string(buf, static_cast<size_t>(n));
                ASSERT_EQ(kro_send(ch, reply.data(), reply.size(), 0),
                          static_cast<int>(reply.size()));
                served.fetch_add(1);
            }
            kro_close(ch);
        });
    std::vector<std::thread> askers;
    for (int c = 0; c < clients; ++c)
        askers.emplace_back([&, c] {
            void* ch = kro_channel(p.req);
            set_int(ch, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
            struct Done {  // however the thread ends
                std::atomic<int>& count;
                ~Done() { count.fetch_add(1); }
            } done{clients_done};
            char buf[64];
            for (int i = 0; i < requests; ++i) {
                std::string text = std::to_string(c) + "/" + std::to_string(i);
                ASSERT_EQ(kro_send(ch, text.data(), text.size(), 0), static_cast<int>(text.size()));
                int n = kro_recv(ch, buf, sizeof buf, 0);
                ASSERT_GE(n, 0) << kro_strerror(kro_errno());
                ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), "re:" + text);
            }
            kro_close(ch);
        });
    for (auto& t : askers) t.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(served.load(), clients * requests);
}

}  // namespace

namespace {

// A connection within the process is counted as any other: made, accepted,
// its messages and their payload bytes, and lost once the server goes.
TEST(InprocCounters, ConnectionsAndMessagesAreCounted) {
    Pair p("counters", true);
    round_trip(p.req, p.rep, {"12345"});
    round_trip(p.req, p.rep, {"ab", "cd"});
    struct Case {
        void* socket;
        const char* name;
        uint64_t expected;
    } cases[] = {
        {p.req, "connects", 1},          {p.rep, "accepts", 1},
        {p.req, "connections", 1},       {p.rep, "connections", 1},
        {p.req, "messages_sent", 2},     {p.rep, "messages_received", 2},
        {p.rep, "messages_sent", 2},     {p.req, "messages_received", 2},
        {p.req, "bytes_sent", 9},        {p.rep, "bytes_received", 9},
        {p.req, "requests_sent", 2},     {p.req, "replies_received", 2},
        {p.rep, "requests_received", 2}, {p.rep, "replies_sent", 2},
    };
    for (const Case& c : cases) {
        uint64_t value = 0;
        ASSERT_EQ(kro_stat(c.socket, c.name, &value), 0) << c.name;
        EXPECT_EQ(value, c.expected) << (c.socket == p.req ? "request " : "reply ") << c.name;
    }
    // The server goes: the client counts its connection lost once its
    // context looks (a poll moves it).
    kro_close(p.rep);
    p.rep = nullptr;
    uint64_t disconnects = 0;
    for (int i = 0; i < 250 && disconnects == 0; ++i) {
        kro_pollitem_t item{p.req, -1, KRO_POLLIN, 0};
        kro_poll(&item, 1, 20);
        ASSERT_EQ(kro_stat(p.req, "disconnects", &disconnects), 0);
    }
    EXPECT_EQ(disconnects, 1u);
}

}  // namespace

namespace {

// A reply from a server on another thread, in another context, wakes a
// client that sleeps in kro_poll, or in a poll of its own on
// KRO_OPTION_FD: the link wakes the client's context through its
// descriptor.
TEST(InprocWakeUps, APollerIsWokenByAReply) {
    enum class Wait { kro_poll, own_poll };
    for (Wait wait : {Wait::kro_poll, Wait::own_poll}) {
        SCOPED_TRACE(wait == Wait::kro_poll ? "kro_poll" : "poll on KRO_OPTION_FD");
        Pair p(wait == Wait::kro_poll ? "poll-kro" : "poll-fd", true);
        int fd = -1;
        size_t length = sizeof fd;
        ASSERT_EQ(kro_getsockopt(p.req, KRO_OPTION_FD, &fd, &length), 0);
        ASSERT_EQ(kro_send(p.req, "ping", 4, 0), 4);
        std::thread server([&] {
            EXPECT_EQ(receive(p.rep), "ping");
            EXPECT_EQ(kro_send(p.rep, "pong", 4, 0), 4);
        });
        int events = 0;
        for (int i = 0; i < 10 && !(events & KRO_POLLIN); ++i) {
            if (wait == Wait::kro_poll) {
                kro_pollitem_t item{p.req, -1, KRO_POLLIN, 0};
                ASSERT_GE(kro_poll(&item, 1, 2000), 0);
                events = item.revents;
            } else {
                pollfd pfd{fd, POLLIN, 0};
                ASSERT_GE(::poll(&pfd, 1, 2000), 0);
                length = sizeof events;
                ASSERT_EQ(kro_getsockopt(p.req, KRO_OPTION_EVENTS, &events, &length), 0);
            }
        }
        server.join();
        EXPECT_TRUE(events & KRO_POLLIN);
        EXPECT_EQ(receive(p.req), "pong");
    }
}

}  // namespace
