// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// kro_end.cpp - see kro_end.hpp.
#include "kro_end.hpp"

#include <cerrno>
#include <cstring>

#include "harness.hpp"

namespace bench {
namespace {

// Ties a library context and socket to object lifetimes and moves messages of several frames
// through them, either with plain buffers or with message objects. A sender marks every frame but
// the last with KRO_SEND_MORE, and a receiver goes on until more() reports that none follows. The
// echo calls receive a whole message before they send the first frame back: receive_all() fills
// echo_ for echo_once() and echo_forward(), while echo_plain() lists its frames in plain_. A
// failed send or receive ends the process through die().
constexpr int kTimeoutMs = 20000;
constexpr size_t kMaxFrames = 32;

const char* error_text() {
    int code = kro_errno();
    if (code == KRO_ETERM) return "context terminated";
    if (code == KRO_EFSM) return "call out of turn";
    return std::strerror(code);
}

}  // namespace

KroContext::KroContext(int io_threads) : ctx_(kro_ctx_new()) {
    if (ctx_ == nullptr) die("kro_ctx_new: %s", error_text());
    if (io_threads != 0 && kro_ctx_set(ctx_, KRO_CONTEXT_IO_THREADS, io_threads) != 0)
        die("kro_ctx_set: %s", error_text());
}

KroContext::~KroContext() {
    if (kro_ctx_term(ctx_) != 0) die("kro_ctx_term: %s", error_text());
}

KroEnd::KroEnd(const KroContext& ctx, int type) : socket_(kro_socket(ctx.get(), type)) {
    if (socket_ == nullptr) die("kro_socket: %s", error_text());
    int timeout = kTimeoutMs;
    if (kro_setsockopt(socket_, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout) != 0 ||
        kro_setsockopt(socket_, KRO_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout) != 0)
        die("kro_setsockopt (time-outs): %s", error_text());
    // receive_all() refuses to go beyond this count, so echo_ never reallocates and its live
    // message objects are not moved in memory.
    echo_.reserve(kMaxFrames);
    plain_.reserve(kMaxFrames);
    // Gives the destructor an initialised message to close even if recv_view() was never called.
    kro_msg_init(&view_);
}

KroEnd::~KroEnd() {
    kro_msg_close(&view_);
    if (kro_close(socket_) != 0) die("kro_close: %s", error_text());
}

void KroEnd::bind(const std::string& endpoint) {
    if (kro_bind(socket_, endpoint.c_str()) != 0)
        die("kro_bind %s: %s", endpoint.c_str(), error_text());
}

void KroEnd::set_text(int option, const std::string& value) {
    if (kro_setsockopt(socket_, option, value.data(), value.size()) != 0)
        die("kro_setsockopt %d: %s", option, error_text());
}

void KroEnd::set_int(int option, int value) {
    if (kro_setsockopt(socket_, option, &value, sizeof value) != 0)
        die("kro_setsockopt %d: %s", option, error_text());
}

std::string KroEnd::last_endpoint() const {
    char buf[512];
    size_t len = sizeof buf;
    if (kro_getsockopt(socket_, KRO_OPTION_LAST_ENDPOINT, buf, &len) != 0)
        die("kro_getsockopt LAST_ENDPOINT: %s", error_text());
    return buf;
}

void KroEnd::connect(const std::string& endpoint) {
    if (kro_connect(socket_, endpoint.c_str()) != 0)
        die("kro_connect %s: %s", endpoint.c_str(), error_text());
}

void KroEnd::send(const Frame* frames, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Of three frames the first two carry the flag and the third has 0, which ends the
        // message. A count of 0 sends nothing.
        int flags = i + 1 < count ? KRO_SEND_MORE : 0;
        int n = kro_send(socket_, frames[i].data, frames[i].size, flags);
        if (n < 0) die("kro_send: %s", error_text());
        if (static_cast<size_t>(n) != frames[i].size)
            die("kro_send returned %d for a frame of %zu bytes", n, frames[i].size);
    }
}

bool KroEnd::more() {
    int value = 0;
    size_t length = sizeof value;
    if (kro_getsockopt(socket_, KRO_OPTION_RECEIVE_MORE, &value, &length) != 0)
        die("kro_getsockopt (receive more): %s", error_text());
    return value != 0;
}

