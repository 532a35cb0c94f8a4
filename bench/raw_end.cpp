// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// raw_end.cpp - see raw_end.hpp.
#include "raw_end.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "harness.hpp"

#ifdef KRO_BENCH_TLS
#include <openssl/ssl.h>
#endif

namespace bench {
namespace {

// Carries messages over a raw stream socket as frames, each behind a 4-byte little-endian word
// holding its size and, in the top bit, whether another frame follows. RawEnd is one end: it
// writes a message with gathered sends and reads through a buffer, where begin_frame must take a
// header before read_payload takes its bytes. With an SSL object set, both directions go through
// OpenSSL instead. RawLink holds both ends of a connection in one thread and alternates between
// writing one and reading the other. Failures end the run through die.
constexpr size_t kReadBuffer = 64 * 1024;
constexpr std::uint32_t kMoreBit = 0x80000000u;
constexpr size_t kMaxFrames = 32;

using Headers = unsigned char[kMaxFrames][4];

// Points `iov` at the message of `count` frames, each after its 4-byte
// header (written into `headers`); returns the vectors' count.
size_t encode(const Frame* frames, size_t count, Headers& headers, iovec* iov) {
    // Frames of 16 and 5 bytes give the words 0x80000010 and 5, and four vectors. The vectors
    // point into `headers` and the caller's frames, so both must outlive the send.
    if (count == 0 || count > kMaxFrames) die("raw send: %zu frames", count);
    for (size_t i = 0; i < count; ++i) {
        std::uint32_t word = static_cast<std::uint32_t>(frames[i].size);
        if (i + 1 < count) word |= kMoreBit;
        for (int b = 0; b < 4; ++b) headers[i][b] = static_cast<unsigned char>(word >> (8 * b));
        iov[2 * i] = {headers[i], 4};
        iov[2 * i + 1] = {const_cast<void*>(frames[i].data), frames[i].size};
    }
    return 2 * count;
}

// Steps `msg` over the `n` bytes written of it.
void step_over(msghdr& msg, size_t n) {
    // With vectors of 4 and 16 bytes and n = 10, the header is dropped and the payload is left at
    // offset 6 with 10 bytes to go. Equality counts as done, which also drops the empty vector of
    // a zero-length frame; otherwise the loop in RawEnd::send would not end after one.
    while (msg.msg_iovlen > 0 && n >= msg.msg_iov->iov_len) {
        n -= msg.msg_iov->iov_len;
        ++msg.msg_iov;
        --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
        msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + n;
        msg.msg_iov->iov_len -= n;
    }
}

}  // namespace

// Takes over `fd`, which the destructor closes. A blocking end leaves the descriptor's mode as it
// came.
RawEnd::RawEnd(int fd, RawWait wait) : fd_(fd), wait_(wait), in_(kReadBuffer) {
    if (wait_ != RawWait::block && fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0)
        die("fcntl O_NONBLOCK: %s", std::strerror(errno));
}

void RawEnd::wait_for(short events) {
    pollfd p{fd_, events, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) die("poll: %s", std::strerror(errno));
    }
}

// Returns at least one byte or does not return: end of stream dies too. On a non-blocking end that
// does not poll first, EAGAIN simply tries again, so the wait is a busy loop.
size_t RawEnd::read_some(void* buffer, size_t size) {
    if (ssl_ != nullptr) return tls_read(buffer, size);
    for (;;) {
        if (wait_ == RawWait::poll_first) wait_for(POLLIN);
        ssize_t n = read(fd_, buffer, size);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) die("raw read: peer closed the connection");
        if (errno != EINTR && errno != EAGAIN) die("raw read: %s", std::strerror(errno));
    }
}

RawEnd::~RawEnd() {
#ifdef KRO_BENCH_TLS
    if (ssl_ != nullptr) SSL_free(ssl_);
#endif
    close(fd_);
}

#ifdef KRO_BENCH_TLS
void RawEnd::use_tls(ssl_st* ssl) { ssl_ = ssl; }

size_t RawEnd::tls_read(void* buffer, size_t size) {
    size_t n = 0;
    // Only a return of 1 counts; a read that would block ends the run, so TLS needs a blocking
    // descriptor.
    if (SSL_read_ex(ssl_, buffer, size, &n) != 1)
        die("raw TLS read: error %d", SSL_get_error(ssl_, 0));
    return n;
}

