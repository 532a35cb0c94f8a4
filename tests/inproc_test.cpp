// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// inproc_test.cpp - inproc:// endpoints, their names and their lives:
// connect before bind, a second bind of a live name refused, a name free
// again once its socket closes, unbinds or its context ends (and its
// clients find the next socket bound to it; a thousand lives of a name
// leave no descriptor behind), clients and servers in
// different contexts, channels on many threads with every reply checked,
// and close and termination of either side, in either order and from
// other threads, while requests are in flight.  Each suite runs on ipc
// too (inproc_support.hpp).
#include <gtest/gtest.h>
#include <kro.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inproc_support.hpp"

namespace {

using namespace inproc_test;

std::string numbered(const std::string& prefix, long i) {
    std::string s = prefix;
    s += std::to_string(i);
    return s;
}

// ---- names ----------------------------------------------------------------

class InprocNames : public Transport {};
KRO_INPROC_SUITE(InprocNames);

// A client connects to a name nobody has bound, in its own context or in
// the server's, and sends at once; the request goes once the bind comes.
TEST_P(InprocNames, ConnectBeforeBind) {
    for (bool same_context : {false, true}) {
        SCOPED_TRACE(same_context ? "one context" : "two contexts");
        const std::string ep = endpoints_.next("early");
        Context server_ctx, client_ctx;
        Context& mine = same_context ? server_ctx : client_ctx;
        void* req = mine.socket(KRO_SOCKET_REQUEST);
        ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
        // The send waits for a server to send to, the reply for the server.
        std::string reply;
        std::thread client([&] { reply = ask(req, "early"); });
        void* rep = server_ctx.socket(KRO_SOCKET_REPLY);
        ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
        char buf[16];
        int n = kro_recv(rep, buf, sizeof buf, 0);
        EXPECT_EQ(n, 5) << kro_strerror(kro_errno());
        if (n == 5) {
            EXPECT_EQ(std::string(buf, 5), "early");
            EXPECT_EQ(kro_send(rep, "late", 4, 0), 4);
        }
        client.join();
        EXPECT_EQ(reply, n == 5 ? "late" : error_text(EAGAIN));
    }
}

// Who may bind a name while it is bound, and once it is let go of.
TEST_P(InprocNames, ASecondBindOfALiveNameFailsAndAFreedNameIsBoundAgain) {
    struct Case {
        const char* what;
        bool same_socket;    // the second bind is the first socket's
        bool other_context;  // the second binder's context
        std::function<int(Context&, void*, const std::string&)> let_go;  // nullptr: it holds on
    };
    const Case cases[] = {
        {"the same socket, held", true, false, nullptr},
        {"a socket of the same context, held", false, false, nullptr},
        {"a socket of another context, held", false, true, nullptr},
        {"after the socket closed", false, true,
         [](Context& c, void* rep, const std::string&) { return c.close(rep); }},
        {"after it unbound", false, false,
         [](Context&, void* rep, const std::string& ep) { return kro_unbind(rep, ep.c_str()); }},
        {"after its context ended", false, true,
         [](Context& c, void*, const std::string&) { return c.term(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ep = endpoints_.next("name");
        Context first_ctx, second_ctx;
        void* first = first_ctx.socket(KRO_SOCKET_REPLY);
        ASSERT_EQ(kro_bind(first, ep.c_str()), 0);
        Context& where = c.other_context ? second_ctx : first_ctx;
        void* second = c.same_socket ? first : where.socket(KRO_SOCKET_REPLY);
        if (!c.let_go) {
            EXPECT_EQ(kro_bind(second, ep.c_str()), -1);
            EXPECT_EQ(kro_errno(), EADDRINUSE);
            continue;
        }
        ASSERT_EQ(c.let_go(first_ctx, first, ep), 0);
        ASSERT_EQ(kro_bind(second, ep.c_str()), 0) << kro_strerror(kro_errno());
        // It is the second socket that answers the name now.
        Context client_ctx;
        void* req = client_ctx.socket(KRO_SOCKET_REQUEST);
        ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
        ASSERT_EQ(kro_send(req, "who", 3, 0), 3);
        char buf[8];
        EXPECT_EQ(kro_recv(second, buf, sizeof buf, 0), 3) << kro_strerror(kro_errno());
    }
}

TEST_P(InprocNames, BadNamesAndUnboundNames) {
    Context ctx;
    void* rep = ctx.socket(KRO_SOCKET_REPLY);
    const std::string scheme = endpoints_.inproc() ? "inproc://" : "ipc://";
    for (auto* op : {kro_bind, kro_connect}) {
        EXPECT_EQ(op(rep, scheme.c_str()), -1) << "an empty name";
        EXPECT_EQ(kro_errno(), EINVAL);
    }
    const std::string ep = endpoints_.next("never");
    EXPECT_EQ(kro_unbind(rep, ep.c_str()), -1);
    EXPECT_EQ(kro_errno(), ENOENT);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
    char bound[256] = {};
    size_t size = sizeof bound;
    ASSERT_EQ(kro_getsockopt(rep, KRO_OPTION_LAST_ENDPOINT, bound, &size), 0);
    EXPECT_EQ(std::string(bound), ep);
    // The scheme in any case, as for every transport.
    const std::string upper = endpoints_.inproc() ? "INPROC://" + ep.substr(scheme.size())
                                                  : "IPC://" + ep.substr(scheme.size()) + "-up";
    void* other = ctx.socket(KRO_SOCKET_REPLY);
    if (endpoints_.inproc()) {
        EXPECT_EQ(kro_bind(other, upper.c_str()), -1) << "the same name in another case";
        EXPECT_EQ(kro_errno(), EADDRINUSE);
    } else {
        EXPECT_EQ(kro_bind(other, upper.c_str()), 0);
    }
}

// A client keeps its endpoint: when the server bound to the name goes and
// another binds it, the client's next requests go to the new one.
TEST_P(InprocNames, ClientsFindTheNextSocketBoundToTheName) {
    const std::string ep = endpoints_.next("next");
    Context client_ctx;
    void* req = client_ctx.socket(KRO_SOCKET_REQUEST);
    set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 10);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    for (int generation = 0; generation < 3; ++generation) {
        SCOPED_TRACE(generation);
        EchoServer server(ep, 1);
        ASSERT_TRUE(server.bound());
        const std::string request = numbered("gen", generation);
        EXPECT_EQ(ask(req, request), request);
        server.stop();
        EXPECT_EQ(server.served(), 1);
    }
}

// Bind, connect, a round trip and close, a thousand times over: no
// descriptor is left behind (memory is the sanitizer's to check).
TEST_P(InprocNames, ManyLivesOfANameLeaveNoDescriptorBehind) {
    const std::string ep = endpoints_.next("cycles");
    Context server_ctx, client_ctx;
    auto cycle = [&] {
        void* rep = server_ctx.socket(KRO_SOCKET_REPLY);
        void* req = client_ctx.socket(KRO_SOCKET_REQUEST);
        if (kro_bind(rep, ep.c_str()) != 0 || kro_connect(req, ep.c_str()) != 0) return false;
        char buf[8];
        const bool ok = kro_send(req, "c", 1, 0) == 1 && kro_recv(rep, buf, sizeof buf, 0) == 1 &&
                        kro_send(rep, "d", 1, 0) == 1 && kro_recv(req, buf, sizeof buf, 0) == 1;
        return client_ctx.close(req) == 0 && server_ctx.close(rep) == 0 && ok;
    };
    ASSERT_TRUE(cycle());  // what a first connection makes once
    const int before = stress::count_fds();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(cycle()) << "cycle " << i;
    EXPECT_EQ(stress::count_fds(), before);
}

// ---- contexts and threads -------------------------------------------------

class InprocThreads : public Transport {};
KRO_INPROC_SUITE(InprocThreads);

// Clients in contexts of their own, each on threads with a channel each,
// against one server of a third context on four threads: every reply is
// the request it answers, none lost, none twice.
TEST_P(InprocThreads, ChannelsOnManyThreadsOfTwoContextsEachGetTheirOwnReplies) {
    const std::string ep = endpoints_.next("threads");
    EchoServer server(ep, 4);
    ASSERT_TRUE(server.bound());
    constexpr int contexts = 2, threads = 4, requests = 300;
    std::atomic<int> wrong{0}, failed{0};
    std::string first_error;  // written by the first thread that fails
    std::vector<std::thread> clients;
    std::vector<std::unique_ptr<Context>> ctxs;
    for (int c = 0; c < contexts; ++c) {
        ctxs.push_back(std::make_unique<Context>());
        void* req = ctxs.back()->socket(KRO_SOCKET_REQUEST);
        ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
        for (int t = 0; t < threads; ++t) {
            void* channel = kro_channel(req);
            ASSERT_NE(channel, nullptr);
            clients.emplace_back([&, channel, c, t] {
                for (int i = 0; i < requests; ++i) {
                    // Two frames, the second large now and then.
                    const Frames request{
                        numbered("c" + std::to_string(c) + "t" + std::to_string(t) + "-", i),
                        std::string(i % 50 == 0 ? 100000 : i, 'x')};
                    Frames reply = ask(channel, request);
                    if (reply.size() == 1 && reply[0].rfind("error ", 0) == 0) {
                        if (failed++ == 0) first_error = reply[0] + " at request " + request[0];
                        break;  // the channel is out of turn or lost
                    }
                    if (reply != request) ++wrong;
                }
                kro_close(channel);
            });
        }
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0) << "the first: " << first_error;
    server.stop();
    EXPECT_EQ(server.served(), long{contexts} * threads * requests);
    EXPECT_EQ(server.errors(), 0);
}

// Two threads, each in a context of its own, bounce a request and its
// reply many times: each wait is woken by the other side's hand-over,
// never missed (a missed wake-up shows as a receive that runs out of time).
TEST_P(InprocThreads, ALongExchangeBetweenTwoThreadsNeverStalls) {
    constexpr long rounds = 20000;
    const std::string ep = endpoints_.next("bounce");
    Context server_ctx, client_ctx;
    void* rep = server_ctx.socket(KRO_SOCKET_REPLY);
    void* req = client_ctx.socket(KRO_SOCKET_REQUEST);
    set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 2000);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 2000);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    std::string server_error;
    std::thread server([&] {
        char buf[64];
        for (long i = 0; i < rounds; ++i) {
            int n = kro_recv(rep, buf, sizeof buf, 0);
            if (n < 0 || kro_send(rep, buf, static_cast<size_t>(n), 0) != n) {
                server_error = error_text(kro_errno()) + " at round " + std::to_string(i);
                return;
            }
        }
    });
    long i = 0;
    std::string client_error;
    for (; i < rounds; ++i) {
        const std::string request = numbered("r", i);
        const std::string reply = ask(req, request);
        if (reply != request) {
            client_error = reply + " at round " + std::to_string(i);
            break;
        }
    }
    server.join();
    EXPECT_EQ(i, rounds) << "client: " << client_error << "; server: " << server_error;
}

// One thread drives both ends of a pair in one context: a send never waits
// for the peer, so no thread needs to be on the other side.
TEST_P(InprocThreads, OneThreadDrivesBothEnds) {
    const std::string ep = endpoints_.next("one");
    Context ctx;
    void* rep = ctx.socket(KRO_SOCKET_REPLY);
    void* req = ctx.socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    for (size_t size : {size_t{1}, size_t{64}, size_t{1} << 20, size_t{16} << 20, size_t{0}}) {
        SCOPED_TRACE(size);
        const std::string request(size, 'q'), answer(size / 2, 'a');
        ASSERT_EQ(kro_send(req, request.data(), request.size(), 0), static_cast<int>(size));
        Frames got;
        ASSERT_EQ(stress::recv_frames(rep, got), 0);
        EXPECT_TRUE(got == Frames{request});
        ASSERT_EQ(kro_send(rep, answer.data(), answer.size(), 0), static_cast<int>(answer.size()));
        ASSERT_EQ(stress::recv_frames(req, got), 0);
        EXPECT_TRUE(got == Frames{answer});
    }
}

// ---- close and termination ------------------------------------------------

class InprocEnds : public Transport {};
KRO_INPROC_SUITE(InprocEnds);

// What a client's call may end with while its server goes away under it:
// its reply, or an error that says why, never a wrong reply.
bool acceptable_end(const std::string& got, const std::string& asked) {
    static const std::set<std::string> errors = {error_text(ECONNRESET), error_text(EAGAIN),
                                                 error_text(KRO_ETERM), error_text(ENOTSOCK)};
    return got == asked || errors.count(got) != 0;
}

// Clients on several threads keep requests in flight while one end goes:
// closed or its context terminated, from a thread of its own or from the
// one that uses it, client or server first.  Every call returns (bounded
// by the time-outs), no reply is wrong, and both contexts end.
TEST_P(InprocEnds, CloseAndTerminationInEveryOrderWhileRequestsAreInFlight) {
    enum class Who { client, server };
    enum class How { close, term };
    struct Case {
        const char* what;
        Who first;
        How how;
    };
    const Case cases[] = {
        {"server closed first", Who::server, How::close},
        {"server's context terminated first", Who::server, How::term},
        {"client closed first", Who::client, How::close},
        {"client's context terminated first", Who::client, How::term},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ep = endpoints_.next("ends");
        Context server_ctx, client_ctx;
        void* rep = server_ctx.socket(KRO_SOCKET_REPLY);
        set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 500);
        set_int(rep, KRO_OPTION_SEND_TIMEOUT, 500);
        ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
        void* req = client_ctx.socket(KRO_SOCKET_REQUEST);
        set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 500);
        set_int(req, KRO_OPTION_SEND_TIMEOUT, 500);
        ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0};
        std::atomic<long> answered{0};
        // The server's threads: on channels, until their calls fail.
        std::vector<std::thread> servers;
        for (int t = 0; t < 2; ++t) {
            void* ch = kro_channel(rep);
            ASSERT_NE(ch, nullptr);
            servers.emplace_back([&, ch] {
                for (;;) {
                    Frames frames;
                    int err = stress::recv_frames(ch, frames);
                    if (err == EAGAIN && !stop) continue;
                    if (err != 0 || stress::send_frames(ch, frames) != 0) break;
                }
                kro_close(ch);
            });
        }
        std::vector<std::thread> clients;
        for (int t = 0; t < 3; ++t) {
            void* ch = kro_channel(req);
            ASSERT_NE(ch, nullptr);
            clients.emplace_back([&, ch, t] {
                for (long i = 0;; ++i) {
                    const std::string asked = numbered("t" + std::to_string(t) + "-", i);
                    const std::string got = ask(ch, asked);
                    if (!acceptable_end(got, asked)) ++wrong;
                    if (got == asked) {
                        ++answered;
                        continue;
                    }
                    if (got != error_text(EAGAIN) || stop) break;
                }
                kro_close(ch);
            });
        }
        // Requests are flowing before the end comes.
        while (answered < 50) std::this_thread::yield();
        Context& first = c.first == Who::server ? server_ctx : client_ctx;
        Context& second = c.first == Who::server ? client_ctx : server_ctx;
        void* first_socket = c.first == Who::server ? rep : req;
        // Termination returns once the context's sockets are closed: the
        // socket goes once its side's threads have seen the end.
        std::thread ender([&] {
            if (c.how == How::close) {
                EXPECT_EQ(first.close(first_socket), 0);
            } else {
                EXPECT_EQ(kro_ctx_term(first.get()), 0);
            }
        });
        stop = true;
        for (auto& t : clients) t.join();
        for (auto& t : servers) t.join();
        if (c.how == How::term) first.terminated_elsewhere();
        ender.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(second.term(), 0);
        EXPECT_EQ(first.term(), 0);
    }
}

