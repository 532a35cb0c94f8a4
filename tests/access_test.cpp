// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of who may connect over ipc: abstract names, the permission bits of
// socket files, and the allow-lists of peer user and group ids.  Strangers
// are forked children that switch to another user and group for good; the
// tests that need them run only as root and are skipped otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <kro.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "temp_endpoint.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ACCESS_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ACCESS_TEST_SANITIZED 1
#endif
#ifdef ACCESS_TEST_SANITIZED
// The sanitizer's own count of the heap in use (its runtime provides it;
// the compiler does not always ship the header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

#define REQUIRE_ROOT()                                                        \
    if (geteuid() != 0) {                                                     \
        GTEST_SKIP() << "needs root, to play other users in child processes"; \
    }

// An abstract endpoint no other test (or run) uses.
std::string abstract_endpoint(const std::string& what) {
    static int counter = 0;
    return "ipc://@kro-access-test-" + std::to_string(getpid()) + "-" + what + "-" +
           std::to_string(counter++);
}

int set_int(void* s, int option, int v) { return kro_setsockopt(s, option, &v, sizeof v); }

int get_int(void* s, int option, int& v) {
    size_t len = sizeof v;
    return kro_getsockopt(s, option, &v, &len);
}

std::string last_endpoint(void* s) {
    char buf[256];
    size_t len = sizeof buf;
    if (kro_getsockopt(s, KRO_OPTION_LAST_ENDPOINT, buf, &len) != 0) return "<error>";
    return buf;
}

std::string octal(int mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(mode));
    return buf;
}

int file_mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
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

int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory stream's own
}

// Bytes of heap the process holds now.
size_t heap_in_use() {
#ifdef ACCESS_TEST_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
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

// Switches the calling process to another user and group for good: the
// supplementary groups first, then the group, then the user (after which
// it could change neither).
bool become(uid_t uid, gid_t gid) {
    return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

// How a peer's attempt ended, as the child's exit code.
enum Outcome {
    greeted = 10,     // the server wrote to the connection (its greeting)
    ended = 11,       // end-of-file before any byte
    reset = 12,       // ECONNRESET before any byte: closed with input unread
    denied = 13,      // connect refused with EACCES (the file's mode)
    no_connect = 14,  // connect failed otherwise
    timed_out = 15,   // nothing happened within the (generous) bound
    other = 16,
    no_reply = 17,   // a library request got no reply
    got_reply = 18,  // a library request got a reply
    setup_failed = 100,
};

const char* name_of(int outcome) {
    switch (outcome) {
    case greeted:
        return "greeted";
    case ended:
        return "ended without a byte";
    case reset:
        return "reset without a byte";
    case denied:
        return "denied by the file's mode";
    case no_connect:
        return "could not connect";
    case timed_out:
        return "timed out";
    case no_reply:
        return "no reply";
    case got_reply:
        return "got a reply";
    case setup_failed:
        return "could not switch user";
    default:
        return "other";
    }
}

// A reply socket in this process, kept moving by kro_poll while peers in
// child processes try it.  Requests that reach it are answered and counted.
class Server {
public:
    Server() : ctx_(kro_ctx_new()), rep_(kro_socket(ctx_, KRO_SOCKET_REPLY)) {
        set(KRO_OPTION_RECEIVE_TIMEOUT, 10000);  // a bound against hangs
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        EXPECT_EQ(kro_close(rep_), 0);
        EXPECT_EQ(kro_ctx_term(ctx_), 0);
    }
    void* context() const { return ctx_; }
    void* socket() const { return rep_; }
    int set(int option, int value) const { return set_int(rep_, option, value); }
    int bind(const std::string& endpoint) const { return kro_bind(rep_, endpoint.c_str()); }

    // Serves until `fd` is readable; false after 30 s (a hang).
    bool serve_until_readable(int fd) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < limit) {
            kro_pollitem_t items[2] = {{rep_, -1, KRO_POLLIN, 0}, {nullptr, fd, KRO_POLLIN, 0}};
            if (kro_poll(items, 2, 1000) < 0) return false;
            if (items[0].revents & KRO_POLLIN) {
                char buf[64];
                if (kro_recv(rep_, buf, sizeof buf, 0) >= 0) {
                    ++requests_seen;
                    kro_send(rep_, "?", 1, 0);
                }
            }
            if (items[1].revents != 0) return true;
        }
        return false;
    }

    // One round trip from a request socket of this process (run as this
    // process's user), connected anew: the request it received, or "".
    std::string serve_local_client(const std::string& endpoint) {
        void* req = kro_socket(ctx_, KRO_SOCKET_REQUEST);
        set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 10000);
        set_int(req, KRO_OPTION_SEND_TIMEOUT, 10000);
        std::string got;
        char buf[64];
        int n = -1;
        if (kro_connect(req, endpoint.c_str()) == 0 && kro_send(req, "good", 4, 0) == 4 &&
            (n = kro_recv(rep_, buf, sizeof buf, 0)) >= 0 && kro_send(rep_, "ok", 2, 0) == 2 &&
            kro_recv(req, buf + 32, 32, 0) == 2)
            got.assign(buf, static_cast<size_t>(n));
        kro_close(req);
        return got;
    }

    int requests_seen = 0;

