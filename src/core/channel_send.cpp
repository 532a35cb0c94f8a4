// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// channel_send.cpp - the send path of one exchange: frames held back until
// a message's last one (encoded for a byte stream, gathered whole for a
// link), started early when large, kept to be sent again, and handed to
// the connection its socket routes it to.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/pipe.hpp"
#include "core/socket.hpp"
#include "kro.h"
#include "message/recycle.hpp"

namespace kro {

namespace {
// The frames of a message are held back until its last one, so that a
// message of small frames leaves in one write.  Once a frame this large
// comes, or this much is held, the message starts on its connection if one
// is ready: from then on its frames go to the kernel as they are sent.
constexpr size_t start_early_at = size_t{64} * 1024;
// Frames of message objects at least this large are held by reference.
constexpr size_t share_at = size_t{4} * 1024;
}  // namespace

// ---- sending ---------------------------------------------------------------

void Channel::clear_send() {
    held_.clear();
    if (held_.capacity() > Outbox::coalesce_limit) recycle::give(std::move(held_));
    held_sizes_.clear();
    frames_.clear();
    as_message_ = false;
    if (pending_.empty() && !under_way_ && !dropping_) return;
    pending_.clear();
    under_way_.reset();
    dropping_ = false;
}

void Channel::abandon_send(bool closing) {
    // A connection left in the middle of a message can carry nothing else:
    // its peer would take what follows for the rest of this one.
    if (under_way_ && !closing && under_way_->mid_message()) {
        std::shared_ptr<Pipe> pipe = under_way_;
        pipe->kill();
        if (socket_ != nullptr) socket_->remove_pipe(pipe);
    }
    clear_send();
}

int Channel::start_early(const uint8_t* data, size_t length, const Shared* owner) {
    Pipe* pipe = nullptr;
    bool drop = false;
    socket_->route(*this, pipe, drop);
    if (drop) {
        clear_send();
        dropping_ = true;
        return 0;
    }
    // A link takes whole messages only: the frames wait for the last.
    if (pipe == nullptr || pipe->carries_messages()) return EAGAIN;
    std::shared_ptr<Pipe> keep = pipe->peer_in_process() ? pipe->shared_from_this() : nullptr;
    if (!pipe->send(held_, pending_, data, length, true, out_id, out_time_left, owner)) {
        // Broken before the message began on it: the frame is held, and the
        // last frame routes the message again.
        if (pipe->owner == socket_ && pipe->dead()) socket_->remove_pipe(pipe->shared_from_this());
        return EAGAIN;
    }
    held_sizes_.clear();  // what was held went out
    under_way_ = pipe->shared_from_this();
    return 0;
}

bool Channel::hold(const uint8_t* data, size_t length, bool more, const Shared* owner) {
    try {
        held_sizes_.push_back(length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint8_t header[wire::max_header_size];
    size_t n = held_.empty() && pending_.empty()
                   ? wire::encode_first_header(header, more, length, out_id, out_time_left)
                   : wire::encode_header(header, more, length);
    if (owner != nullptr && length >= share_at) {
        // By reference, after whatever is held already.
        if (!held_.empty() && !pending_.adopt(held_)) return false;
        return pending_.copy(header, n) && pending_.share(*owner, data, length);
    }
    if (!pending_.empty())
        return pending_.copy(header, n, n + length) && pending_.copy(data, length);
    uint8_t* at = held_.grow(n + length);
    if (at == nullptr) return false;
    std::memcpy(at, header, n);
    if (length != 0) std::memcpy(at + n, data, length);
    return true;
}

int Channel::send(Lock& lock, const void* buffer, size_t length, int flags, const Shared* owner) {
    if (socket_ == nullptr) return ENOTSOCK;  // its socket was closed
    const bool more = (flags & KRO_SEND_MORE) != 0;
    if (oversized_) {
        // The rest of a message that no connection could take.
        oversized_ = more;
        return EMSGSIZE;
    }
    if (!sending()) {
        if (int err = socket_->start_send(*this)) return err;
        if (receiving()) abandon_receive();  // the pattern let the rest of it go
        out_charge = 0;
        out_frames_ = 0;
    }
    out_charge += length + (out_frames_++ != 0 ? wire::frame_cost : 0);
    const auto* data = static_cast<const uint8_t*>(buffer);
    if (under_way_ && out_charge > socket_->peer_takes(*under_way_)) {
        // Begun early, the message grew past what its peer takes: the part
        // that went out cannot be called back, so the connection goes with
        // it (as a last resort: a message is started early only once it is
        // large, and never when requests are kept to be sent again).
        abandon_send();
        oversized_ = more;
        return EMSGSIZE;
    }
    if (under_way_ || dropping_) {
        // The message has begun on a connection (or goes nowhere): this frame
        // follows at once.  A connection lost meanwhile takes it along.
        std::shared_ptr<Pipe> pipe = under_way_;
        if (pipe) pipe->send(held_, pending_, data, length, more, out_id, out_time_left, owner);
        if (!more) {
            clear_send();
            socket_->sent(*this, pipe.get());
            // Another channel may wait for this connection to be free.
            context_.loop().notify_senders(socket_);
        }
        return 0;
    }
    if (out_frames_ == 1) as_message_ = holds_as_message(more);
    if (as_message_) return send_as_message(lock, data, length, more);
    if (more) {
        bool large =
            length >= start_early_at || held_.size() + pending_.size() + length >= start_early_at;
        if (large && start_early(data, length, owner) == 0) return 0;
        if (!hold(data, length, true, owner)) {
            // Out of memory: the message is dropped whole, not sent in part.
            clear_send();
            dropping_ = true;
            return ENOMEM;
        }
        return 0;
    }
    if (socket_->keeps_copies()) keep_copy(data, length);
    int err = finish_send(lock, data, length, owner);
    if (err != 0 && err != EMSGSIZE && socket_ != nullptr) {
        // Not sent (it timed out): the last frame is the caller's again.
        if (as_message_) frames_.drop_last();  // gathered on its way to a link
        uncharge(length);
    }
    return err;
}

bool Channel::holds_as_message(bool more) {
    // A message kept to be sent again is sent whole from its frames, to
    // whichever connection it goes, now and later; a message of one frame
    // otherwise goes as it is.
    if (socket_->keeps_sent()) return true;
    if (!more) return false;
    // Encoded, as a byte stream writes it, for a stream that would take it
    // now; else as a message, which a link takes over as it is (and which
    // a stream that takes it after all encodes).
    Pipe* pipe = nullptr;
    bool drop = false;
    socket_->route(*this, pipe, drop);
    return !drop && (pipe == nullptr || pipe->carries_messages());
}

int Channel::send_as_message(Lock& lock, const uint8_t* data, size_t length, bool more) {
    if (!frames_.add(data, length)) {
        // Out of memory: the message is dropped whole, not sent in part.
        clear_send();
        dropping_ = more;
        return ENOMEM;
    }
    if (more) return 0;
    frames_.id = out_id;
    frames_.time_left = out_time_left;
    int err = finish_send(lock, nullptr, 0, nullptr);
    // Not sent (it timed out): the last frame is the caller's again, so
    // that sending it again does not hold it twice.
    if (err != 0 && err != EMSGSIZE && socket_ != nullptr) {
        frames_.drop_last();
        uncharge(length);
    }
    return err;
}

bool Channel::hold_as_message(const uint8_t* data, size_t length) {
    frames_.clear();
    frames_.id = out_id;
    frames_.time_left = out_time_left;  // as the first frame's header was made
    Frames::Reader reader(frames_, held_sizes_);
    bool ok = reader.feed(held_.data(), held_.size());
    while (ok && !pending_.empty()) {
        iovec iov[16];
        size_t total = 0;
        int count = pending_.gather(iov, 16, total);
        for (int i = 0; ok && i < count; ++i)
            ok = reader.feed(static_cast<const uint8_t*>(iov[i].iov_base), iov[i].iov_len);
        pending_.consume(total);
    }
    if (!ok || !frames_.add(data, length)) return false;
    held_.clear();
    pending_.clear();
    held_sizes_.clear();
    as_message_ = true;
    return true;
}

bool Channel::keeps_finished() const {
    return socket_->keeps_sent() ||
           (socket_->keeps_copies() && frames_.encoded_size() <= Socket::keep_copy_max);
}

void Channel::keep_copy(const uint8_t* data, size_t length) {
    kept.clear();
    if (!pending_.empty() || held_.size() + length + wire::max_header_size > Socket::keep_copy_max)
        return;  // too large to copy for nothing, most of the time
    kept.id = out_id;
    kept.time_left = out_time_left;
    Frames::Reader reader(kept, held_sizes_);
    if (!reader.feed(held_.data(), held_.size()) || !kept.add(data, length))
        kept.clear();  // not kept: it cannot be handed on, only lost
}

int Channel::finish_send(Lock& lock, const uint8_t* data, size_t length, const Shared* owner) {
    // Read from the clock before the first wait: a send that does not wait
    // reads no clock.
    Deadline deadline;
    bool timed = false;
    Spin spin;
    int spin_us = -1;  // found at the first wait
    Context::Leaving leaving(context_);
    for (bool waited = false;; waited = true) {
        Pipe* pipe = nullptr;
        bool drop = false;
        socket_->route(*this, pipe, drop);
        if (pipe != nullptr && pipe->carries_messages() && !as_message_ &&
            (!held_.empty() || !pending_.empty()) && !hold_as_message(data, length)) {
            // Held encoded for a stream, it goes to a link after all: as
            // the message it is, which memory did not allow.
            clear_send();
            kept.clear();
            return ENOMEM;
        }
        // Held as a message, its last frame too; kept once sent, perhaps.
        const bool whole = as_message_;
        const bool keep = whole && keeps_finished();
        // With other threads on the socket's channels, a small message's
        // write is made without the lock, so that they go on meanwhile.
        const bool unlocked = pipe != nullptr && !whole && pending_.empty() &&
                              socket_->has_channels() &&
                              pipe->can_send_unlocked(held_.size(), length);
        std::shared_ptr<Pipe> alive = pipe != nullptr && (unlocked || pipe->peer_in_process())
                                          ? pipe->shared_from_this()
                                          : nullptr;
        if (unlocked) socket_->prepare_send(*this, *pipe);
        bool ok = pipe == nullptr ||
                  (unlocked ? pipe->send_unlocked(lock, held_, data, length, out_id, out_time_left)
                   : whole  ? pipe->send_frames(frames_, !keep, &held_)
                           : pipe->send(held_, pending_, data, length, false, out_id, out_time_left,
                                        owner));
        if (socket_ == nullptr) return ENOTSOCK;  // closed while the lock was let go
        if (unlocked && !ok) socket_->unprepare_send(*this);
        if (!ok) {
            // The connection had failed before any of the message went out
            // (its peer is gone): route the message again, which may mean
            // waiting for another peer or for a reconnect.
            if (pipe->owner == socket_ && pipe->dead())
                socket_->remove_pipe(pipe->shared_from_this());
            continue;
        }
        if (drop || pipe != nullptr) {
            // The kept message's buffers, done with, serve the next one.
            if (keep) std::swap(kept, frames_);
            clear_send();
            socket_->sent(*this, pipe);
            return 0;
        }
        if (int err = socket_->unroutable(*this)) {
            // No peer takes it (it is too large for every one): it fails alone.
            clear_send();
            kept.clear();
            return err;
        }
        // A wait past the deadline ends the call, whatever else happens.
        if (!timed) {
            deadline = Deadline::after_ms(send_timeout);
            timed = true;
        } else if (waited && !spin.spinning() && deadline.passed()) {
            return EAGAIN;
        }
        if (spin_us < 0) spin_us = wait_spin_us();
        if (spin.due(spin_us, deadline)) {
            if (int err = context_.pause(lock)) return err;
            if (socket_ == nullptr) return ENOTSOCK;  // closed meanwhile
            context_.poll_now();
            continue;
        }
        leaving.waited = true;
        if (int err = context_.wait(lock, deadline, this, true)) return err;
        if (socket_ == nullptr) return ENOTSOCK;  // closed meanwhile
    }
}

}  // namespace kro
