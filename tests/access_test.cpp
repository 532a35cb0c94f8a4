// Tests of abstract ipc names ("ipc://@NAME"): they make no file, a live
// name cannot be bound twice, a closed or dead one is free at once, the
// name is exactly its bytes, and names and paths share one length limit.
#include <dirent.h>
#include <gtest/gtest.h>
#include <kro.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "temp_endpoint.hpp"

namespace {

// An abstract endpoint no other test (or run) uses.
std::string abstract_endpoint(const std::string& what) {
    static int counter = 0;
    return "ipc://@kro-access-test-" + std::to_string(getpid()) + "-" + what + "-" +
           std::to_string(counter++);
}

std::string last_endpoint(void* s) {
    char buf[256];
    size_t len = sizeof buf;
    if (kro_getsockopt(s, KRO_OPTION_LAST_ENDPOINT, buf, &len) != 0) return "<error>";
    return buf;
}

// The names in a directory, "." and ".." left out, sorted, joined by spaces.
std::string entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : " ") + name;
    return joined;
}

// The Unix address of "ipc://PATH" or "ipc://@NAME", built here by hand,
// and its exact length: `pad` gives an abstract name the whole structure,
// which makes it another name (it then ends in NULs).
socklen_t raw_address(const std::string& endpoint, sockaddr_un& addr, bool pad = false) {
    std::string address = endpoint.substr(6);  // after "ipc://"
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (address[0] == '@') {
        std::memcpy(addr.sun_path + 1, address.data() + 1, address.size() - 1);
        return pad ? sizeof addr
                   : static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    }
    std::memcpy(addr.sun_path, address.c_str(), address.size() + 1);
    return sizeof addr;
}