// Termination from another thread wakes a receive and a send blocked on
// inproc sockets, with no time-out, at either end.
TEST_P(InprocEnds, TerminationWakesBlockedCallsOfBothEnds) {
    const std::string ep = endpoints_.next("wake");
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    // The server has taken one request and will never answer; a second
    // channel of the server waits for a request that never comes.
    ASSERT_EQ(kro_send(req, "held", 4, 0), 4);
    char buf[8];
    ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 4);
    void* idle = kro_channel(rep);
    int client_err = 0, server_err = 0;
    std::thread client([&] {
        client_err = kro_recv(req, buf, sizeof buf, 0) < 0 ? kro_errno() : 0;
        kro_close(req);
    });
    std::thread server([&] {
        char mine[8];
        server_err = kro_recv(idle, mine, sizeof mine, 0) < 0 ? kro_errno() : 0;
        kro_close(idle);
        kro_close(rep);
    });
    std::thread term([&] { EXPECT_EQ(kro_ctx_term(ctx), 0); });
    client.join();
    server.join();
    term.join();
    EXPECT_EQ(client_err, KRO_ETERM);
    EXPECT_EQ(server_err, KRO_ETERM);
}

// Nothing a closed client sent is handed to a server after the close with
// linger 0: requests queued for a server that has not read them are gone
// with their socket.
TEST_P(InprocEnds, NothingIsDeliveredFromASocketClosedWithoutLinger) {
    const std::string ep = endpoints_.next("gone");
    Context server_ctx, client_ctx;
    void* rep = server_ctx.socket(KRO_SOCKET_REPLY);
    set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 200);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
    void* req = client_ctx.socket(KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    // A round trip first, so that the connection is made.
    ASSERT_EQ(kro_send(req, "one", 3, 0), 3);
    char buf[8];
    ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 3);
    ASSERT_EQ(kro_send(rep, "ok", 2, 0), 2);
    ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), 2);
    std::vector<void*> channels;
    for (int i = 0; i < 20; ++i) {
        channels.push_back(kro_channel(req));
        ASSERT_EQ(kro_send(channels.back(), "late", 4, 0), 4);
    }
    for (void* ch : channels) kro_close(ch);
    ASSERT_EQ(client_ctx.close(req), 0);
    EXPECT_EQ(kro_recv(rep, buf, sizeof buf, 0), -1) << "a request of a closed socket came";
    EXPECT_EQ(kro_errno(), EAGAIN);
}

}  // namespace