private:
    void* ctx_;
    void* rep_;
};

// A child process playing a peer as another user and group.  It writes a
// byte on `ready` once it has got as far as its body says (the parent can
// wait for that without serving), and the end of the `alive` pipe tells the
// parent, which serves meanwhile, that it exited.
class Peer {
public:
    Peer(uid_t uid, gid_t gid, const std::function<int(const Peer&)>& body) {
        if (pipe(ready_) != 0 || pipe(alive_) != 0) return;
        child_ = std::make_unique<ChildProcess>([&] {
            close(ready_[0]);
            close(alive_[0]);
            if (!become(uid, gid)) return static_cast<int>(setup_failed);
            return body(*this);
        });
        close(ready_[1]);
        close(alive_[1]);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() {
        child_.reset();
        close(ready_[0]);
        close(alive_[0]);
    }
    // In the child.
    void ready() const {
        char c = '!';
        ssize_t n = write(ready_[1], &c, 1);
        (void)n;
    }
    // In the parent: whether the child said it was ready (false when it
    // exited first).
    bool wait_ready() const {
        char c = 0;
        return read(ready_[0], &c, 1) == 1;
    }
    // In the parent: serves until the child exits; its exit code.
    int finish(Server& server) const {
        if (!child_ || !child_->started()) return -1;
        if (!server.serve_until_readable(alive_[0])) return timed_out;
        return child_->wait();
    }

private:
    int ready_[2] = {-1, -1};
    int alive_[2] = {-1, -1};
    std::unique_ptr<ChildProcess> child_;
};

// In the child: connects by hand, writes a byte first if asked, says it is
// ready, and tells how the connection went on.
int probe(const std::string& endpoint, bool write_first, const Peer& peer) {
    int fd = raw_connect(endpoint);
    if (fd < 0) {
        peer.ready();
        return fd == -EACCES ? denied : no_connect;
    }
    if (write_first && send(fd, "x", 1, MSG_NOSIGNAL) != 1) return other;
    peer.ready();
    if (!readable_within(fd, 20000)) return timed_out;
    char c;
    ssize_t n = read(fd, &c, 1);
    int err = errno;
    close(fd);
    if (n > 0) return greeted;
    if (n == 0) return ended;
    return err == ECONNRESET ? reset : other;
}

// Tries the server from a child running as uid:gid; how it went.
int probe_as(Server& server, const std::string& endpoint, uid_t uid, gid_t gid,
             bool write_first = false) {
    Peer peer(uid, gid, [&](const Peer& p) { return probe(endpoint, write_first, p); });
    // The child connects (and writes) before the server may accept.
    peer.wait_ready();
    return peer.finish(server);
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

// A TempDir that other users may enter, for strangers to reach its files.
class OpenDir : public TempDir {
public:
    OpenDir() { chmod(path().c_str(), 0755); }
};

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

// ---- the mode of socket files -----------------------------------------------

TEST(FileMode, ReadsBackWhatWasSetAndRefusesValuesOutOfRange) {
    Server server;
    int v = 0;
    ASSERT_EQ(get_int(server.socket(), KRO_OPTION_IPC_FILE_MODE, v), 0);
    EXPECT_EQ(v, -1);
    for (int good : {0600, 0, 0777, 0640, -1}) {
        EXPECT_EQ(server.set(KRO_OPTION_IPC_FILE_MODE, good), 0) << good;
        ASSERT_EQ(get_int(server.socket(), KRO_OPTION_IPC_FILE_MODE, v), 0);
        EXPECT_EQ(v, good);
    }
    ASSERT_EQ(server.set(KRO_OPTION_IPC_FILE_MODE, 0660), 0);
    for (int bad : {-2, 01000, 01777, 04755, INT_MAX, INT_MIN}) {
        EXPECT_EQ(server.set(KRO_OPTION_IPC_FILE_MODE, bad), -1) << bad;
        EXPECT_EQ(kro_errno(), EINVAL);
    }
    ASSERT_EQ(get_int(server.socket(), KRO_OPTION_IPC_FILE_MODE, v), 0);
    EXPECT_EQ(v, 0660);  // unchanged by the refusals
}

// Binds a socket with `mode` at each path and checks the file's bits, that
// it answers, that no private directory is left beside it, and that it goes
// with its socket.  "" when all is well.
std::string check_modes(const std::vector<std::string>& paths, const std::vector<int>& modes) {
    std::string out;
    void* ctx = kro_ctx_new();
    for (const std::string& path : paths) {
        std::string dir = path.substr(0, path.rfind('/'));
        std::string name = path.substr(path.rfind('/') + 1);
        for (int mode : modes) {
            std::string what = path.substr(0, 40) + "... mode " + octal(mode) + ": ";
            void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
            set_int(rep, KRO_OPTION_IPC_FILE_MODE, mode);
            if (kro_bind(rep, ("ipc://" + path).c_str()) != 0) {
                out += what + "bind failed " + std::to_string(kro_errno()) + "; ";
                kro_close(rep);
                continue;
            }
            if (file_mode(path) != mode)
                out += what + "file has mode " + std::to_string(file_mode(path)) + "; ";
            if (entries(dir).find(".kro-") != std::string::npos)
                out += what + "directory holds " + entries(dir) + "; ";
            int fd = raw_connect("ipc://" + path);  // as root, or as the file's owner
            if (fd < 0 && (mode & 0200) != 0) out += what + "connect failed; ";
            if (fd >= 0) close(fd);
            kro_close(rep);
            if (exists(path)) out += what + "file left after close; ";
        }
    }
    kro_ctx_term(ctx);
    return out;
}

TEST(FileMode, TheFileHasExactlyTheAskedBitsWhateverTheUmask) {
    TempDir dir;
    // A short path, the longest, and one in a directory whose path leaves
    // no room for the private directory the socket is made in beside it.
    std::string deep = dir.file(std::string(100 - dir.path().size() - 1, 'D'));
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    std::vector<std::string> paths = {
        dir.file("short"), dir.file(std::string(107 - dir.path().size() - 1, 'L')), deep + "/sock"};
    std::vector<int> modes = {0600, 0660, 0666, 0640, 0700, 0777, 0};
    for (mode_t mask : {022, 0, 077, 0777}) {
        SCOPED_TRACE("umask " + octal(static_cast<int>(mask)));
        EXPECT_EQ(report_from_child([&] {
                      umask(mask);
                      return check_modes(paths, modes);
                  }),
                  "");
    }
    EXPECT_EQ(rmdir(deep.c_str()), 0);  // empty again
}

TEST(FileMode, NoMomentShowsTheFileWithOtherBits) {
    TempDir dir;
    std::string path = dir.file("watched");
    // Under a permissive umask, a file bound first and changed after would
    // show 0777 for a moment; a watcher looks all the time.
    std::string report = report_from_child([&] {
        umask(0);
        std::atomic<bool> done{false};
        std::atomic<int> seen{-1};
        std::atomic<long> looks{0};
        std::thread watcher([&] {
            while (!done.load()) {
                int mode = file_mode(path);
                if (mode >= 0) looks.fetch_add(1);
                if (mode >= 0 && mode != 0600 && seen.load() < 0) seen.store(mode);
            }
        });
        void* ctx = kro_ctx_new();
        std::string out;
        // Until the watcher has seen the file a good many times.
        for (int i = 0; i < 20000 && out.empty() && (i < 300 || looks.load() < 100); ++i) {
            void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
            set_int(rep, KRO_OPTION_IPC_FILE_MODE, 0600);
            if (kro_bind(rep, ("ipc://" + path).c_str()) != 0) out = "bind failed";
            kro_close(rep);
        }
        done.store(true);
        watcher.join();
        kro_ctx_term(ctx);
        if (seen.load() >= 0) out += "seen with mode " + octal(seen.load());
        if (looks.load() == 0) out += "the watcher never saw the file";
        return out;
    });
    EXPECT_EQ(report, "");
}

TEST(FileMode, StaleLiveAndForeignFilesAreTreatedAsWithoutAMode) {
    TempDir dir;
    void* ctx = kro_ctx_new();
    // A live endpoint, bound with the umask's bits.
    void* live = kro_socket(ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(kro_bind(live, dir.endpoint("live").c_str()), 0);
    int live_mode = file_mode(dir.file("live"));
    // A stale socket file: bound and closed by hand.
    {
        sockaddr_un addr;
        socklen_t len = raw_address(dir.endpoint("stale"), addr);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
        close(fd);
    }
    // A file that is not a socket.
    { std::ofstream(dir.file("plain")) << "precious"; }

    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    ASSERT_EQ(set_int(rep, KRO_OPTION_IPC_FILE_MODE, 0604), 0);
    for (const char* name : {"live", "plain"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kro_bind(rep, dir.endpoint(name).c_str()), -1);
        EXPECT_EQ(kro_errno(), EADDRINUSE);
    }
    EXPECT_EQ(file_mode(dir.file("live")), live_mode);
    std::string content;
    std::getline(std::ifstream(dir.file("plain")), content);
    EXPECT_EQ(content, "precious");
    // The stale file is replaced by one with the asked bits, which answers.
    ASSERT_EQ(kro_bind(rep, dir.endpoint("stale").c_str()), 0) << kro_errno();
    EXPECT_EQ(file_mode(dir.file("stale")), 0604);
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, dir.endpoint("stale").c_str()), 0);
    char buf[4];
    EXPECT_EQ(kro_send(req, "q", 1, 0), 1);
    EXPECT_EQ(kro_recv(rep, buf, sizeof buf, 0), 1);
    // Failed binds leave no private directory behind.
    EXPECT_EQ(entries(dir.path()), "live plain stale");
    // A directory that does not exist is the bind's error, as without a mode.
    EXPECT_EQ(kro_bind(rep, dir.endpoint("missing/ep").c_str()), -1);
    EXPECT_EQ(kro_errno(), ENOENT);
    kro_close(req);
    kro_close(rep);
    kro_close(live);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
    EXPECT_EQ(entries(dir.path()), "plain");
}

TEST(FileMode, AppliesToLaterBindsOfFilesAndNotToAbstractNames) {
    TempDir dir;
    Server server;
    ASSERT_EQ(server.bind(dir.endpoint("before")), 0);
    int umask_mode = file_mode(dir.file("before"));
    ASSERT_EQ(server.set(KRO_OPTION_IPC_FILE_MODE, umask_mode == 0600 ? 0640 : 0600), 0);
    EXPECT_EQ(file_mode(dir.file("before")), umask_mode);  // already bound: unchanged
    ASSERT_EQ(server.bind(dir.endpoint("after")), 0);
    EXPECT_EQ(file_mode(dir.file("after")), umask_mode == 0600 ? 0640 : 0600);
    std::string ep = abstract_endpoint("mode");
    EXPECT_EQ(server.bind(ep), 0) << kro_errno();
    EXPECT_EQ(server.serve_local_client(ep), "good");
}

TEST(FileMode, AStrangerCannotConnectThroughAFileWithoutOthersWriteBit) {
    REQUIRE_ROOT();
    OpenDir dir;
    struct Case {
        int mode;
        int outcome;
    } cases[] = {{0600, denied}, {0660, denied}, {0604, denied}, {0606, greeted}, {0666, greeted}};
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + octal(c.mode));
        Server server;
        std::string ep = dir.endpoint("m" + std::to_string(c.mode));
        ASSERT_EQ(server.set(KRO_OPTION_IPC_FILE_MODE, c.mode), 0);
        ASSERT_EQ(server.bind(ep), 0);
        EXPECT_STREQ(name_of(probe_as(server, ep, nobody, nogroup)), name_of(c.outcome));
    }
}