size_t KroEnd::recv(void* buffer, size_t capacity, bool* more_follows) {
    int n = kro_recv(socket_, buffer, capacity, 0);
    if (n < 0) die("kro_recv: %s", error_text());
    // A count above `capacity` means the frame did not fit; returning it would let the caller read
    // past the end of its buffer.
    if (static_cast<size_t>(n) > capacity)
        die("kro_recv: frame of %d bytes, room for %zu", n, capacity);
    *more_follows = more();
    return static_cast<size_t>(n);
}

void KroEnd::send_filled(const Frame* frames, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        kro_msg_t msg;
        if (kro_msg_init_size(&msg, frames[i].size) != 0)
            die("kro_msg_init_size: %s", error_text());
        std::memcpy(kro_msg_data(&msg), frames[i].data, frames[i].size);
        int n = kro_msg_send(&msg, socket_, i + 1 < count ? KRO_SEND_MORE : 0);
        if (n < 0 || static_cast<size_t>(n) != frames[i].size)
            die("kro_msg_send: %s", error_text());
        kro_msg_close(&msg);
    }
}

// `capacity` is only a limit on the accepted size here. The returned Frame points into view_, so
// it must not be used after the next call or after this object is gone.
Frame KroEnd::recv_view(void*, size_t capacity, bool* more_follows) {
    int n = kro_msg_recv(&view_, socket_, 0);
    if (n < 0) die("kro_msg_recv: %s", error_text());
    if (static_cast<size_t>(n) > capacity)
        die("kro_msg_recv: frame of %d bytes, expected at most %zu", n, capacity);
    *more_follows = more();
    return Frame{kro_msg_data(&view_), kro_msg_size(&view_)};
}

void KroEnd::receive_all() {
    echo_.clear();
    // Starts as true because more() can be asked only after a frame has been received; a message
    // thus has at least one.
    bool more_follows = true;
    while (more_follows) {
        // Tested before the receive: a message of exactly 32 frames passes, and a 33rd ends the
        // run unread.
        if (echo_.size() == kMaxFrames) die("kro echo: more than %zu frames", kMaxFrames);
        echo_.emplace_back();
        // Received straight into its place in the vector, so that no kro_msg_t is copied.
        kro_msg_t& msg = echo_.back();
        kro_msg_init(&msg);
        if (kro_msg_recv(&msg, socket_, 0) < 0) die("kro_msg_recv: %s", error_text());
        more_follows = more();
    }
}

size_t KroEnd::echo_forward() {
    receive_all();
    size_t total = 0;
    for (size_t i = 0; i < echo_.size(); ++i) {
        // Read before the send, so that the check and the total do not depend on what the message
        // object holds afterwards.
        size_t size = kro_msg_size(&echo_[i]);
        int n = kro_msg_send(&echo_[i], socket_, i + 1 < echo_.size() ? KRO_SEND_MORE : 0);
        if (n < 0 || static_cast<size_t>(n) != size) die("kro_msg_send (echo): %s", error_text());
        kro_msg_close(&echo_[i]);
        total += size;
    }
    echo_.clear();
    return total;
}

size_t KroEnd::echo_plain(std::vector<std::vector<unsigned char>>& buffers) {
    plain_.clear();
    bool more_follows = true;
    while (more_follows) {
        if (plain_.size() == buffers.size()) die("kro echo: more than %zu frames", buffers.size());
        std::vector<unsigned char>& buffer = buffers[plain_.size()];
        // plain_.size() is also the index of the next buffer. The buffer keeps its full size; only
        // the Frame records how many bytes arrived, and the send goes by that.
        plain_.push_back({buffer.data(), recv(buffer.data(), buffer.size(), &more_follows)});
    }
    send(plain_.data(), plain_.size());
    size_t total = 0;
    for (const Frame& f : plain_) total += f.size;
    return total;
}

size_t KroEnd::echo_once() {
    receive_all();
    size_t total = 0;
    for (size_t i = 0; i < echo_.size(); ++i) {
        int flags = i + 1 < echo_.size() ? KRO_SEND_MORE : 0;
        size_t size = kro_msg_size(&echo_[i]);
        // Sends from the message's bytes with a plain call, where echo_forward() hands over the
        // message object itself; the object is therefore closed only after the call returns.
        int n = kro_send(socket_, kro_msg_data(&echo_[i]), size, flags);
        if (n < 0 || static_cast<size_t>(n) != size) die("kro_send (echo): %s", error_text());
        kro_msg_close(&echo_[i]);
        total += size;
    }
    echo_.clear();
    return total;
}

}  // namespace bench
