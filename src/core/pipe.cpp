// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// pipe.cpp - one connection: its registration in the event loop, its
// liveness (handshake time-out, heartbeats) and its failures; its output is
// in pipe_output.cpp, its input in pipe_input.cpp.
#include "core/pipe.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/context.hpp"
#include "core/pipe_calls.hpp"
#include "event/wakeup.hpp"
#include "kro.h"
#include "message/recycle.hpp"

namespace kro {

Pipe::Pipe(Context& context, int fd, int own_type, uint64_t max_message, size_t receive_hwm,
           std::unique_ptr<transport::Stream> stream, std::shared_ptr<transport::Link> link)
    : linger_timer([this] { context_.linger_over(shared_from_this()); }),
      context_(context),
      fd_(fd),
      receive_hwm_(receive_hwm),
      handshake_timer_([this] {
          std::shared_ptr<Pipe> self = shared_from_this();
          note_fault(securing_ ? "TLS handshake not done within the handshake time-out"
                               : "no greeting within the handshake time-out");
          kill();
          context_.pipe_changed(self);
      }),
      heartbeat_timer_([this] { heartbeat_due(); }),
      decoder_(max_message),
      link_(std::move(link)),
      stream_(std::move(stream)),
      securing_(stream_ != nullptr) {
    set_max_message(max_message);
    if (link_) {
        // The other end learns this one's type as it would from a greeting.
        end_ = link_->end_of(fd);
        link_->attach(end_, own_type);
        return;
    }
    uint8_t greeting[wire::greeting_size];
    wire::encode_greeting(greeting, own_type);
    if (!out_.copy(greeting, sizeof greeting)) dead_ = true;
    // A peer in this same process is read by this process's own calls, and
    // perhaps by this very thread: see queue_copy.
    ucred peer{};
    socklen_t length = sizeof peer;
    peer_in_process_ =
        ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == ::getpid();
}

Pipe::~Pipe() {
    if (unwatched_) context_.rewatched(this);
    watch_.stop();
    if (link_) {
        link_->close(end_);  // the descriptor is the link's
        return;
    }
    stream_.reset();  // it may say goodbye on the connection first
    ::close(fd_);
}

ssize_t Pipe::write_out(iovec* iov, int count) {
    if (stream_ == nullptr) [[likely]] {
        ssize_t n = pipe_calls::write_vec(fd_, iov, count);
        if (n > 0) counts.bytes_sent.add(static_cast<uint64_t>(n));
        return n;
    }
    return write_stream(iov, count);  // its bytes are the stream's to count
}

ssize_t Pipe::read_some(void* buf, size_t n) {
    if (stream_ == nullptr) [[likely]]
        return pipe_calls::receive_some(fd_, buf, n, false);
    return read_stream(buf, n);
}

void Pipe::settle_counts() {
    if (stream_ == nullptr) return;
    uint64_t read = stream_->bytes_read();
    uint64_t written = stream_->bytes_written();
    counts.bytes_received.add(read - stream_bytes_read_);
    counts.bytes_sent.add(written - stream_bytes_written_);
    stream_bytes_read_ = read;
    stream_bytes_written_ = written;
}

void Pipe::kill() {
    dead_ = true;
    watch_.stop();
    handshake_timer_.cancel();
    heartbeat_timer_.cancel();
    if (unwatched_) {
        unwatched_ = false;
        context_.rewatched(this);
    }
    if (link_) link_->close(end_);
}

void Pipe::unwatch_if_idle() {
    // A stream may hold input that only the loop's round finds (see post).
    if (unwatched_ || dead_ || !out_.empty() || !watch_.active() || !context_.may_unwatch() ||
        stream_)
        return;
    // A link's end stays in the epoll set, which costs nothing while its
    // descriptor is not written: it is disarmed instead.
    if (link_) {
        link_->arm(end_, false);
    } else {
        watch_.stop();
    }
    unwatched_ = true;
    context_.unwatched(this);
}

void Pipe::rewatch() {
    unwatched_ = false;
    reads_outside_ = 0;
    if (link_) {
        link_->arm(end_, true);
        return;
    }
    start_watch();
}

bool Pipe::start_watch() {
    if (dead_) return false;
    if (watch_.start(context_.loop(), fd_, *this, EPOLLIN) != 0) {
        kill();
        return false;
    }
    sync_interest();
    return !dead_;
}

// ---- liveness --------------------------------------------------------------

void Pipe::start_liveness(const Liveness& liveness) {
    if (link_) return;  // the other end is in this process: it cannot vanish unseen
    if (liveness.handshake_timeout > 0 && !decoder_.greeted())
        handshake_timer_.start_after_ms(context_.loop().timers(), liveness.handshake_timeout);
    set_heartbeats(liveness.heartbeat_interval, liveness.heartbeat_timeout);
}

void Pipe::set_heartbeats(int interval_ms, int timeout_ms) {
    if (link_) return;
    heartbeat_interval_ = interval_ms;
    // A time-out no longer than the interval would drop a peer before it
    // could answer a ping: it counts as twice the interval.
    heartbeat_timeout_ = timeout_ms == 0             ? 3 * interval_ms
                         : timeout_ms <= interval_ms ? 2 * interval_ms
                                                     : timeout_ms;
    ping_outstanding_ = false;
    if (dead_ || interval_ms <= 0) {
        heartbeat_timer_.cancel();
        return;
    }
    last_received_ = Clock::now();
    heartbeat_timer_.start_after_ms(context_.loop().timers(), interval_ms);
}

void Pipe::heartbeat_due() {
    std::shared_ptr<Pipe> self = shared_from_this();  // a dead peer is dropped below
    // What arrived while this thread was away counts: read it first.
    read_input();
    if (!dead_) {
        using std::chrono::milliseconds;
        auto now = Clock::now();
        milliseconds interval(heartbeat_interval_);
        milliseconds answer_wait = milliseconds(heartbeat_timeout_) - interval;
        Clock::time_point next;
        if (ping_outstanding_) {
            // Dead when nothing came for the time-out and the ping has gone
            // unanswered for as long as it had to be answered in: a pause of
            // this thread's own then never passes for a dead peer.
            next = std::max(last_received_ + milliseconds(heartbeat_timeout_),
                            ping_sent_at_ + answer_wait);
            if (now >= next) {
                note_fault("no heartbeat within the heartbeat time-out (" +
                           std::to_string(heartbeat_timeout_) + " ms)");
                kill();
            }
        } else if (mid_message_) {
            // A ping may not go between the frames of a message: it goes
            // at the first heartbeat after the message's last frame.
            next = now + interval;
        } else if (now - last_received_ >= interval) {
            uint8_t ping[wire::control_size];
            wire::encode_ping(ping);
            if (queue_control(ping)) {
                ping_outstanding_ = true;
                ping_sent_at_ = now;
                flush();
            }
            next = std::max(last_received_ + milliseconds(heartbeat_timeout_), now + answer_wait);
        } else {
            next = last_received_ + interval;
        }
        if (!dead_) heartbeat_timer_.start(context_.loop().timers(), next);
    }
    context_.pipe_changed(self);
    sync_interest();
}

void Pipe::note_liveness() {
    if (heartbeat_interval_ > 0) {
        last_received_ = Clock::now();
        ping_outstanding_ = false;
    }
    if (handshake_timer_.armed() && decoder_.greeted()) handshake_timer_.cancel();
    if (decoder_.pings() != 0) {
        // One pong answers every ping read so far, and only when nothing
        // else is queued (bytes already on their way show life as well): a
        // peer that pings and does not read cannot pile up pongs here.
        decoder_.take_pings();
        if (!out_.empty() || broken() || mid_message_) return;
        uint8_t pong[wire::control_size];
        wire::encode_pong(pong);
        if (queue_control(pong)) flush();
    }
}

void Pipe::sync_interest() {
    if (dead_) return;
    uint32_t events = 0;
    if (link_) {
        // Nothing to write: what is sent is handed over at once.
        if ((owner == nullptr || wants_input()) && !read_blocked) events |= EPOLLIN;
        if (watch_.active() && !watch_.set(events)) kill();
        return;
    }
    if (stream_ != nullptr) [[unlikely]] {
        events = stream_interest();
    } else {
        if ((owner == nullptr || wants_input()) && !read_blocked) events |= EPOLLIN;
        if ((!out_.empty() || connecting) && !broken_) events |= EPOLLOUT;
    }
    if (unwatched_) {
        // Queued output needs the loop to flush it.
        if (events & EPOLLOUT) {
            context_.rewatched(this);
            rewatch();
        }
        return;
    }
    if (watch_.active() && !watch_.set(events)) kill();
}

void Pipe::on_events(uint32_t events) {
    std::shared_ptr<Pipe> self = shared_from_this();  // handlers below may drop the pipe
    if (dead_) return;
    reads_outside_ = 0;
    if (link_) {
        if (events & EPOLLIN) link_read(owner == nullptr, true, true);
        context_.pipe_changed(self);
        sync_interest();
        return;
    }
    if (stream_ != nullptr) [[unlikely]] {
        // A stream's read may wait for output and its write for input (a
        // key update to answer while the kernel is full, say); a read
        // posted for input the stream holds comes as EPOLLIN.
        posted_ = false;
        if ((events & EPOLLOUT) && read_wants_ == transport::Want::output) events |= EPOLLIN;
        if ((events & EPOLLIN) && write_wants_ == transport::Want::input) events |= EPOLLOUT;
    } else if (connecting && (events & EPOLLOUT) && !(events & (EPOLLERR | EPOLLHUP))) {
        connecting = false;
    }
    if (events & EPOLLOUT) flush();
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !read_blocked) {
        // A peer gone is reported whatever the interest; its last messages
        // are read even beyond the high-water mark, so that the end is seen.
        read_input((events & (EPOLLHUP | EPOLLERR)) != 0, true);
    }
    context_.pipe_changed(self);
    sync_interest();
}

bool Pipe::fail_output() {
    note_fault(stream_ ? stream_->reason() : kro_strerror(errno));
    broken_ = true;
    out_.clear();
    sync_interest();
    return false;
}

bool Pipe::fail() {
    note_fault("out of memory");  // unless a reason was given before
    kill();
    out_.clear();
    return false;
}

}  // namespace kro
