// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// raw_echo.cpp - the baseline of the server figures: an echo server of the
// library's framing written on raw sockets and epoll, one epoll set per
// thread, as a program built for speed on one machine would be.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fleet.hpp"
#include "harness.hpp"
#include "many.hpp"

namespace bench {
namespace {

constexpr unsigned char kReplyGreeting[8] = {0x7f, 'K', 'R', 'O', 4, 4, 0, 0};

// The count of replies that ends a run, and when it was reached.
long last_reply_at = 0;
std::atomic<std::int64_t> last_reply_ns{0};

// One client's connection: what it sent that is not answered yet.
struct Connection {
    int fd;
    std::vector<unsigned char> in;
    size_t greeting_left = 8;  // of the client's greeting, still to skip
};

// The length of the whole message at the front of `p`, or 0 while it is
// not all there (frames: flags, a 4-byte id on the first and the 4-byte
// time left of a request with a deadline, a 1- or 8-byte length, the
// payload).
size_t whole_message(const unsigned char* p, size_t n) {
    size_t at = 0;
    for (;;) {
        if (at == n) return 0;
        unsigned char flags = p[at++];
        if (flags & 8) at += 4;
        if (flags & 0x10) at += 4;
        if (at > n) return 0;
        size_t length_bytes = (flags & 2) ? 8 : 1;
        if (at + length_bytes > n) return 0;
        std::uint64_t size = 0;
        for (size_t i = 0; i < length_bytes; ++i) size |= std::uint64_t{p[at + i]} << (8 * i);
        at += length_bytes;
        if (size > n - at) return 0;
        at += static_cast<size_t>(size);
        if (!(flags & 1)) return at;
    }
}

void write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            die("raw echo write: %s", std::strerror(errno));
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Reads what the client sent and answers each whole message; false when
// the client has gone.
bool serve(Connection& c, std::atomic<long>& served) {
    unsigned char buffer[65536];
    ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c.in.insert(c.in.end(), buffer, buffer + n);
    size_t at = 0;
    if (c.greeting_left > 0) {
        at = std::min(c.greeting_left, c.in.size());
        c.greeting_left -= at;
    }
    long answered = 0;
    while (size_t length = whole_message(c.in.data() + at, c.in.size() - at)) {
        // The reply is the request, without the request's deadline field:
        // its flags and id move over it.
        unsigned char* p = c.in.data() + at;
        size_t skip = 0;
        if (p[0] & 0x10) {
            p[0] &= static_cast<unsigned char>(~0x10);
            std::memmove(p + 4, p, 5);
            skip = 4;
        }
        write_all(c.fd, p + skip, length - skip);
        at += length;
        ++answered;
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
    long before = served.fetch_add(answered, std::memory_order_relaxed);
    if (before < last_reply_at && before + answered >= last_reply_at) last_reply_ns = now_ns();
    return true;
}

// A listening socket on a private path or on an ephemeral loopback port,
// and the endpoint libkro's clients connect to.
int listen_on(const TempDir& dir, bool tcp, std::string& endpoint) {
    int fd;
    if (tcp) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            die("raw echo tcp listener: %s", std::strerror(errno));
        endpoint = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    } else {
        endpoint = dir.endpoint("raw-echo");
        const std::string path = endpoint.substr(6);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            die("raw echo listener: %s", std::strerror(errno));
    }
    if (::listen(fd, 1024) != 0) die("raw echo listen: %s", std::strerror(errno));
    return fd;
}

// One thread of the server: accepts from the shared listener (its epoll
// set holds it exclusively, so one thread wakes per connection) and serves
// the connections it accepted until `served` reaches `total`.
void serve_thread(int listener, bool tcp, std::atomic<long>& served, long total) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = nullptr;
    if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev) != 0)
        die("raw echo epoll: %s", std::strerror(errno));
    std::vector<std::unique_ptr<Connection>> connections;
    epoll_event events[64];
    while (served.load(std::memory_order_relaxed) < total) {
        int n = ::epoll_wait(ep, events, 64, 20);
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Connection*>(events[i].data.ptr);
            if (c == nullptr) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) continue;  // another thread took it
                if (tcp) {
                    int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                }
                write_all(fd, kReplyGreeting, sizeof kReplyGreeting);
                connections.push_back(std::make_unique<Connection>(Connection{fd, {}}));
                epoll_event add{};
                add.events = EPOLLIN;
                add.data.ptr = connections.back().get();
                ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &add);
                continue;
            }
            if (!serve(*c, served)) ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        }
    }
    for (auto& c : connections) ::close(c->fd);
    ::close(ep);
}

}  // namespace

double raw_echo_server(int threads, int clients, long requests, bool tcp, FleetKind kind,
                       std::vector<std::int64_t>* latencies) {
    TempDir dir;
    std::string endpoint;
    int listener = listen_on(dir, tcp, endpoint);
    double ns;
    {
        kind.record = latencies != nullptr;
        Fleet fleet(clients, requests, endpoint, kind);
        const long warm = clients;
        const long total = warm + fleet.timed_requests();
        std::atomic<long> served{0};
        last_reply_at = total;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] { serve_thread(listener, tcp, served, total); });
        // The warm-up requests, one per client, before the clock starts.
        while (served.load() < warm) std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::int64_t begin = now_ns();
        fleet.start();
        for (auto& t : pool) t.join();
        ns = static_cast<double>(last_reply_ns - begin) /
             static_cast<double>(fleet.timed_requests());
        if (latencies != nullptr) *latencies = fleet.latencies();
    }
    ::close(listener);
    return ns;
}

}  // namespace bench