// ---- allow-lists ------------------------------------------------------------

TEST(AllowLists, AreWriteOnlyAndRefuseNegativeIdsButMinusOne) {
    Server server;
    for (int option : {KRO_OPTION_ALLOW_UID, KRO_OPTION_ALLOW_GID}) {
        SCOPED_TRACE(option);
        for (int good : {0, 1000, INT_MAX, -1}) EXPECT_EQ(server.set(option, good), 0) << good;
        for (int bad : {-2, INT_MIN}) {
            EXPECT_EQ(server.set(option, bad), -1) << bad;
            EXPECT_EQ(kro_errno(), EINVAL);
        }
        int v = 0;
        EXPECT_EQ(get_int(server.socket(), option, v), -1);
        EXPECT_EQ(kro_errno(), EINVAL);
    }
}

struct PeerCase {
    uid_t uid;
    gid_t gid;
    bool admitted;
};

struct ListCase {
    const char* name;
    std::vector<int> uids, gids;
    bool socket_file;  // else an abstract name
    std::vector<PeerCase> peers;
};

TEST(AllowLists, AdmitAPeerWhoseUidOrGidIsListed) {
    REQUIRE_ROOT();
    const ListCase cases[] = {
        {"uid list: root", {0}, {}, false, {{nobody, nogroup, false}, {0, 0, true}}},
        {"uid list: the stranger",
         {nobody},
         {},
         false,
         {{nobody, nogroup, true}, {1000, nogroup, false}, {0, 0, false}}},
        {"several uids", {7, nobody, 9}, {}, false, {{nobody, 7, true}, {8, 8, false}}},
        {"gid alone",
         {},
         {4242},
         false,
         {{nobody, 4242, true}, {0, nogroup, false}, {nobody, nogroup, false}}},
        {"both lists: either suffices",
         {1111},
         {2222},
         false,
         {{1111, 9, true}, {9, 2222, true}, {1111, 2222, true}, {9, 9, false}}},
        {"socket file, uid list", {0}, {}, true, {{nobody, nogroup, false}, {0, 0, true}}},
        {"socket file, gid list", {}, {nogroup}, true, {{nobody, nogroup, true}, {0, 0, false}}},
    };
    OpenDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        std::string ep =
            c.socket_file ? dir.endpoint(std::to_string(&c - cases)) : abstract_endpoint("lists");
        ASSERT_EQ(server.set(KRO_OPTION_IPC_FILE_MODE, 0666), 0);  // only the lists decide
        for (int uid : c.uids) ASSERT_EQ(server.set(KRO_OPTION_ALLOW_UID, uid), 0);
        for (int gid : c.gids) ASSERT_EQ(server.set(KRO_OPTION_ALLOW_GID, gid), 0);
        ASSERT_EQ(server.bind(ep), 0);
        for (const auto& p : c.peers) {
            SCOPED_TRACE("peer " + std::to_string(p.uid) + ":" + std::to_string(p.gid));
            EXPECT_STREQ(name_of(probe_as(server, ep, p.uid, p.gid)),
                         name_of(p.admitted ? greeted : ended));
        }
        EXPECT_EQ(server.requests_seen, 0);
    }
}

