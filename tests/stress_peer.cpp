// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// stress_peer - the processes of the hostile-peer, fault and load tests,
// started with exec so that they share nothing with the test:
//
//   stress_peer server ENDPOINT READY_FD HELD_FD MAX_MESSAGE FD_LIMIT THREADS
//     binds a reply socket to ENDPOINT (with KRO_OPTION_MAX_MESSAGE_SIZE
//     set to MAX_MESSAGE unless it is INT_MIN, and the descriptor limit
//     lowered to FD_LIMIT unless it is 0), writes 0 or bind's error code as
//     an int to READY_FD, then (bound) the endpoint as bound, and serves as
//     stress::serve describes, on THREADS threads (0: on the socket).
//   stress_peer client ENDPOINT ID REQUESTS TIMEOUT_MS
//     sends REQUESTS requests (stress::load_request(ID, n)) and checks that
//     each reply is its request echoed; exits 0, or non-zero after saying
//     on standard error what went wrong.
//   stress_peer half ENDPOINT SIGNAL_FD FLUSH
//     sends a request of three frames whose last is 32 MiB, so that most of
//     it is still queued in this process when the send returns; writes a
//     byte to SIGNAL_FD; then, with FLUSH 0, stops dead, or with FLUSH 1
//     waits for the reply (handing the queued bytes to the kernel as the
//     server takes them).  Either way it waits to be killed.
#include <kro.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stress_support.hpp"

namespace {

int run_server(const char* endpoint, int ready_fd, int held_fd, int max_message, long fd_limit,
               int threads) {
    if (fd_limit > 0) {
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        r.rlim_cur = static_cast<rlim_t>(fd_limit);
        if (::setrlimit(RLIMIT_NOFILE, &r) != 0) return 2;
    }
    void* ctx = kro_ctx_new();
    void* rep = ctx ? kro_socket(ctx, KRO_SOCKET_REPLY) : nullptr;
    if (rep == nullptr) return 2;
    if (max_message != INT_MIN &&
        kro_setsockopt(rep, KRO_OPTION_MAX_MESSAGE_SIZE, &max_message, sizeof max_message) != 0)
        return 2;
    int code = kro_bind(rep, endpoint) == 0 ? 0 : kro_errno();
    if (::write(ready_fd, &code, sizeof code) != sizeof code) return 2;
    if (code != 0) return 2;
    char bound[256];
    size_t size = sizeof bound;
    if (kro_getsockopt(rep, KRO_OPTION_LAST_ENDPOINT, bound, &size) != 0) return 2;
    if (::write(ready_fd, bound, size - 1) != static_cast<ssize_t>(size - 1)) return 2;
    // The test goes on once the pipe closes: when every thread is set.
    int rc = stress::serve(rep, held_fd, threads, [ready_fd] { ::close(ready_fd); });
    kro_close(rep);  // ENOTSOCK when a thread's stop closed it already
    kro_ctx_term(ctx);
    return rc;
}

int run_client(const char* endpoint, int id, int requests, int timeout_ms) {
    stress::Client client(endpoint, timeout_ms);
    for (int seq = 0; seq < requests; ++seq) {
        stress::Frames request = stress::load_request(id, seq), reply;
        if (int err = client.ask(request, reply)) {
            std::fprintf(stderr, "client %d request %d: %s\n", id, seq, std::strerror(err));
            return 4;
        }
        if (reply != request) {
            std::fprintf(stderr,
                         "client %d request %d: the reply (%zu frames, first \"%.40s\") "
                         "is not the request echoed\n",
                         id, seq, reply.size(), reply.empty() ? "" : reply[0].c_str());
            return 3;
        }
    }
    return 0;
}

int run_half(const char* endpoint, int signal_fd, bool flush) {
    void* ctx = kro_ctx_new();
    void* req = ctx ? kro_socket(ctx, KRO_SOCKET_REQUEST) : nullptr;
    if (req == nullptr || kro_connect(req, endpoint) != 0) return 2;
    std::string big(32 << 20, 'b');
    stress::Frames request = {"part one", "part two", big};
    if (stress::send_frames(req, request) != 0) return 3;
    if (::write(signal_fd, "s", 1) != 1) return 4;
    if (flush) {
        stress::Frames reply;
        stress::recv_frames(req, reply);
    }
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "server" && argc == 8)
        return run_server(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                          std::atol(argv[6]), std::atoi(argv[7]));
    if (mode == "client" && argc == 6)
        return run_client(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    if (mode == "half" && argc == 5)
        return run_half(argv[2], std::atoi(argv[3]), std::atoi(argv[4]) != 0);
    std::fprintf(stderr,
                 "usage: stress_peer server ENDPOINT READY_FD HELD_FD MAX FD_LIMIT THREADS\n"
                 "       stress_peer client ENDPOINT ID REQUESTS TIMEOUT_MS\n"
                 "       stress_peer half ENDPOINT SIGNAL_FD FLUSH\n");
    return 64;
}
