// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tcp.cpp - tcp:// endpoints over TCP, IPv4 and IPv6.
#include "transport/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kro::tcp {

namespace {

// ---- endpoints -------------------------------------------------------------

enum class Host { any, numeric, name };

// "HOST:PORT" taken apart.
struct Address {
    Host kind = Host::any;
    std::string name;  // for Host::name
    uint16_t port = 0;
    sockaddr_storage addr{};  // for Host::numeric, port included
    socklen_t addr_len = 0;
};

void set_port(Address& a) {
    if (a.addr.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(a.port);
    else reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = htons(a.port);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal port, 0 to 65535, nothing else: no sign, no space.
bool parse_port(const std::string& text, uint16_t& port) {
    if (text.empty()) return false;
    unsigned value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

// A dotted quad, strictly (inet_pton refuses "1.2.3", "010.0.0.1" and the
// like, which getaddrinfo would take for other addresses).
bool parse_ipv4(const std::string& host, Address& a) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.addr);
    std::memset(&a.addr, 0, sizeof a.addr);
    if (::inet_pton(AF_INET, host.c_str(), &sin->sin_addr) != 1) return false;
    sin->sin_family = AF_INET;
    a.addr_len = sizeof(sockaddr_in);
    return true;
}

// An IPv6 address, with an optional "%scope" (an interface name or number).
// getaddrinfo with AI_NUMERICHOST never asks a resolver.
bool parse_ipv6(const std::string& host, Address& a) {
    if (host.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return false;
    bool ok = result != nullptr && result->ai_addrlen <= sizeof a.addr;
    if (ok) {
        std::memset(&a.addr, 0, sizeof a.addr);
        std::memcpy(&a.addr, result->ai_addr, result->ai_addrlen);
        a.addr_len = result->ai_addrlen;
    }
    ::freeaddrinfo(result);
    return ok;
}

// A host name: labels of letters, digits, '-' and '_', not beginning or
// ending with '-', at most 63 bytes each and 253 in all, an optional final
// dot.
bool valid_name(const std::string& host) {
    std::string name = host;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    size_t label = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-')
                return false;
            label = 0;
            continue;
        }
        char c = name[i];
        bool ok =
            is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        if (!ok) return false;
        ++label;
    }
    return true;
}

// Parses what follows "tcp://": 0 or EINVAL.
int parse(const std::string& address, bool for_bind, Address& a) {
    std::string host, port;
    if (!address.empty() && address[0] == '[') {
        size_t close = address.find(']');
        if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return EINVAL;
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
        if (!parse_ipv6(host, a)) return EINVAL;
        a.kind = Host::numeric;
    } else {
        size_t colon = address.rfind(':');
        if (colon == std::string::npos) return EINVAL;
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        // An IPv6 address must be in brackets: "::1:80" says nothing clear.
        if (host.empty() || host.find(':') != std::string::npos) return EINVAL;
        if (host == "*") {
            if (!for_bind) return EINVAL;
            a.kind = Host::any;
        } else if (host.find_first_not_of("0123456789.") == std::string::npos) {
            if (!parse_ipv4(host, a)) return EINVAL;
            a.kind = Host::numeric;
        } else if (valid_name(host)) {
            a.kind = Host::name;
            a.name = host;
        } else {
            return EINVAL;
        }
    }
    if (!parse_port(port, a.port)) return EINVAL;
    if (!for_bind && a.port == 0) return EINVAL;
    if (a.kind == Host::numeric) set_port(a);
    return 0;
}

// "tcp://127.0.0.1:40123", "tcp://[::1]:40124"; "" when it cannot be told.
std::string endpoint_of(const sockaddr* sa, socklen_t len) {
    if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) return "";
    char host[NI_MAXHOST];
    if (::getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
    uint16_t port = sa->sa_family == AF_INET6
                        ? ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port)
                        : ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    // Built by appending: GCC 12's -O3 misreads the operator+ chain as an
    // overlapping copy (-Wrestrict).
    std::string text = "tcp://";
    if (sa->sa_family == AF_INET6) text += '[';
    text += host;
    if (sa->sa_family == AF_INET6) text += ']';
    text += ':';
    text += std::to_string(port);
    return text;
}

// ---- descriptors -------------------------------------------------------------

void set_nodelay(int fd) {
    // Messages go out as they are sent; a failure costs latency only.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int make_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    return 0;
}

// A listening socket on `sa`, in `fd`; 0 or an errno value.  `dual_stack`
// (IPv6 only) lets IPv4 peers in as IPv4-mapped addresses.
int listen_on(const sockaddr* sa, socklen_t len, bool dual_stack, int& fd) {
    fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return errno;
    int one = 1, zero = 0;
    bool ok =
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        (!dual_stack || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0) &&
        ::bind(fd, sa, len) == 0 && ::listen(fd, SOMAXCONN) == 0;
    if (ok) return 0;
    int err = errno;
    ::close(fd);
    fd = -1;
    return err;
}