// A server that admits root (uid 0) only, bound on an abstract name of its
// own.  The test, as root, plays the listed user itself and forks strangers.
class AdmittingRootOnly : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT();
        ASSERT_EQ(server.set(KRO_OPTION_ALLOW_UID, 0), 0);
        ASSERT_EQ(server.bind(ep), 0);
    }
    Server server;
    std::string ep = abstract_endpoint("root-only");
};

TEST_F(AdmittingRootOnly, ARefusedPeerIsClosedUnreadAndUngreeted) {
    // A stranger that writes before the server accepts: the server closes
    // the connection with that byte still unread, which the kernel reports
    // to the stranger as a reset; had the server read it, or written
    // anything, the stranger would see end-of-file or bytes.
    EXPECT_STREQ(name_of(probe_as(server, ep, nobody, nogroup, true)), name_of(reset));
    // One that only listens sees end-of-file without a byte.
    EXPECT_STREQ(name_of(probe_as(server, ep, nobody, nogroup)), name_of(ended));
    // A listed user that writes first is greeted, and the server goes on.
    EXPECT_STREQ(name_of(probe_as(server, ep, 0, 0, true)), name_of(greeted));
    EXPECT_EQ(server.serve_local_client(ep), "good");
}

TEST_F(AdmittingRootOnly, AStrangersRequestIsNeverSeenAndGetsNoReply) {
    Peer stranger(nobody, nogroup, [&](const Peer&) {
        void* ctx = kro_ctx_new();
        void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        set_int(req, KRO_OPTION_RECONNECT_INTERVAL, 5);  // knock again and again
        set_int(req, KRO_OPTION_SEND_TIMEOUT, 1000);
        set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 1000);
        set_int(req, KRO_OPTION_LINGER, 0);
        char buf[16];
        int outcome = setup_failed;
        if (kro_connect(req, ep.c_str()) == 0) {
            // The send may go into a connection the server then closes, or
            // wait for one that stays; either way no reply may come.
            kro_send(req, "secret", 6, 0);
            outcome = kro_recv(req, buf, sizeof buf, 0) >= 0 ? got_reply : no_reply;
        }
        kro_close(req);
        kro_ctx_term(ctx);
        return outcome;
    });
    EXPECT_STREQ(name_of(stranger.finish(server)), name_of(no_reply));
    EXPECT_EQ(server.requests_seen, 0);
    // The first request the server takes is a listed user's.
    EXPECT_EQ(server.serve_local_client(ep), "good");
}

