// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// channel_receive.cpp - the receive path of one exchange: the next message
// taken from its socket, read first from the connection it most likely
// comes from, waited for (spinning first where that pays), and handed out
// a frame at a time.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/pipe.hpp"
#include "core/socket.hpp"
#include "event/ticks.hpp"
#include "kro.h"
#include "message/recycle.hpp"

namespace kro {

namespace {
// A receiver's buffer offered to the connection its next message most
// likely comes from, for as long as the receive lasts.
class Offer {
public:
    explicit Offer(Channel& channel) : channel_(channel) {}
    Offer(const Offer&) = delete;
    Offer& operator=(const Offer&) = delete;
    ~Offer() {
        if (!pipe_) return;
        pipe_->withdraw();
        channel_.offer_withdrawn(into_);
        if (Socket* socket = channel_.socket(); socket != nullptr && pipe_->dead())
            socket->pipe_changed(pipe_);
    }
    void make(std::shared_ptr<Pipe> pipe, uint8_t* into, size_t room, uint32_t id, bool any_id) {
        if (!pipe || pipe->dead() || pipe->offered()) return;
        pipe_ = std::move(pipe);
        into_ = into;
        pipe_->offer(into, room, id, any_id);
    }
    bool made() const { return pipe_ != nullptr; }

private:
    Channel& channel_;
    std::shared_ptr<Pipe> pipe_;
    uint8_t* into_ = nullptr;
};
}  // namespace

int Channel::receive(Lock& lock, Frame& frame, uint8_t* into, size_t room) {
    if (socket_ == nullptr) return ENOTSOCK;  // its socket was closed
    if (sending()) return KRO_EFSM;           // in the middle of sending a message
    if (!receiving()) {
        if (int err = socket_->start_receive(*this)) return err;
        if (int err = next_message(lock, into, room)) {
            more_ = false;
            return err;
        }
        current_index_ = 0;
        current_offset_ = 0;
        current_bytes_ = current_.frames();
    }
    frame.size = current_.sizes[current_index_];
    frame.in_place = current_index_ == 0 && current_.first != nullptr;
    if (frame.in_place) {
        frame.data = current_.first;
    } else {
        frame.data = current_bytes_ + current_offset_;
        current_offset_ += frame.size;
    }
    ++current_index_;
    more_ = current_index_ < current_.sizes.size();
    if (!more_) socket_->received(*this);
    return 0;
}

int Channel::next_message(Lock& lock, uint8_t* into, size_t room) {
    Deadline deadline;  // read from the clock before the first wait, as for a send
    bool timed = false;
    bool may_read_first = true;
    bool waited = false;
    Spin spin;
    int spin_us = -1;  // found at the first wait
    uint64_t full_look_at = 0;
    Context::Leaving leaving(context_);
    Offer offer(*this);
    if (socket_->fresh_input_due()) context_.poll_now();
    for (;;) {
        int err = socket_->take(*this, current_);
        if (err != EAGAIN) return err;
        uint32_t id = 0;
        bool any_id = false;
        if (into != nullptr && room >= wire::Decoder::offer_minimum && !offer.made() &&
            socket_->may_offer(*this, id, any_id))
            offer.make(socket_->likely_source(*this), into, room, id, any_id);
        if (may_read_first && read_first()) {
            may_read_first = false;
            continue;
        }
        may_read_first = false;
        if (!timed) {
            deadline = Deadline::after_ms(receive_timeout);
            timed = true;
        } else if (waited && !spin.spinning() && deadline.passed()) {
            if (receive_timeout > 0) socket_->receive_timed_out(*this);
            return EAGAIN;
        }
        if (spin_us < 0) spin_us = wait_spin_us();
        if (spin.due(spin_us, deadline)) {
            // Not a first wait any more: a plain read after the spin is
            // bounded by what is left of the time-out.
            waited = true;
            if ((err = spin_once(lock, full_look_at))) return err;
            continue;
        }
        leaving.waited = true;
        if ((err = socket_->wait_for_message(lock, *this, deadline, !waited))) return err;
        if (socket_ == nullptr) return ENOTSOCK;  // closed meanwhile
        waited = true;
    }
}

int Channel::wait_spin_us() {
    if (busy_poll_set || socket_ == nullptr) return busy_poll;
    if (std::shared_ptr<Pipe> source = socket_->likely_source(*this))
        return source->carries_messages() ? inproc_spin_us : 0;
    const auto& pipes = socket_->pipes();
    bool all_links = !pipes.empty() && std::all_of(pipes.begin(), pipes.end(), [](const auto& p) {
        return p->carries_messages();
    });
    return all_links ? inproc_spin_us : 0;
}

bool Channel::read_first() {
    // When the peer is this thread or quick, the reply is often in the kernel
    // already: one read then saves a wait.  When that read finds nothing,
    // the next receives go straight to the wait for a while.
    if (skip_read_first_ > 0) {
        --skip_read_first_;
        return false;
    }
    int got = read_likely_source();
    if (got < 0) return false;
    if (got == 0) skip_read_first_ = read_first_skips;
    return true;
}

int Channel::read_likely_source(bool spinning) {
    std::shared_ptr<Pipe> pipe = socket_->likely_source(*this);
    if (!pipe || pipe->dead() || pipe->read_blocked || !pipe->wants_input()) return -1;
    if (spinning) pipe->spun_on();
    size_t before = pipe->inbox().size();
    pipe->read_input();
    bool got = pipe->inbox().size() > before;
    // A spin finds nothing most of the time, which says nothing of how
    // the pipe is best read, and changes nothing for its socket to see.
    if (spinning && !got && !pipe->dead()) return 0;
    pipe->read_outside_loop(got);
    socket_->pipe_changed(pipe);
    return got ? 1 : 0;
}

int Channel::spin_once(Lock& lock, uint64_t& full_look_at) {
    if (int err = context_.pause(lock)) return err;
    if (socket_ == nullptr) return ENOTSOCK;  // closed meanwhile
    // Mostly a read of the connection the message most likely comes from
    // (one system call on a stream, none on a link); every few microseconds
    // everything else the context has to do, and always when no connection
    // stands out.
    const uint64_t now = ticks::now();
    if (full_look_at == 0) full_look_at = now + spin_full_look_ticks();
    if (now < full_look_at && read_likely_source(true) >= 0) return 0;
    context_.poll_now();
    full_look_at = ticks::now() + spin_full_look_ticks();
    return 0;
}

uint64_t Channel::spin_full_look_ticks() {
    static const uint64_t ticks = [] {
        const ticks::Rate& r = ticks::rate();
        const double ns = spin_full_look_us * 1000.0;
        return static_cast<uint64_t>(r.counter ? ns / r.ns_per_tick : ns);
    }();
    return ticks;
}

Shared Channel::share_current() {
    if (!current_shared_)
        current_shared_ = current_.shared ? current_.shared : Shared::adopt(current_.body);
    return current_shared_;
}

void Channel::frame_consumed() {
    if (!more_ && current_index_ >= current_.sizes.size() && !current_.sizes.empty())
        abandon_receive();
}

void Channel::abandon_receive() {
    if (current_shared_) {
        current_shared_ = Shared{};  // message objects may still hold it
    } else {
        recycle::give(std::move(current_.body));
    }
    recycle::give(std::move(current_.sizes));
    current_ = wire::Message{};
    current_bytes_ = nullptr;
    current_index_ = current_offset_ = 0;
    more_ = false;
}

}  // namespace kro
