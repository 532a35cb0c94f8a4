// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// pipe_input.cpp - one connection's input: read as it arrives, a bounded
// amount per event, decoded into whole messages, paused at the receive
// high-water mark; and the plain blocking read of a lone receiver.
#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/context.hpp"
#include "core/pipe.hpp"
#include "core/pipe_calls.hpp"
#include "event/wakeup.hpp"
#include "kro.h"
#include "message/recycle.hpp"

namespace kro {

using pipe_calls::receive_some;

namespace {
std::string wire_fault(wire::Fault fault) {
    switch (fault) {
    case wire::Fault::not_greeting:
        return "not a peer of this protocol (its first bytes are no greeting)";
    case wire::Fault::version:
        return "a peer of another version of the wire format";
    case wire::Fault::too_large:
        return "a message over the size limit (KRO_OPTION_MAX_MESSAGE_SIZE)";
    case wire::Fault::memory:
        return "out of memory";
    default:
        return "a frame the wire format does not allow";
    }
}
}  // namespace

size_t Pipe::drop_requests(const std::vector<Cancel>& cancels) {
    const bool was_full = !wants_input();
    size_t kept = 0;
    for (size_t i = 0; i < inbox_.size(); ++i) {
        const wire::Message& m = inbox_[i];
        auto c = std::lower_bound(cancels.begin(), cancels.end(), Cancel{m.id, 0});
        if (c != cancels.end() && c->id == m.id && m.number < c->before) {
            inbox_bytes_ -= charge(inbox_[i]);
            continue;
        }
        if (kept != i) inbox_[kept] = std::move(inbox_[i]);
        ++kept;
    }
    size_t dropped = inbox_.size() - kept;
    inbox_.resize(kept);
    if (dropped != 0 && was_full) decode_unread();
    return dropped;
}

void Pipe::drop_input_beyond(size_t keep) {
    for (size_t i = keep; i < inbox_.size(); ++i) inbox_bytes_ -= charge(inbox_[i]);
    inbox_.resize(keep);
    decode_unread();
}

void Pipe::decode_unread() {
    if (link_) {
        // Room again: what waits in the link comes in (its end, if it has
        // gone, is seen by the next read).
        if (!dead_) link_read(false, false, false);
        return;
    }
    if (!dead_ && !take_unread(false)) return;
    sync_interest();
}

bool Pipe::take_unread(bool unbounded) {
    if (unread_.empty()) return true;
    Bytes waiting = std::move(unread_);
    bool ok = take_in(waiting.data(), waiting.size(), unbounded);
    recycle::give(std::move(waiting));
    return ok;
}

void Pipe::count_delivered() {
    if (connecting && stream_ && decoder_.greeted()) connecting = false;  // see secure()
    size_t charged = decoder_.take_delivered_charge();
    counts.messages_received.add(decoder_.take_delivered_messages());
    if (owner == nullptr) {
        inbox_.clear();  // lingering: input is not wanted
        decoder_.controls().clear();
    } else {
        inbox_bytes_ += charged;
    }
    took_bytes();
}

void Pipe::stamp_arrivals(size_t from) {
    // One look at the clock for all the requests of one read, and none for
    // messages without a deadline.
    int64_t now = 0;
    for (size_t i = from; i < inbox_.size(); ++i) {
        wire::Message& m = inbox_[i];
        if (m.time_left < 0) continue;
        if (now == 0) now = std::chrono::nanoseconds(Clock::now().time_since_epoch()).count();
        m.arrived_ns = now;
    }
}

bool Pipe::take_in(const uint8_t* p, size_t n, bool unbounded) {
    size_t room = unbounded ? SIZE_MAX : receive_hwm_ - std::min(inbox_.size(), receive_hwm_);
    size_t used = 0;
    if (stream_ == nullptr) counts.bytes_received.add(n);
    size_t before = inbox_.size();
    if (!decoder_.feed_some(p, n, inbox_, room, used)) {
        if (decoder_.fault() == wire::Fault::memory) {
            note_fault(wire_fault(decoder_.fault()));
        } else {
            note_protocol_fault(wire_fault(decoder_.fault()));
        }
        return fail();
    }
    if (inbox_.size() > before) stamp_arrivals(before);
    count_delivered();
    if (used < n) {
        // The inbox is full: the rest waits here, in order, until it has room.
        if (unread_.capacity() == 0) unread_ = recycle::bytes(n - used);
        if (!unread_.append(p + used, n - used)) return fail();
    }
    return true;
}

void Pipe::set_receive_hwm(size_t hwm) {
    receive_hwm_ = hwm;
    sync_interest();
}

uint8_t* Pipe::scratch() {
    // On the heap rather than the stack or in static thread storage, so that
    // threads with small stacks, and programs that load the library late,
    // are not hurt.  The thread's pointer has no destructor: a socket closed
    // at exit by a static object's destructor, after the thread's own
    // storage is gone, still reads into a live buffer.  A thread's buffer is
    // freed when the thread ends (the key's destructor); the main thread's
    // stays reachable until the process ends.
    static const pthread_key_t key = [] {
        pthread_key_t k;
        if (pthread_key_create(&k, std::free) != 0) std::abort();
        return k;
    }();
    thread_local uint8_t* bytes = nullptr;
    if (bytes == nullptr) {
        bytes = static_cast<uint8_t*>(std::malloc(scratch_size));
        if (bytes != nullptr && pthread_setspecific(key, bytes) != 0) {
            std::free(bytes);
            bytes = nullptr;
        }
    }
    return bytes;
}

bool Pipe::read_input(bool even_when_full, bool may_let_go) {
    if (dead_) return false;
    if (link_) return link_read(even_when_full || owner == nullptr, false, true);
    if (reading_) return true;  // another thread is reading it now
    if (securing_ && !secure()) return !dead_;
    // Bounded per call so that one busy peer cannot hold the wait forever,
    // and stopped at the receive high-water mark.
    const bool unbounded = even_when_full || owner == nullptr;
    if (!unread_.empty()) {
        // What was read before the inbox filled up comes first.
        if (!unbounded && !wants_input()) return synced();
        if (!take_unread(unbounded)) return false;
        if (!unread_.empty()) return synced();
    }
    // A stream hands out a record at most per read: more rounds for it.
    const int rounds = stream_ ? 64 : 16;
    for (int round = 0; round < rounds && unread_.empty() && (unbounded || wants_input());
         ++round) {
        ssize_t n;
        size_t asked;
        if (decoder_.payload_remaining() >= scratch_size) {
            // Large payload: read straight into the message being built.
            auto space = decoder_.payload_space(std::max(scratch_size, size_t(4) << 20));
            if (space.empty()) return fail();
            asked = space.size();
            n = read_some(space.data(), space.size());
            if (n > 0) {
                if (stream_ == nullptr) counts.bytes_received.add(static_cast<uint64_t>(n));
                size_t before = inbox_.size();
                decoder_.payload_filled(static_cast<size_t>(n), inbox_);
                if (inbox_.size() > before) stamp_arrivals(before);
                count_delivered();
            }
        } else {
            uint8_t* buf = scratch();
            if (buf == nullptr) return fail();
            asked = scratch_size;
            if (event::Lock* lock = may_let_go ? event::handler_lock() : nullptr;
                lock != nullptr && owner != nullptr && owner->has_channels() && !stream_) {
                // Other threads' channels share this socket: they go on
                // while this one reads.
                reading_ = true;
                lock->unlock();
                event::flush_wakeups();
                n = receive_some(fd_, buf, scratch_size, false);
                int err = errno;
                lock->lock();
                reading_ = false;
                errno = err;
                if (dead_) return false;
            } else {
                n = read_some(buf, scratch_size);
            }
            if (n > 0 && !take_in(buf, static_cast<size_t>(n), unbounded || owner == nullptr))
                return false;
        }
        if (n <= 0 && (n == 0 || errno != EAGAIN)) {
            note_read_fault(n);
            return fail();
        }
        if (n < 0) return synced();
        // A short read means the kernel had no more for now (a stream's
        // means that the record read was the last it holds).
        if (static_cast<size_t>(n) < asked && (!stream_ || !stream_->pending())) return synced();
    }
    return synced();
}

void Pipe::note_read_fault(ssize_t n) {
    if (stream_) {
        note_fault(stream_->reason(), n == 0);
    } else if (n == 0) {
        note_fault("connection closed by the peer", true);
    } else {
        // A reset is how a peer that closed with input unread, or was
        // killed, leaves: a close too.
        int err = errno;
        note_fault(kro_strerror(err), err == ECONNRESET);
    }
}

bool Pipe::synced() {
    // A stream may hold input that no descriptor signals: sync_interest
    // has the loop call the pipe again for it.
    if (!wants_input() || stream_) sync_interest();
    return true;
}

ssize_t Pipe::read_blocking(uint8_t* buf, size_t n) const {
    return receive_some(fd_, buf, n, true);
}

bool Pipe::set_read_timeout(int ms) {
    if (!blocking_) {
        // Once connected the descriptor may block: every other read and
        // write says MSG_DONTWAIT.  One look (and at most one change) per
        // connection, so the read itself costs no more than a recv.
        if (connecting) return false;
        int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0) return false;
        if ((flags & O_NONBLOCK) && ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
        blocking_ = true;
    }
    if (ms == read_timeout_ms_) return true;
    timeval tv{};  // zero: no bound
    if (ms > 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    }
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    read_timeout_ms_ = ms;
    return true;
}

bool Pipe::take_read(const uint8_t* buf, ssize_t n) {
    if (dead_) return false;
    if (n <= 0 && (n == 0 || errno != EAGAIN)) {
        note_read_fault(n);
        return fail();
    }
    if (n < 0) return true;
    if (!take_in(buf, static_cast<size_t>(n), owner == nullptr)) return false;
    return synced();
}

}  // namespace kro