TEST(AllowLists, ChangesApplyToConnectionsAcceptedAfterwards) {
    REQUIRE_ROOT();
    Server server;
    std::string ep = abstract_endpoint("changes");
    ASSERT_EQ(server.bind(ep), 0);
    // A client of this process (root), connected while no list is set.
    void* early = kro_socket(server.context(), KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(early, ep.c_str()), 0);
    set_int(early, KRO_OPTION_RECEIVE_TIMEOUT, 10000);
    auto early_round_trip = [&] {
        char buf[8];
        return kro_send(early, "e", 1, 0) == 1 &&
               kro_recv(server.socket(), buf, sizeof buf, 0) == 1 &&
               kro_send(server.socket(), "r", 1, 0) == 1 &&
               kro_recv(early, buf, sizeof buf, 0) == 1;
    };
    ASSERT_TRUE(early_round_trip());

    struct Step {
        const char* change;
        int option, value;
        int stranger, root;  // outcomes of a new connection of each
    } steps[] = {
        {"no list yet", 0, 0, greeted, greeted},
        {"uid 65534 listed", KRO_OPTION_ALLOW_UID, static_cast<int>(nobody), greeted, ended},
        {"uid 0 added", KRO_OPTION_ALLOW_UID, 0, greeted, greeted},
        {"uid list cleared", KRO_OPTION_ALLOW_UID, -1, greeted, greeted},
        {"gid 0 listed", KRO_OPTION_ALLOW_GID, 0, ended, greeted},
        {"gid list cleared", KRO_OPTION_ALLOW_GID, -1, greeted, greeted},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.change);
        if (s.option != 0) {
            ASSERT_EQ(server.set(s.option, s.value), 0);
        }
        EXPECT_STREQ(name_of(probe_as(server, ep, nobody, nogroup)), name_of(s.stranger));
        EXPECT_STREQ(name_of(probe_as(server, ep, 0, 0)), name_of(s.root));
        // The connection accepted before any list stays served.
        EXPECT_TRUE(early_round_trip());
    }
    EXPECT_EQ(kro_close(early), 0);
}