// Copies headers and payloads into one buffer so that a single SSL_write_ex carries the message;
// writing vector by vector would make a TLS record of each header.
void RawEnd::tls_send(const Frame* frames, size_t count) {
    Headers headers;
    iovec iov[2 * kMaxFrames];
    size_t vectors = encode(frames, count, headers, iov);
    out_.clear();
    for (size_t i = 0; i < vectors; ++i) {
        const auto* p = static_cast<const unsigned char*>(iov[i].iov_base);
        out_.insert(out_.end(), p, p + iov[i].iov_len);
    }
    size_t written = 0;
    if (SSL_write_ex(ssl_, out_.data(), out_.size(), &written) != 1 || written != out_.size())
        die("raw TLS write failed");
}
#else
void RawEnd::use_tls(ssl_st*) { die("built without OpenSSL"); }
size_t RawEnd::tls_read(void*, size_t) { return 0; }
void RawEnd::tls_send(const Frame*, size_t) {}
#endif

void RawEnd::send(const Frame* frames, size_t count) {
    if (ssl_ != nullptr) {
        tls_send(frames, count);
        return;
    }
    Headers headers;
    iovec iov[2 * kMaxFrames];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = encode(frames, count, headers, iov);
    while (msg.msg_iovlen > 0) {
        ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Non-blocking only: an end that polls sleeps until there is room, the other kind
            // sends again at once.
            if (errno == EAGAIN && wait_ != RawWait::block) {
                if (wait_ == RawWait::poll_first) wait_for(POLLOUT);
                continue;
            }
            die("raw sendmsg: %s", std::strerror(errno));
        }
        // A blocking stream socket takes everything unless interrupted; step
        // over whatever was written in case it did not.
        step_over(msg, static_cast<size_t>(n));
    }
}

// Moves unread bytes to the front, then reads once into the rest. Callers must leave room: a full
// buffer would ask for 0 bytes, and the 0 that read returns would be taken for a closed
// connection. They call it with under 4 bytes left, or none.
void RawEnd::fill() {
    if (in_pos_ == in_end_) {
        in_pos_ = in_end_ = 0;
    } else if (in_pos_ > 0) {
        std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
        in_end_ -= in_pos_;
        in_pos_ = 0;
    }
    in_end_ += read_some(in_.data() + in_end_, in_.size() - in_end_);
}

size_t RawEnd::begin_frame(bool* more) {
    while (in_end_ - in_pos_ < 4) fill();
    const unsigned char* h = in_.data() + in_pos_;
    std::uint32_t word = std::uint32_t{h[0]} | std::uint32_t{h[1]} << 8 |
                         std::uint32_t{h[2]} << 16 | std::uint32_t{h[3]} << 24;
    in_pos_ += 4;
    *more = (word & kMoreBit) != 0;
    return word & ~kMoreBit;
}

void RawEnd::read_payload(void* buffer, size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    size_t buffered = std::min(size, in_end_ - in_pos_);
    std::memcpy(out, in_.data() + in_pos_, buffered);
    in_pos_ += buffered;
    size_t done = buffered;
    // Whatever is still missing is read straight into the caller's buffer
    // when it is large; small remainders go through the read buffer so that
    // the frames behind them come in the same read.
    while (done < size) {
        size_t missing = size - done;
        // Direct reads ask for no more than this frame's bytes. With a 100,000-byte frame and
        // 65,532 bytes buffered, 34,468 are missing, at least 32,768, so they are read directly;
        // if 10,000 come, the other 24,468 go through the buffer.
        if (missing >= in_.size() / 2) {
            done += read_some(out + done, missing);
        } else {
            fill();
            size_t take = std::min(missing, in_end_ - in_pos_);
            std::memcpy(out + done, in_.data() + in_pos_, take);
            in_pos_ += take;
            done += take;
        }
    }
}

size_t RawEnd::recv(void* buffer, size_t capacity, bool* more) {
    size_t size = begin_frame(more);
    if (size > capacity) die("raw recv: frame of %zu bytes, room for %zu", size, capacity);
    read_payload(buffer, size);
    return size;
}