// Errors that say "this machine has no such address (family)": the next
// candidate may do.
bool not_here(int err) {
    return err == EADDRNOTAVAIL || err == EAFNOSUPPORT || err == EPROTONOSUPPORT ||
           err == ENOPROTOOPT;
}

// Starts a non-blocking connect to `sa`: its descriptor (still non-blocking,
// with `in_progress` set, unless it connected at once, when it is made
// blocking) or -errno.
int connect_to(const sockaddr* sa, socklen_t len, bool& in_progress) {
    in_progress = false;
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return -errno;
    set_nodelay(fd);
    if (::connect(fd, sa, len) == 0) {
        if (int err = make_blocking(fd)) {
            ::close(fd);
            return -err;
        }
        return fd;
    }
    // Interrupted, a non-blocking connect goes on in the background too.
    if (errno == EINPROGRESS || errno == EINTR) {
        in_progress = true;
        return fd;
    }
    int err = errno;
    ::close(fd);
    return -err;
}

// ---- listening -----------------------------------------------------------------

class Listener final : public transport::Listener {
public:
    Listener(int fd, std::string endpoint) : fd_(fd), endpoint_(std::move(endpoint)) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() override { ::close(fd_); }

    int fd() const override { return fd_; }
    int accept() override;
    std::string endpoint() const override { return endpoint_; }

private:
    int fd_;
    std::string endpoint_;
};

int Listener::accept() {
    // A blocking descriptor, as every connection is: the library reads and
    // writes it with MSG_DONTWAIT but for the one read meant to wait.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        set_nodelay(fd);
        return fd;
    }
    switch (errno) {
    // The pending connection failed before it was taken (accept(2) lists
    // these): nothing is wrong with the listener, and others may be pending.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
        return -ECONNABORTED;
    default:
        return -errno;
    }
}

// Binds a name: the first of its addresses this machine can bind.
int listen_on_name(const Address& a, int& fd) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* result = nullptr;
    int gai = ::getaddrinfo(a.name.c_str(), std::to_string(a.port).c_str(), &hints, &result);
    if (gai == EAI_MEMORY) return ENOMEM;
    if (gai != 0) return EADDRNOTAVAIL;
    int err = EADDRNOTAVAIL;
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        err = listen_on(ai->ai_addr, ai->ai_addrlen, false, fd);
        if (!not_here(err)) break;  // bound, or taken (EADDRINUSE), or worse
    }
    ::freeaddrinfo(result);
    return err;
}

// ---- resolving names -------------------------------------------------------------

// What an attempt shares with its resolver thread; the last of the two to
// let go frees it, so either may go first.
struct Resolution {
    Resolution() = default;
    Resolution(const Resolution&) = delete;
    Resolution& operator=(const Resolution&) = delete;
    ~Resolution() {
        if (result != nullptr) ::freeaddrinfo(result);
        if (event_fd >= 0) ::close(event_fd);
    }

    // Set before the thread starts, then only read.
    std::string host, service;
    int event_fd = -1;  // readable once done
    // Written by the thread, under the lock.
    std::mutex mutex;
    bool done = false;
    int gai_error = 0;
    int sys_error = 0;
    addrinfo* result = nullptr;
};

void resolve(const std::shared_ptr<Resolution>& r) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* result = nullptr;
    int gai = ::getaddrinfo(r->host.c_str(), r->service.c_str(), &hints, &result);
    int sys = errno;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->done = true;
        r->gai_error = gai;
        r->sys_error = sys;
        r->result = gai == 0 ? result : nullptr;
    }
    // Nobody may be watching any more: the attempt may be gone.
    (void)::eventfd_write(r->event_fd, 1);
}