TEST_F(AdmittingRootOnly, ThousandsOfRefusedPeersCostTheServerNoDescriptorOrMemory) {
    ASSERT_EQ(server.serve_local_client(ep), "good");
    // `count` refused connections, `batch` of them open at a time; the
    // stranger checks that every one ends without a byte.
    auto flood = [&](int count, int batch) {
        Peer stranger(nobody, nogroup, [&](const Peer&) {
            std::vector<int> fds;
            for (int done = 0; done < count; done += batch) {
                for (int i = 0; i < batch; ++i) {
                    int fd = raw_connect(ep);
                    if (fd < 0) return static_cast<int>(no_connect);
                    fds.push_back(fd);
                }
                for (int fd : fds) {
                    char c;
                    if (!readable_within(fd, 20000)) return static_cast<int>(timed_out);
                    ssize_t n = read(fd, &c, 1);
                    close(fd);
                    if (n != 0) return static_cast<int>(n > 0 ? greeted : other);
                }
                fds.clear();
            }
            return static_cast<int>(ended);
        });
        return stranger.finish(server);
    };
    ASSERT_STREQ(name_of(flood(200, 50)), name_of(ended));  // warms up
    int descriptors = open_descriptors();
    size_t heap = heap_in_use();
    ASSERT_STREQ(name_of(flood(5000, 100)), name_of(ended));
    EXPECT_EQ(open_descriptors(), descriptors);
    size_t grown = heap_in_use() > heap ? heap_in_use() - heap : 0;
    EXPECT_LT(grown, 4096u) << "bytes of heap after 5000 refused peers";
    EXPECT_EQ(server.requests_seen, 0);
    EXPECT_EQ(server.serve_local_client(ep), "good");
}