// Takes in the whole message before answering. echo_ only grows, so later rounds reuse its
// buffers, and echo_frames_ is cut to the current count.
void RawEnd::echo_once() {
    size_t count = 0;
    bool more = true;
    while (more) {
        if (count == kMaxFrames) die("raw echo: more than %zu frames", kMaxFrames);
        size_t size = begin_frame(&more);
        if (echo_.size() <= count) echo_.emplace_back();
        echo_[count].resize(size);
        read_payload(echo_[count].data(), size);
        ++count;
    }
    echo_frames_.resize(count);
    for (size_t i = 0; i < count; ++i) echo_frames_[i] = {echo_[i].data(), echo_[i].size()};
    send(echo_frames_.data(), count);
}

void RawEnd::send_filled(const Frame* frames, size_t count) {
    if (filled_.size() < count) filled_.resize(count);
    filled_frames_.resize(count);
    for (size_t i = 0; i < count; ++i) {
        filled_[i].resize(frames[i].size);
        std::memcpy(filled_[i].data(), frames[i].data, frames[i].size);
        filled_frames_[i] = {filled_[i].data(), frames[i].size};
    }
    send(filled_frames_.data(), count);
}

Frame RawEnd::recv_view(void* buffer, size_t capacity, bool* more) {
    return Frame{buffer, recv(buffer, capacity, more)};
}

// Owns both descriptors. One thread works both, so neither may block: a blocked write would keep
// it from the read that makes room.
RawLink::RawLink(int client, int server) : client_(client), server_(server) {
    for (int fd : {client_, server_}) {
        if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
            die("fcntl O_NONBLOCK: %s", std::strerror(errno));
    }
}

RawLink::~RawLink() {
    close(client_);
    close(server_);
}

void RawLink::to_server(const Frame* frames, size_t count,
                        std::vector<std::vector<unsigned char>>& into) {
    move(client_, server_, frames, count, into);
}

void RawLink::to_client(const Frame* frames, size_t count,
                        std::vector<std::vector<unsigned char>>& into) {
    move(server_, client_, frames, count, into);
}

// Sends and receives by turns, because a message larger than the socket buffers could not be sent
// whole before anything was read. `into` grows to `count` entries and never shrinks; entries past
// `count` keep old contents.
void RawLink::move(int from, int to, const Frame* frames, size_t count,
                   std::vector<std::vector<unsigned char>>& into) {
    if (into.size() < count) into.resize(count);
    Headers headers;
    iovec iov[2 * kMaxFrames];
    msghdr out{};
    out.msg_iov = iov;
    out.msg_iovlen = encode(frames, count, headers, iov);
    // The reader: the header of frame `frame` (`have` bytes of it so far),
    // then its payload (`got` bytes of it).
    size_t frame = 0;
    unsigned char header[4];
    size_t have = 0;
    size_t got = 0;
    bool more = true;
    // `have` is tested before the size, as into[frame] keeps its size from an earlier message
    // until the header is complete.
    while (more || have < 4 || got < into[frame].size()) {
        if (out.msg_iovlen > 0) {
            ssize_t n = sendmsg(from, &out, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                die("raw link sendmsg: %s", std::strerror(errno));
            step_over(out, n > 0 ? static_cast<size_t>(n) : 0);
        }
        // Read what has come, until the kernel has no more.
        for (;;) {
            ssize_t n;
            if (have < 4) {
                n = recv(to, header + have, 4 - have, MSG_DONTWAIT);
                if (n > 0 && (have += static_cast<size_t>(n)) == 4) {
                    std::uint32_t word = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                                         std::uint32_t{header[2]} << 16 |
                                         std::uint32_t{header[3]} << 24;
                    more = (word & kMoreBit) != 0;
                    into[frame].resize(word & ~kMoreBit);
                    got = 0;
                }
            } else if (got < into[frame].size()) {
                // Reached only while bytes are missing: recv asked for 0 bytes returns 0, which
                // below means a closed peer, so an empty frame must pass this branch by.
                n = recv(to, into[frame].data() + got, into[frame].size() - got, MSG_DONTWAIT);
                if (n > 0) got += static_cast<size_t>(n);
            } else if (more) {
                // Checked before into[frame] is used again, which keeps the index below `count`.
                if (++frame == count) die("raw link: more frames than sent");
                have = 0;
                continue;
            } else {
                break;  // the whole message is across
            }
            if (n == 0) die("raw link: peer closed the connection");
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) break;
                die("raw link recv: %s", std::strerror(errno));
            }
        }
    }
    if (frame + 1 != count) die("raw link: %zu frames of %zu came", frame + 1, count);
}

}  // namespace bench
