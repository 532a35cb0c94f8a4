// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of endpoint files and resource hygiene: stale socket files are
// replaced, other files are never touched, a socket's file goes with it, and
// thousands of cycles leak no descriptor.
#include <dirent.h>
#include <gtest/gtest.h>
#include <kro.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "child_process.hpp"
#include "temp_endpoint.hpp"

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory stream's own
}

// Creates the socket pair on `ep` and checks one round trip.
void round_trip_on(const std::string& ep) {
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0) << kro_errno();
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    char buf[8];
    ASSERT_EQ(kro_send(req, "ping", 4, 0), 4);
    ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 4);
    ASSERT_EQ(kro_send(rep, "pong", 4, 0), 4);
    ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

TEST(EndpointFiles, SocketFileIsRemovedWhenItsSocketCloses) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    EXPECT_TRUE(exists(dir.file("ep")));
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_FALSE(exists(dir.file("ep")));
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

TEST(EndpointFiles, StaleSocketFilesAreReplaced) {
    TempDir dir;
    // Left by a socket closed without removing its file.
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, dir.file("raw").c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(fd, 1), 0);
        close(fd);
    }
    ASSERT_TRUE(exists(dir.file("raw")));
    round_trip_on(dir.endpoint("raw"));
    // Left by a process that died while bound.
    std::string ep = dir.endpoint("dead");
    ChildProcess dead([&] {
        void* c = kro_ctx_new();
        void* s = kro_socket(c, KRO_SOCKET_REPLY);
        return kro_bind(s, ep.c_str()) == 0 ? 0 : 1;  // exits without closing
    });
    ASSERT_EQ(dead.wait(), 0);
    ASSERT_TRUE(exists(dir.file("dead")));
    round_trip_on(ep);
}