// ---- endpoints that cannot tell who their peers are -------------------------

// tcp listeners cannot tell who connected, so a tcp bind fails with EINVAL
// while a list is set, and a list cannot be added while a tcp endpoint is
// bound.  Until this build has a tcp transport, a tcp endpoint is unknown
// (EPROTONOSUPPORT) whatever the lists; once it has one, the rule is
// checked in full.
TEST(AllowLists, ATransportThatCannotTellIsRefusedWhileAListIsSet) {
    const std::string tcp = "tcp://127.0.0.1:0";
    Server listed;
    ASSERT_EQ(listed.set(KRO_OPTION_ALLOW_UID, static_cast<int>(getuid())), 0);
    // The list does not get in the way of an ipc bind.
    std::string ipc = abstract_endpoint("tcp-rule");
    EXPECT_EQ(listed.bind(ipc), 0);
    Server plain;
    if (plain.bind(tcp) != 0) {
        ASSERT_EQ(kro_errno(), EPROTONOSUPPORT) << "tcp bind without a list";
        EXPECT_EQ(listed.bind(tcp), -1);
        EXPECT_EQ(kro_errno(), EPROTONOSUPPORT);
    } else {
        EXPECT_EQ(listed.bind(tcp), -1);
        EXPECT_EQ(kro_errno(), EINVAL);
        EXPECT_EQ(last_endpoint(listed.socket()), ipc);  // the refused bind left no trace
        for (int option : {KRO_OPTION_ALLOW_UID, KRO_OPTION_ALLOW_GID}) {
            EXPECT_EQ(plain.set(option, 0), -1);
            EXPECT_EQ(kro_errno(), EINVAL);
            EXPECT_EQ(plain.set(option, -1), 0);  // clearing is always allowed
        }
        ASSERT_EQ(listed.set(KRO_OPTION_ALLOW_UID, -1), 0);
        EXPECT_EQ(listed.bind(tcp), 0) << kro_errno();  // no list: bound
    }
}

}  // namespace