// A plain Unix stream connection: its descriptor, or -errno.
int raw_connect(const std::string& endpoint, bool pad = false) {
    sockaddr_un addr;
    socklen_t len = raw_address(endpoint, addr, pad);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

// Whether `fd` becomes readable within `ms` milliseconds.
bool readable_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Runs `body` in a child process (which may change its umask or directory
// freely) and returns what it reports: "" when all was as expected.
std::string report_from_child(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    ChildProcess child([&] {
        close(fds[0]);
        std::string text = body();
        ssize_t n = write(fds[1], text.data(), text.size());
        return n == static_cast<ssize_t>(text.size()) ? 0 : 1;
    });
    close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (child.wait() != 0) text += " (the child failed)";
    return text;
}

// ---- abstract names ---------------------------------------------------------

TEST(AbstractNames, BindAndConnectMakeNoFileAndReportTheName) {
    std::string ep = abstract_endpoint("round-trip");
    TempDir dir;
    // In a child that works in an empty directory: a name taken for a
    // relative path would show up there as a file.
    std::string report = report_from_child([&]() -> std::string {
        if (chdir(dir.path().c_str()) != 0) return "chdir failed";
        void* ctx = kro_ctx_new();
        void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        std::string out;
        char buf[8];
        if (kro_bind(rep, ep.c_str()) != 0) return "bind: " + std::to_string(kro_errno());
        if (last_endpoint(rep) != ep) out += "last endpoint " + last_endpoint(rep) + "; ";
        if (kro_connect(req, ep.c_str()) != 0 || kro_send(req, "ping", 4, 0) != 4 ||
            kro_recv(rep, buf, sizeof buf, 0) != 4 || kro_send(rep, "pong", 4, 0) != 4 ||
            kro_recv(req, buf, sizeof buf, 0) != 4 || std::string(buf, 4) != "pong")
            out += "no round trip; ";
        if (!entries(".").empty()) out += "files made: " + entries(".") + "; ";
        kro_close(req);
        kro_close(rep);
        kro_ctx_term(ctx);
        if (!entries(".").empty()) out += "files left: " + entries(".");
        return out;
    });
    EXPECT_EQ(report, "");
}

TEST(AbstractNames, ALiveNameIsTakenAndFreeAgainOnceItsSocketOrProcessIsGone) {
    std::string ep = abstract_endpoint("taken");
    void* ctx = kro_ctx_new();
    void* first = kro_socket(ctx, KRO_SOCKET_REPLY);
    void* second = kro_socket(ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(first, ep.c_str()), 0);
    EXPECT_EQ(kro_bind(second, ep.c_str()), -1);
    EXPECT_EQ(kro_errno(), EADDRINUSE);
    EXPECT_EQ(last_endpoint(second), "");
    // Closed: free at once.
    EXPECT_EQ(kro_close(first), 0);
    EXPECT_EQ(kro_bind(second, ep.c_str()), 0) << kro_errno();
    EXPECT_EQ(kro_close(second), 0);
    // Held by a process that dies without closing: free once it is dead.
    ChildProcess dead([&] {
        void* c = kro_ctx_new();
        void* s = kro_socket(c, KRO_SOCKET_REPLY);
        return kro_bind(s, ep.c_str()) == 0 ? 0 : 1;  // exits without closing
    });
    ASSERT_EQ(dead.wait(), 0);
    void* third = kro_socket(ctx, KRO_SOCKET_REPLY);
    EXPECT_EQ(kro_bind(third, ep.c_str()), 0) << kro_errno();
    EXPECT_EQ(kro_close(third), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

TEST(AbstractNames, TheNameIsExactlyItsBytesWithNoTrailingNul) {
    std::string ep = abstract_endpoint("exact");
    sockaddr_un addr;
    socklen_t len = raw_address(ep, addr);
    // A raw listener on the exact name: the library's connect reaches it.
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    EXPECT_TRUE(readable_within(listener, 10000));  // a connection is pending
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(conn, 0);
    if (conn >= 0) close(conn);
    EXPECT_EQ(kro_close(req), 0);
    close(listener);

    // The library's bind: the exact name answers, the padded one does not.
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
    int fd = raw_connect(ep);
    EXPECT_GE(fd, 0) << -fd;
    if (fd >= 0) close(fd);
    EXPECT_EQ(raw_connect(ep, true), -ECONNREFUSED);
    EXPECT_EQ(kro_close(rep), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

TEST(AbstractNames, NamesAndPathsHaveTheSameLimit) {
    TempDir dir;
    std::string prefix = dir.path() + "/";
    std::string longest_path = prefix + std::string(107 - prefix.size(), 'p');
    std::string longest_name = "kro-access-test-" + std::to_string(getpid()) + "-";
    longest_name += std::string(107 - longest_name.size(), 'n');
    struct Case {
        const char* name;
        std::string endpoint;
        int err;  // of bind and connect; 0: both work
    } cases[] = {
        {"name of 107 bytes", "ipc://@" + longest_name, 0},
        {"name of 108 bytes", "ipc://@" + longest_name + "n", ENAMETOOLONG},
        {"empty name", "ipc://@", EINVAL},
        {"path of 107 bytes", "ipc://" + longest_path, 0},
        {"path of 108 bytes", "ipc://" + longest_path + "p", ENAMETOOLONG},
    };
    void* ctx = kro_ctx_new();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        if (c.err == 0) {
            ASSERT_EQ(kro_bind(rep, c.endpoint.c_str()), 0) << kro_errno();
            EXPECT_EQ(last_endpoint(rep), c.endpoint);
            ASSERT_EQ(kro_connect(req, c.endpoint.c_str()), 0);
            char buf[4];
            EXPECT_EQ(kro_send(req, "q", 1, 0), 1);
            EXPECT_EQ(kro_recv(rep, buf, sizeof buf, 0), 1);
        } else {
            EXPECT_EQ(kro_bind(rep, c.endpoint.c_str()), -1);
            EXPECT_EQ(kro_errno(), c.err);
            EXPECT_EQ(kro_connect(req, c.endpoint.c_str()), -1);
            EXPECT_EQ(kro_errno(), c.err);
        }
        kro_close(req);
        kro_close(rep);
    }
    EXPECT_EQ(kro_ctx_term(ctx), 0);
}

}  // namespace
