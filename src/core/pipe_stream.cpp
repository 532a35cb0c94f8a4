// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// pipe_stream.cpp - a pipe whose connection is a transport's stream (TLS):
// its handshake, its reads and writes through the stream, and the interest
// in the event loop that what they wait for calls for.
#include <cerrno>

#include "core/pipe.hpp"

namespace kro {

using transport::Want;

bool Pipe::secure() {
    if (dead_) return false;
    Want want = Want::nothing;
    int rc = stream_->handshake(want);
    if (rc < 0) {
        note_fault(stream_->reason());
        fail();
        return false;
    }
    if (rc == 0) {
        if (want != handshake_wants_) {
            handshake_wants_ = want;
            sync_interest();
        }
        return false;
    }
    securing_ = false;
    // The greeting, and whatever was queued behind it, goes out.  An
    // outgoing connection takes requests only once the server's greeting
    // came (count_delivered): in TLS 1.3 a client's handshake ends before
    // the server has checked the client's certificate, and the server
    // greets only those it let in.
    flush();
    sync_interest();
    return !dead_;
}

ssize_t Pipe::write_stream(const iovec* iov, int count) {
    // Until the handshake is done the greeting waits at the head of the
    // queue, so every write is queued behind it.
    if (securing_) {
        errno = EAGAIN;
        return -1;
    }
    Want want = Want::nothing;
    ssize_t n = stream_->write(iov, count, want);
    Want before = write_wants_;
    write_wants_ = n < 0 && errno == EAGAIN ? want : Want::nothing;
    if (write_wants_ == Want::input && before != Want::input) {
        int err = errno;
        sync_interest();
        errno = err;
    }
    return n;
}

ssize_t Pipe::read_stream(void* buf, size_t n) {
    Want want = Want::nothing;
    ssize_t got = stream_->read(buf, n, want);
    Want before = read_wants_;
    read_wants_ = got < 0 && errno == EAGAIN ? want : Want::nothing;
    if (read_wants_ == Want::output && before != Want::output) {
        int err = errno;
        sync_interest();
        errno = err;
    }
    return got;
}

uint32_t Pipe::stream_interest() {
    if (securing_) return handshake_wants_ == Want::output ? EPOLLOUT : EPOLLIN;
    uint32_t events = 0;
    bool reading = owner == nullptr || wants_input();
    if (reading || write_wants_ == Want::input) events |= EPOLLIN;
    if (!broken_ && (!out_.empty() || read_wants_ == Want::output)) events |= EPOLLOUT;
    // Input the stream took from the kernel and that was not read, because
    // reading stopped at a bound (not because the stream waits for more),
    // is signalled by no descriptor: the loop calls the pipe for it.
    if (reading && !posted_ && read_wants_ == Want::nothing && watch_.active() &&
        stream_->pending()) {
        posted_ = true;
        watch_.post();
    }
    return events;
}

}  // namespace kro
