// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests with many peers and lost peers: one reply socket serving many
// request sockets, one request socket spreading over several reply sockets,
// peers that vanish or restart, and messages that arrive whole or not at all.
#include <gtest/gtest.h>
#include <kro.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "message/wire.hpp"
#include "temp_endpoint.hpp"

namespace {

// Runs request and reply sockets against many peers and against peers that go away, partly in one
// process and partly with child processes that report through their exit codes. Text helpers send
// and receive single frames, and the tests compare the strings that come back. On each socket
// requests and replies take turns: a request socket receives its reply before it asks again, and a
// reply socket answers before it takes the next request. The last test writes wire bytes by hand
// to break off in the middle of a message.
int set_int(void* s, int option, int v) { return kro_setsockopt(s, option, &v, sizeof v); }

// A failure becomes text such as "<error 11>", so a caller's comparison fails and prints the code.
// The length is capped at 256, so a larger result from kro_recv cannot make the string read past
// buf.
std::string recv_string(void* s) {
    char buf[256];
    int rc = kro_recv(s, buf, sizeof buf, 0);
    if (rc < 0) return "<error " + std::to_string(kro_errno()) + ">";
    return std::string(buf, static_cast<size_t>(std::min(rc, 256)));
}

// Returns what kro_send returns: the bytes sent, 5 for "hello", or a negative value on failure.
int send_string(void* s, const std::string& text, int flags = 0) {
    return kro_send(s, text.data(), text.size(), flags);
}

// An echo server in a child process: answers `count` requests (one frame
// each) with "<id>:<request>", then exits 0.
int serve(const std::string& ep, const std::string& id, int count, const Signal* bound = nullptr) {
    void* c = kro_ctx_new();
    void* rep = kro_socket(c, KRO_SOCKET_REPLY);
    if (kro_bind(rep, ep.c_str()) != 0) return 10;
    // Signalled only after the bind, so a parent that waits for it can connect at once. Without a
    // signal the client has to cope with a server that is not there yet.
    if (bound) bound->notify();
    for (int i = 0; i < count; ++i) {
        std::string request = recv_string(rep);
        if (send_string(rep, id + ":" + request) < 0) return 11;
    }
    kro_close(rep);
    kro_ctx_term(c);
    return 0;
}

TEST(ManyPeers, OneReplySocketAnswersEachRequestSocketInThisProcess) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    constexpr int clients = 8;
    std::vector<void*> reqs;
    for (int i = 0; i < clients; ++i) {
        reqs.push_back(kro_socket(ctx, KRO_SOCKET_REQUEST));
        ASSERT_EQ(kro_connect(reqs.back(), dir.endpoint().c_str()), 0);
    }
    // Later rounds show that a finished exchange leaves all the sockets ready for another.
    for (int round = 0; round < 3; ++round) {
        // All clients ask before the server takes anything.
        for (int i = 0; i < clients; ++i)
            ASSERT_GT(send_string(reqs[i], "client " + std::to_string(i)), 0);
        std::vector<std::string> seen;
        for (int i = 0; i < clients; ++i) {
            std::string request = recv_string(rep);
            seen.push_back(request);
            // The reply names no client: it goes to the sender of the request just received, so it
            // must be sent before the next receive.
            ASSERT_GT(send_string(rep, "re " + request), 0);
        }
        std::sort(seen.begin(), seen.end());
        // std::unique finds only equal neighbours, hence the sort. Eight requests without a
        // duplicate mean that each of the eight clients was served once in this round.
        EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "a client was served twice";
        // Each reply went back to the client that asked.
        for (int i = 0; i < clients; ++i)
            EXPECT_EQ(recv_string(reqs[i]), "re client " + std::to_string(i));
    }
    for (void* r : reqs) EXPECT_EQ(kro_close(r), 0);
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

TEST(ManyPeers, OneReplySocketServesClientsInOtherProcesses) {
    TempDir dir;
    std::string ep = dir.endpoint();
    constexpr int clients = 6, requests = 200;
    std::vector<std::unique_ptr<ChildProcess>> children;
    // The children start before this process binds the endpoint, so a child may connect to nothing
    // at first; its send then waits for the server.
    for (int c = 0; c < clients; ++c) {
        children.push_back(std::make_unique<ChildProcess>([ep, c] {
            void* ctx = kro_ctx_new();
            void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
            if (kro_connect(req, ep.c_str()) != 0) return 10;
            for (int i = 0; i < requests; ++i) {
                // The text is different for each request, such as "2/17", so a reply meant for
                // another client or an earlier request ends the child with 12.
                std::string ask = std::to_string(c) + "/" + std::to_string(i);
                if (send_string(req, ask) < 0) return 11;
                if (recv_string(req) != "re " + ask) return 12;
            }
            kro_close(req);
            kro_ctx_term(ctx);
            return 0;
        }));
    }
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
    // Takes exactly 6 * 200 = 1200 requests. One receive more would wait for a request that no
    // child sends.
    for (int i = 0; i < clients * requests; ++i) {
        std::string request = recv_string(rep);
        ASSERT_GT(send_string(rep, "re " + request), 0);
    }
    // The children are waited for before rep is closed, so they have read their last replies by
    // then. An exit code of 10, 11 or 12 tells whether the connect, a send or a reply went wrong.
    for (auto& child : children) EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

TEST(ManyPeers, RequestSocketSpreadsRequestsOverItsReplySockets) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    constexpr int servers = 3;
    std::vector<void*> reps;
    for (int i = 0; i < servers; ++i) {
        reps.push_back(kro_socket(ctx, KRO_SOCKET_REPLY));
        std::string ep = dir.endpoint("s" + std::to_string(i));
        ASSERT_EQ(kro_bind(reps.back(), ep.c_str()), 0);
        ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
        // Time-out 0 lets the search below try each server in turn without blocking on one that
        // has nothing.
        ASSERT_EQ(set_int(reps.back(), KRO_OPTION_RECEIVE_TIMEOUT, 0), 0);
    }
    std::vector<int> served(servers, 0);
    for (int r = 0; r < 3 * servers; ++r) {
        ASSERT_GT(send_string(req, "r" + std::to_string(r)), 0);
        // Find the server that got it; a receive with time-out 0 looks once.
        int got = -1;
        // Bounds the search, so a request that reaches no server fails the test after 10 s instead
        // of hanging it.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got < 0 && std::chrono::steady_clock::now() < give_up) {
            for (int i = 0; i < servers && got < 0; ++i) {
                char buf[16];
                if (kro_recv(reps[i], buf, sizeof buf, 0) >= 0) got = i;
            }
        }
        ASSERT_GE(got, 0);
        ++served[got];
        // Only the socket that received the request can answer it, and req must have its reply
        // before the next lap sends.
        ASSERT_GT(send_string(reps[got], "ok"), 0);
        ASSERT_EQ(recv_string(req), "ok");
    }
    // Nine requests over three servers must give {3, 3, 3}. The order in which the servers are
    // picked is not checked.
    EXPECT_EQ(served, std::vector<int>(servers, 3));
    EXPECT_EQ(kro_close(req), 0);
    for (void* s : reps) EXPECT_EQ(kro_close(s), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

TEST(LostPeers, PeerLostDuringARequestFailsTheReceiveAndFreesTheSocket) {
    TempDir dir;
    std::string ep = dir.endpoint();
    Signal bound;
    ChildProcess server([&] {
        void* c = kro_ctx_new();
        void* rep = kro_socket(c, KRO_SOCKET_REPLY);
        if (kro_bind(rep, ep.c_str()) != 0) return 10;
        bound.notify();
        recv_string(rep);
        // Ends the child without closing the socket or its context, so the client sees only the
        // connection go away.
        _exit(0);  // gone without replying
    });
    // Connecting only after the bind makes sure that the request reaches a live server, and that
    // the loss comes after it.
    ASSERT_EQ(bound.wait(), '!');
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    ASSERT_EQ(send_string(req, "anyone?"), 7);
    char buf[8];
    // No receive time-out is set, so it is the lost connection that has to end this wait.
    EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), -1);
    EXPECT_EQ(kro_errno(), ECONNRESET);
    EXPECT_EQ(server.wait(), 0);
    // The socket may send again; with nobody there, its send waits.
    ASSERT_EQ(set_int(req, KRO_OPTION_SEND_TIMEOUT, 50), 0);
    // EAGAIN shows that the socket took up a new send and waited out its 50 ms; the failed
    // exchange no longer holds it.
    EXPECT_EQ(send_string(req, "again"), -1);
    EXPECT_EQ(kro_errno(), EAGAIN);
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

TEST(LostPeers, RequestSocketReconnectsToARestartedServer) {
    TempDir dir;
    std::string ep = dir.endpoint();
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    // A short interval keeps the wait for each new server brief.
    ASSERT_EQ(set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 10), 0);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    for (const char* id : {"first", "second", "third"}) {
        // Each server answers one request and exits. The client connects just once, before the
        // loop, so reaching the second and third servers is up to its own reconnecting.
        ChildProcess server([&] { return serve(ep, id, 1); });
        ASSERT_EQ(send_string(req, "hello"), 5);
        // The id in the reply tells which server answered: the second lap must give
        // "second:hello".
        EXPECT_EQ(recv_string(req), std::string(id) + ":hello");
        // The old server is gone before the next one starts, so two never share the endpoint.
        EXPECT_EQ(server.wait(), 0);
    }
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

// A raw connection speaks the protocol as a request socket would, but stops
// in the middle of a message and goes away.
TEST(LostPeers, MessageCutOffByALostPeerIsNeverDelivered) {
    TempDir dir;
    std::string path = dir.file("ep");
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_bind(rep, ("ipc://" + path).c_str()), 0);

