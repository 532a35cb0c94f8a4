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

bool Link::due_wake(int end) {
    End& e = ends_[end];
    if (!e.armed || e.signalled.load(std::memory_order_relaxed) ||
        e.gone.value.load(std::memory_order_relaxed))
        return false;
    e.signalled.store(true, std::memory_order_relaxed);
    return true;
}

void Link::write_wake(int end) const { event::signal_wakeup(ends_[end].wake); }

void Link::read_wake(int end) const { event::drain_wakeup(ends_[end].wake); }

void Link::attach(int end, int type) {
    bool wake;
    {
        std::lock_guard<event::Mutex> guard(mutex_);
        ends_[end].type.store(type, std::memory_order_release);
        wake = due_wake(1 - end);
    }
    if (wake) write_wake(1 - end);
}

template <typename Push>
bool Link::hand_over(int end, Push push) {
    const int peer = 1 - end;
    bool wake;
    {
        std::lock_guard<event::Mutex> guard(mutex_);
        End& to = ends_[peer];
        if (to.gone.value.load(std::memory_order_relaxed)) return false;
        push(to.incoming);
        to.incoming.ready.value.fetch_add(1, std::memory_order_release);
        wake = due_wake(peer);
    }
    if (wake) write_wake(peer);
    return true;
}

bool Link::put(int end, wire::Message&& m) {
    return hand_over(end, [&m](Direction& d) {
        m.number = d.put++;
        d.bytes += m.payload();
        d.messages.push_back(std::move(m));
    });
}

bool Link::put_control(int end, uint8_t kind, uint64_t value) {
    return hand_over(end, [=](Direction& d) {
        d.controls.push_back(wire::Control{kind, value, d.put});
    });
}

size_t Link::waiting_toward_peer(int end) {
    Direction& d = ends_[1 - end].incoming;
    // Nothing queued, the usual answer, needs no mutex.
    if (d.ready.value.load(std::memory_order_acquire) == 0) return 0;
    std::lock_guard<event::Mutex> guard(mutex_);
    if (!d.messages.empty()) d.watched = true;
    return d.messages.size();
}

size_t Link::bytes_toward_peer(int end) {
    std::lock_guard<event::Mutex> guard(mutex_);
    return ends_[1 - end].incoming.bytes;
}

size_t Link::take(int end, std::deque<wire::Message>& inbox, size_t room, size_t budget,
                  std::vector<wire::Control>& controls, bool& gone, bool from_loop) {
    bool wake_sender = false;
    size_t taken = 0;
    // Nothing there: no need for the mutex (a wake-up descriptor written
    // meanwhile is read by the loop, which finds it readable).
    if (!from_loop && ends_[end].incoming.ready.value.load(std::memory_order_acquire) == 0 &&
        !ends_[1 - end].gone.value.load(std::memory_order_acquire)) {
        gone = false;
        return 0;
    }
    // The descriptor is read before the mutex is taken: what is put after
    // the read and before the mutex finds it still signalled, writes
    // nothing, and is taken below; what is put later writes it again.
    // Read after the mutex, it could swallow the write of a message that
    // is then left behind, with nothing to wake the reader for it.
    const bool read = from_loop || ends_[end].signalled.load(std::memory_order_acquire);
    if (read) read_wake(end);
    {
        std::lock_guard<event::Mutex> guard(mutex_);
        End& me = ends_[end];
        Direction& d = me.incoming;
        if (read) me.signalled.store(false, std::memory_order_relaxed);
        size_t took_bytes = 0;
        // Number of the first message not taken: the controls before it
        // come out with the messages before them.
        uint64_t next = d.put - d.messages.size();
        auto take_controls = [&] {
            while (!d.controls.empty() && d.controls.front().messages_before <= next) {
                controls.push_back(d.controls.front());
                d.controls.pop_front();
                d.ready.value.fetch_sub(1, std::memory_order_relaxed);
            }
        };
        take_controls();
        while (!d.messages.empty() && taken < room && (taken == 0 || took_bytes < budget)) {
            size_t size = d.messages.front().payload();
            inbox.push_back(std::move(d.messages.front()));
            d.messages.pop_front();
            d.ready.value.fetch_sub(1, std::memory_order_relaxed);
            d.bytes -= size;
            took_bytes += size;
            ++taken;
            ++next;
            take_controls();
        }
        gone = ends_[1 - end].gone.value.load(std::memory_order_relaxed) && d.messages.empty() &&
               d.controls.empty();
        if (taken != 0 && d.watched) {
            d.watched = false;
            End& sender = ends_[1 - end];
            wake_sender = due_wake(1 - end);
            if (!sender.armed) sender.room_made = true;
        }
    }
    if (wake_sender) write_wake(1 - end);
    return taken;
}

void Link::arm(int end, bool armed) {
    bool wake = false;
    {
        std::lock_guard<event::Mutex> guard(mutex_);
        End& me = ends_[end];
        me.armed = armed;
        if (armed) {
            const Direction& d = me.incoming;
            if (!d.messages.empty() || !d.controls.empty() ||
                ends_[1 - end].gone.value.load(std::memory_order_relaxed) || me.room_made)
                wake = due_wake(end);
            me.room_made = false;
        }
    }
    if (wake) write_wake(end);
}

void Link::wake(int end) {
    {
        std::lock_guard<event::Mutex> guard(mutex_);
        ends_[end].signalled.store(true, std::memory_order_relaxed);
    }
    write_wake(end);
}

void Link::close(int end) {
    std::deque<wire::Message> dropped;
    bool wake;
    {
        std::lock_guard<event::Mutex> guard(mutex_);
        End& me = ends_[end];
        if (me.gone.value.load(std::memory_order_relaxed)) return;
        me.gone.value.store(true, std::memory_order_release);
        dropped = std::move(me.incoming.messages);
        me.incoming.messages.clear();
        me.incoming.controls.clear();
        me.incoming.bytes = 0;
        me.incoming.ready.value.store(0, std::memory_order_relaxed);
        wake = due_wake(1 - end);
    }
    if (wake) write_wake(1 - end);
    // `dropped` goes here, outside the mutex: its bytes may be many.
}

}  // namespace kro::transport