// Starts the resolver thread, with every signal blocked (they are the
// application's, for its own threads); false when no thread could be made.
bool start_resolver(const std::shared_ptr<Resolution>& r) {
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        std::thread([r] { resolve(r); }).detach();
    } catch (const std::system_error&) {
        started = false;
    } catch (const std::bad_alloc&) {
        started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

// The resolver's failure as an errno value, and in its own words (none for
// a system error, which its errno tells).
int resolver_error(int gai, int sys, std::string& why) {
    if (gai != EAI_SYSTEM) why = ::gai_strerror(gai);
    if (gai == EAI_MEMORY) return ENOMEM;
    if (gai == EAI_SYSTEM && sys != 0) return sys;
    return EHOSTUNREACH;
}

// A lookup of a name on its resolver thread; the answer is taken once its
// descriptor is readable.
class NameLookup final : public transport::Lookup {
public:
    explicit NameLookup(std::shared_ptr<Resolution> r) : r_(std::move(r)) {}
    int wait_fd() const override { return r_->event_fd; }
    int finish(std::vector<std::string>& addresses, std::string& why) override;

private:
    std::shared_ptr<Resolution> r_;
};

int NameLookup::finish(std::vector<std::string>& addresses, std::string& why) {
    addrinfo* result = nullptr;
    int gai = 0, sys = 0;
    {
        std::lock_guard<std::mutex> lock(r_->mutex);
        if (!r_->done) return EAGAIN;  // not reached: called once readable
        std::swap(result, r_->result);
        gai = r_->gai_error;
        sys = r_->sys_error;
    }
    addresses.clear();
    if (gai != 0) return resolver_error(gai, sys, why);
    int err = 0;
    try {
        for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
            // "tcp://" and all: the address without its scheme.
            std::string text = endpoint_of(ai->ai_addr, ai->ai_addrlen);
            if (text.empty()) continue;
            text.erase(0, std::strlen("tcp://"));
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
                addresses.push_back(std::move(text));
        }
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    ::freeaddrinfo(result);
    return err;
}

// ---- the transport -----------------------------------------------------------------

class TcpTransport final : public transport::Transport {
public:
    const char* scheme() const override { return "tcp"; }

    int check(const std::string& address, bool for_bind) const override {
        Address a;
        return parse(address, for_bind, a);
    }

    int listen(const std::string& address,
               std::unique_ptr<transport::Listener>& out) const override {
        Address a;
        if (int err = parse(address, true, a)) return err;
        int fd = -1;
        int err;
        if (a.kind == Host::any) {
            sockaddr_in6 any6{};
            any6.sin6_family = AF_INET6;
            any6.sin6_addr = in6addr_any;
            any6.sin6_port = htons(a.port);
            err = listen_on(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true, fd);
            if (not_here(err) || err == EINVAL) {
                // No IPv6 here (or no dual stack): IPv4 alone.
                sockaddr_in any4{};
                any4.sin_family = AF_INET;
                any4.sin_addr.s_addr = htonl(INADDR_ANY);
                any4.sin_port = htons(a.port);
                err = listen_on(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false, fd);
            }
        } else if (a.kind == Host::numeric) {
            err = listen_on(reinterpret_cast<sockaddr*>(&a.addr), a.addr_len, false, fd);
        } else {
            err = listen_on_name(a, fd);
        }
        if (err != 0) return err;
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
            err = errno;
            ::close(fd);
            return err;
        }
        try {
            out = std::make_unique<Listener>(fd,
                                             endpoint_of(reinterpret_cast<sockaddr*>(&bound), len));
        } catch (const std::bad_alloc&) {
            ::close(fd);
            return ENOMEM;
        }
        return 0;
    }

    // Numeric addresses only: names are looked up first (start_lookup).
    int connect(const std::string& address, bool& in_progress) const override {
        in_progress = false;
        Address a;
        if (int err = parse(address, false, a)) return -err;
        if (a.kind != Host::numeric) return -EHOSTUNREACH;
        return connect_to(reinterpret_cast<sockaddr*>(&a.addr), a.addr_len, in_progress);
    }

    // Nobody listens there (yet), or the way there is down for now.
    bool transient(int err) const override {
        switch (err) {
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
        case EADDRNOTAVAIL:  // no local port free for now
        case EAGAIN:
            return true;
        default:
            return false;
        }
    }

    // The peer's address and port, as the kernel has them.
    void identify(int fd, const std::string&, transport::PeerIdentity& out) const override {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
        // An IPv4 peer of a socket that takes both is told as IPv4.
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&peer);
        if (peer.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = sin6->sin6_port;
            std::memcpy(&sin.sin_addr, &sin6->sin6_addr.s6_addr[12], sizeof sin.sin_addr);
            out.address = endpoint_of(reinterpret_cast<sockaddr*>(&sin), sizeof sin);
            return;
        }
        out.address = endpoint_of(reinterpret_cast<sockaddr*>(&peer), len);
    }

    bool names_host(const std::string& address) const override {
        Address a;
        return parse(address, false, a) == 0 && a.kind == Host::name;
    }

    int start_lookup(const std::string& address,
                     std::unique_ptr<transport::Lookup>& out) const override {
        Address a;
        if (int err = parse(address, false, a)) return err;
        if (a.kind != Host::name) return EINVAL;
        try {
            auto r = std::make_shared<Resolution>();
            r->host = a.name;
            r->service = std::to_string(a.port);
            r->event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (r->event_fd < 0) return errno;
            // No thread for now: the caller tries again later.
            if (!start_resolver(r)) return EAGAIN;
            out = std::make_unique<NameLookup>(std::move(r));
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        return 0;
    }
};

}  // namespace

const transport::Transport& transport() {
    static const TcpTransport tcp;
    return tcp;
}

}  // namespace kro::tcp