TEST(EndpointFiles, PathsThatAreNotSocketsAreNeverTouched) {
    TempDir dir;
    { std::ofstream(dir.file("file")) << "precious"; }
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    for (const char* name : {"file", "dir", "link"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kro_bind(rep, dir.endpoint(name).c_str()), -1);
        EXPECT_EQ(kro_errno(), EADDRINUSE);
    }
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
    std::string content;
    std::getline(std::ifstream(dir.file("file")), content);
    EXPECT_EQ(content, "precious");
    struct stat st;
    ASSERT_EQ(lstat(dir.file("dir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(EndpointFiles, AClosingSocketLeavesAReplacementFileAlone) {
    TempDir dir;
    std::string ep = dir.endpoint();
    void* ctx = kro_ctx_new();
    void* first = kro_socket(ctx, KRO_SOCKET_REPLY);
    void* second = kro_socket(ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(first, ep.c_str()), 0);
    ASSERT_EQ(unlink(dir.file("ep").c_str()), 0);  // someone removed it
    ASSERT_EQ(kro_bind(second, ep.c_str()), 0);    // and bound anew
    EXPECT_EQ(kro_close(first), 0);
    EXPECT_TRUE(exists(dir.file("ep")));  // the second socket's file stays
    EXPECT_EQ(kro_close(second), 0);
    EXPECT_FALSE(exists(dir.file("ep")));
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

TEST(LastEndpoint, IsTheLastBindAsBoundAndNeedsRoomForItsNul) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    char buf[256];
    size_t len = sizeof buf;
    ASSERT_EQ(kro_getsockopt(rep, KRO_OPTION_LAST_ENDPOINT, buf, &len), 0);
    EXPECT_EQ(len, 1u);  // nothing bound yet: the empty text
    EXPECT_STREQ(buf, "");

    for (const char* name : {"first", "second"}) {
        std::string endpoint = dir.endpoint(name);
        ASSERT_EQ(kro_bind(rep, endpoint.c_str()), 0);
        len = sizeof buf;
        ASSERT_EQ(kro_getsockopt(rep, KRO_OPTION_LAST_ENDPOINT, buf, &len), 0);
        EXPECT_EQ(std::string(buf), endpoint);
        EXPECT_EQ(len, endpoint.size() + 1);
    }
    // A failed bind leaves the last good one.
    std::string second = dir.endpoint("second");
    EXPECT_EQ(kro_bind(rep, second.c_str()), -1);
    // Exactly enough room, and one byte short.
    len = second.size() + 1;
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(kro_getsockopt(rep, KRO_OPTION_LAST_ENDPOINT, buf, &len), 0);
    EXPECT_EQ(std::string(buf), second);
    len = second.size();
    EXPECT_EQ(kro_getsockopt(rep, KRO_OPTION_LAST_ENDPOINT, buf, &len), -1);
    EXPECT_EQ(kro_errno(), EINVAL);
    int v = 0;
    EXPECT_EQ(kro_setsockopt(rep, KRO_OPTION_LAST_ENDPOINT, &v, sizeof v), -1);
    EXPECT_EQ(kro_errno(), EINVAL);
    kro_close(rep);
    kro_ctx_term(ctx);
}

// Schemes are case-insensitive (RFC 3986): a bind and a connect in any
// case reach the same transport, and the endpoint as bound is written in
// lower case.  tls_test checks tls+tcp:// the same way.
TEST(Schemes, AreCaseInsensitiveAndTheBoundEndpointIsInLowerCase) {
    TempDir dir;
    struct Case {
        std::string bind, connect_scheme, bound_prefix;
    } cases[] = {
        {"IPC://" + dir.file("upper"), "Ipc://", "ipc://"},
        {"iPc://" + dir.file("mixed"), "IPC://", "ipc://"},
        {"TCP://127.0.0.1:0", "Tcp://", "tcp://127.0.0.1:"},
        {"tCp://127.0.0.1:0", "TCP://", "tcp://127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bind);
        void* ctx = kro_ctx_new();
        void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        int bound_ms = 5000;
        kro_setsockopt(req, KRO_OPTION_RECEIVE_TIMEOUT, &bound_ms, sizeof bound_ms);
        kro_setsockopt(rep, KRO_OPTION_RECEIVE_TIMEOUT, &bound_ms, sizeof bound_ms);
        ASSERT_EQ(kro_bind(rep, c.bind.c_str()), 0) << kro_strerror(kro_errno());
        char buf[256];
        size_t len = sizeof buf;
        ASSERT_EQ(kro_getsockopt(rep, KRO_OPTION_LAST_ENDPOINT, buf, &len), 0);
        std::string bound = buf;
        EXPECT_EQ(bound.rfind(c.bound_prefix, 0), 0u) << bound;
        std::string peer = c.connect_scheme + bound.substr(bound.find("://") + 3);
        ASSERT_EQ(kro_connect(req, peer.c_str()), 0) << peer;
        ASSERT_EQ(kro_send(req, "ping", 4, 0), 4);
        ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 4);
        ASSERT_EQ(kro_send(rep, "pong", 4, 0), 4);
        ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), 4);
        EXPECT_EQ(std::string(buf, 4), "pong");
        kro_close(req);
        kro_close(rep);
        EXPECT_EQ(kro_ctx_term(ctx), 0);
    }
}

TEST(Hygiene, ThousandsOfCyclesLeakNoDescriptor) {
    TempDir dir;
    round_trip_on(dir.endpoint());  // first use sets up per-thread state
    int before = open_descriptors();
    for (int i = 0; i < 1000; ++i) round_trip_on(dir.endpoint());
    EXPECT_EQ(open_descriptors(), before);

    // Sockets coming and going in one long-lived context.
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, dir.endpoint("long").c_str()), 0);
    int with_server = open_descriptors();
    for (int i = 0; i < 2000; ++i) {
        void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        ASSERT_EQ(kro_connect(req, dir.endpoint("long").c_str()), 0);
        char buf[4];
        ASSERT_EQ(kro_send(req, "q", 1, 0), 1);
        ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 1);
        ASSERT_EQ(kro_send(rep, "a", 1, 0), 1);
        ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), 1);
        ASSERT_EQ(kro_close(req), 0);
        // Bind and close on a second endpoint too.
        void* extra = kro_socket(ctx, KRO_SOCKET_REPLY);
        ASSERT_EQ(kro_bind(extra, dir.endpoint("extra").c_str()), 0);
        ASSERT_EQ(kro_close(extra), 0);
    }
    // The server notices closed clients at its next wait; give it one.
    int zero = 0;
    kro_setsockopt(rep, KRO_OPTION_RECEIVE_TIMEOUT, &zero, sizeof zero);
    char buf[4];
    EXPECT_EQ(kro_recv(rep, buf, sizeof buf, 0), -1);
    EXPECT_LE(open_descriptors(), with_server + 1);
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