    int raw = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A peer's bytes start with its greeting; this one claims to be a request socket, the kind a
    // reply socket accepts.
    std::vector<uint8_t> bytes(kro::wire::greeting_size);
    kro::wire::encode_greeting(bytes.data(), KRO_SOCKET_REQUEST);
    uint8_t header[kro::wire::max_header_size];
    // The flag true announces another frame, so "part1" arrives complete but its message does not.
    size_t n = kro::wire::encode_header(header, true, 5);
    bytes.insert(bytes.end(), header, header + n);
    bytes.insert(bytes.end(), {'p', 'a', 'r', 't', '1'});
    // The last frame of the message announces 100 bytes, of which 40 follow before the close.
    n = kro::wire::encode_header(header, false, 100);
    bytes.insert(bytes.end(), header, header + n);
    bytes.insert(bytes.end(), 40, 'x');  // 40 of the 100 bytes announced
    ASSERT_EQ(write(raw, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(raw);

    ASSERT_EQ(kro_connect(req, ("ipc://" + path).c_str()), 0);
    ASSERT_EQ(send_string(req, "whole", KRO_SEND_MORE), 5);
    ASSERT_EQ(send_string(req, "message"), 7);
    // If frames were handed over before their message was complete, this receive would return
    // "part1" instead of "whole".
    EXPECT_EQ(recv_string(rep), "whole");
    EXPECT_EQ(recv_string(rep), "message");
    // The reply has to reach req, not the connection that was lost.
    ASSERT_EQ(send_string(rep, "reply"), 5);
    EXPECT_EQ(recv_string(req), "reply");
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

}  // namespace
