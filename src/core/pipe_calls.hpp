// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// pipe_calls.hpp - the system calls a plain connection makes: a write that
// never raises SIGPIPE nor waits, and a read that waits or not.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>

namespace kro::pipe_calls {

// sendmsg without SIGPIPE; the count written, or -1 with errno.
inline ssize_t write_vec(int fd, iovec* iov, int count) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    ssize_t n;
    do {
        n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

// recv on a descriptor that is itself blocking; `wait` says whether to block.
inline ssize_t receive_some(int fd, void* buf, size_t n, bool wait) {
    ssize_t got;
    do {
        got = ::recv(fd, buf, n, wait ? 0 : MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace kro::pipe_calls
