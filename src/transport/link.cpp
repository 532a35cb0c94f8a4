// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// link.cpp - the two queues of a connection within the process, and the
// wake-ups of its ends.
#include "transport/link.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "event/wakeup.hpp"

namespace kro::transport {

Link::Link() {
    for (End& e : ends_) {
        e.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (e.wake < 0 && error_ == 0) error_ = errno;
    }
}

Link::~Link() {
    for (End& e : ends_)
        if (e.wake >= 0) ::close(e.wake);
}

void Link::write_wake(int end) const { event::signal_wakeup(ends_[end].wake); }

void Link::read_wake(int end) const { event::drain_wakeup(ends_[end].wake); }

void Link::signal(int end) {
    End& e = ends_[end];
    if (e.gone.load(std::memory_order_relaxed) || e.signalled.load(std::memory_order_relaxed) ||
        e.signalled.exchange(true, std::memory_order_relaxed))
        return;
    write_wake(end);
}

void Link::due(int end) {
    // What was made due before the look at `armed`; an end that arms after
    // the look sees it (see arm).
    full_fence();
    if (ends_[end].armed.load(std::memory_order_relaxed)) signal(end);
}

void Link::attach(int end, int type) {
    ends_[end].type.store(type, std::memory_order_release);
    due(1 - end);
}

bool Link::put(int end, wire::Message&& m) {
    End& to = ends_[1 - end];
    // It tells the other end what this end took of its messages, which
    // spares that end a look at this end's counts (LinkQueue::saw_taken).
    if (to.gone.load(std::memory_order_acquire) ||
        !to.incoming.put(std::move(m), ends_[end].incoming.taken()))
        return false;
    due(1 - end);
    return true;
}

bool Link::put_control(int end, uint8_t kind, uint64_t value) {
    End& to = ends_[1 - end];
    if (to.gone.load(std::memory_order_acquire) || !to.incoming.put_control(kind, value))
        return false;
    due(1 - end);
    return true;
}

size_t Link::take(int end, std::deque<wire::Message>& inbox, size_t room, size_t budget,
                  std::vector<wire::Control>& controls, bool& gone, bool from_loop) {
    End& me = ends_[end];
    End& peer = ends_[1 - end];
    // Nothing there: the usual answer of a spinning reader, from its own
    // lines (a wake-up descriptor written meanwhile is read by the loop,
    // which finds it readable).
    if (!from_loop && !peer.gone.load(std::memory_order_acquire) && !me.incoming.ready()) {
        gone = false;
        return 0;
    }
    // The descriptor is read before the queue is looked at: a put after
    // the read and before `signalled` is cleared finds it still set,
    // writes nothing, and is taken below (its fence and the one here order
    // the clearing against its look); a put after the clearing writes it
    // again.  Read after the look, it could swallow the write of a message
    // that is then left behind, with nothing to wake the reader for it.
    if (from_loop || me.signalled.load(std::memory_order_acquire)) {
        read_wake(end);
        me.signalled.store(false, std::memory_order_relaxed);
        full_fence();
    }
    bool watched = false;
    uint64_t taken_back = 0;
    size_t taken = me.incoming.take(inbox, room, budget, controls, watched, taken_back);
    if (taken != 0) peer.incoming.saw_taken(taken_back);
    // `gone` first: what the other end put before it went is then seen.
    gone = peer.gone.load(std::memory_order_acquire) && !me.incoming.ready();
    if (watched) {
        // Room made: the sender learns it now if it sleeps, or when it arms.
        peer.room_made.store(true, std::memory_order_relaxed);
        full_fence();
        if (peer.armed.load(std::memory_order_relaxed) &&
            peer.room_made.exchange(false, std::memory_order_relaxed))
            signal(1 - end);
    }
    return taken;
}

void Link::arm(int end, bool armed) {
    End& me = ends_[end];
    me.armed.store(armed, std::memory_order_relaxed);
    if (!armed) return;  // a wake-up more meanwhile is harmless
    // Armed before the look (see due): what is due after it wakes the end.
    full_fence();
    const bool room = me.room_made.exchange(false, std::memory_order_relaxed);
    if (room || ends_[1 - end].gone.load(std::memory_order_relaxed) || me.incoming.ready())
        signal(end);
}

void Link::wake(int end) {
    ends_[end].signalled.store(true, std::memory_order_relaxed);
    write_wake(end);
}

void Link::close(int end) {
    End& me = ends_[end];
    if (me.gone.exchange(true, std::memory_order_acq_rel)) return;
    due(1 - end);
    // Its own queue, taken by no one else now: what a put still brings
    // after this goes with the link.
    me.incoming.drop();
}

}  // namespace kro::transport
