// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fleet.cpp - see fleet.hpp.
#include "fleet.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kro.h"
#include "kro_end.hpp"
#include "payload.hpp"

namespace bench {
namespace {

void write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) die("raw client write: %s", std::strerror(errno));
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void read_all(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) die("raw client read: %s", r == 0 ? "server closed" : std::strerror(errno));
        p += r;
        n -= static_cast<size_t>(r);
    }
}

// A raw client of the library's framing: greets as a request socket, skips
// the server's greeting, and sends each request as one frame with its id;
// the echo must come back byte for byte.
class RawClient {
public:
    RawClient(const std::string& endpoint, size_t size, std::uint64_t client)
        : request_(6 + size), reply_(6 + size), client_(client) {
        if (endpoint.rfind("ipc://", 0) != 0 || size > 255)
            die("raw clients speak ipc and one-byte lengths only: %s", endpoint.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, endpoint.c_str() + 6, sizeof addr.sun_path - 1);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            die("raw client connect: %s", std::strerror(errno));
        const unsigned char greeting[8] = {0x7f, 'K', 'R', 'O', 4, 3, 0, 0};
        write_all(fd_, greeting, sizeof greeting);
        unsigned char theirs[8];
        read_all(fd_, theirs, sizeof theirs);
        request_[0] = 8;  // the first and last frame, with an id
        request_[5] = static_cast<unsigned char>(size);
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void round_trip(std::uint64_t stamp) {
        const auto id = static_cast<std::uint32_t>(stamp + 1);
        std::memcpy(&request_[1], &id, 4);
        for (size_t i = 6; i < request_.size(); ++i)
            request_[i] = static_cast<unsigned char>(stamp * 131 + client_ * 7 + i);
        write_all(fd_, request_.data(), request_.size());
        read_all(fd_, reply_.data(), reply_.size());
        if (reply_ != request_) die("raw client: a reply that is not its request's echo");
    }

private:
    int fd_ = -1;
    std::vector<unsigned char> request_;
    std::vector<unsigned char> reply_;
    std::uint64_t client_;
};

// Makes the warm-up request, waits at `start`, then `requests` timed ones,
// noting each one's round trip in `record` when given.
template <class RoundTrip>
void ask(Gate& start, long requests, std::int64_t* record, RoundTrip&& round_trip) {
    round_trip(0);
    start.wait();
    for (long i = 0; i < requests; ++i) {
        const std::int64_t begin = record != nullptr ? now_ns() : 0;
        round_trip(static_cast<std::uint64_t>(i) + 1);
        if (record != nullptr) record[i] = now_ns() - begin;
    }
}

}  // namespace

Fleet::Fleet(int clients, long requests, const std::string& endpoint, FleetKind kind)
    : timed_(static_cast<long>(clients) * requests) {
    if (kind.record) {
        void* p = ::mmap(nullptr, static_cast<size_t>(timed_) * sizeof(std::int64_t),
                         PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) die("mmap: %s", std::strerror(errno));
        shared_ = static_cast<std::int64_t*>(p);
    }
    const Shape shape{1, kind.size};
    for (int c = 0; c < clients; ++c) {
        std::int64_t* record = shared_ != nullptr ? shared_ + c * requests : nullptr;
        pids_.push_back(spawn([&, c, record] {
            start_.drop_writer();
            const auto client = static_cast<std::uint64_t>(c) + 1;
            if (kind.clients == Clients::raw) {
                RawClient raw(endpoint, kind.size, client);
                ask(start_, requests, record, [&](std::uint64_t stamp) { raw.round_trip(stamp); });
                return 0;
            }
            KroContext ctx;
            KroEnd req(ctx, KRO_SOCKET_REQUEST);
            req.connect(endpoint);
            Payload payload(shape, client);
            ask(start_, requests, record, [&](std::uint64_t stamp) {
                exchange(
                    req, [] {}, payload, stamp, 1, false);
            });
            return 0;
        }));
    }
    start_.drop_reader();
}

void Fleet::reap_all() {
    for (pid_t pid : pids_) reap(pid, "client");
    pids_.clear();
}

std::vector<std::int64_t> Fleet::latencies() {
    reap_all();
    if (shared_ == nullptr) return {};
    std::vector<std::int64_t> all(shared_, shared_ + timed_);
    std::sort(all.begin(), all.end());
    return all;
}

Fleet::~Fleet() {
    reap_all();
    if (shared_ != nullptr) ::munmap(shared_, static_cast<size_t>(timed_) * sizeof(std::int64_t));
}

}  // namespace bench
