// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// link.hpp - a connection between two sockets of this process that carries
// whole messages: no bytes, no encoding, no kernel in between.
//
// A link has two ends, the connecting one (0) and the accepting one (1);
// each is the connection of one pipe, whose context may not be the other's.
// What the ends share is guarded by the link's own mutex, which is taken
// inside either context's lock and never around one, so that two contexts
// never wait for each other's lock.  Each direction is a queue of messages
// and of the control frames between them, in order; a message is moved in
// and moved out, its bytes never copied.
//
// Each end has a wake-up descriptor (an eventfd, the pipe's descriptor in
// its event loop), written when something arrives for an end that may be
// asleep ("armed"); an end whose thread reads it without sleeping
// (spinning, or reading before it waits) disarms it, and arms it again
// before it sleeps, so that between two running threads a message costs no
// system call.  An end is armed at first.  The descriptors belong to the
// link and close with it, so that a write never reaches a descriptor the
// other end has closed and the system has given to someone else.
//
// An end that goes (its pipe dies) drops what was on its way to it and
// tells the other end, which takes what is still queued for it and then
// sees the connection closed, as a stream's reader sees its end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "event/mutex.hpp"
#include "message/wire.hpp"

namespace kro::transport {

class Link {
public:
    static constexpr int connecting_end = 0;
    static constexpr int accepting_end = 1;

    // Makes the link and its two descriptors; `error()` says whether they
    // could be had (0, or an errno value).
    Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link();
    int error() const { return error_; }

    // The wake-up descriptor of an end: readable when something came for
    // it (while it was armed).
    int wake_fd(int end) const { return ends_[end].wake; }
    // The end whose wake-up descriptor `fd` is.
    int end_of(int fd) const {
        return fd == ends_[connecting_end].wake ? connecting_end : accepting_end;
    }
    // The end's pipe is there, of a socket of `type`: the other end learns
    // the type (its greeting) and is woken for it.
    void attach(int end, int type);
    // The type of the socket at the other end of `end`, -1 until it is
    // there.
    int peer_type(int end) const { return ends_[1 - end].type.load(std::memory_order_acquire); }

    // Hands a message from `end` to the other end: false (nothing taken)
    // when the other end has gone.  The message is numbered on the way
    // (wire::Message::number).
    bool put(int end, wire::Message&& m);
    // The same for a control frame, which follows the messages put before.
    bool put_control(int end, uint8_t kind, uint64_t value);
    // What `end` has put and the other end not taken yet: messages and
    // their payload bytes.  While messages wait, the other end wakes `end`
    // when it takes some, so that a sender held at its high-water mark
    // learns that there is room again.
    size_t waiting_toward_peer(int end);
    size_t bytes_toward_peer(int end);
    // Whether the other end has gone.
    bool peer_gone(int end) const {
        return ends_[1 - end].gone.value.load(std::memory_order_acquire);
    }

    // What `end` takes out: up to `room` messages, and while their payload
    // stays under `budget` bytes (at least one message though), into
    // `inbox`; the control frames that came before them, and after the last
    // of them when nothing else is queued, into `controls`.  `gone` says
    // whether the other end has gone and nothing more is queued.  The count
    // of messages taken.  `from_loop`: the wake-up descriptor was found
    // readable, and is read here whatever the link thinks of it.
    size_t take(int end, std::deque<wire::Message>& inbox, size_t room, size_t budget,
                std::vector<wire::Control>& controls, bool& gone, bool from_loop);

    // Arms or disarms `end` (see above).  Arming it when something is
    // queued for it writes its descriptor at once, so that a sleep begun
    // now ends at once.
    void arm(int end, bool armed);

    // Makes the end's descriptor readable, so that its loop looks at it.
    void wake(int end);

    // The end has gone: what was queued for it is dropped, and the other
    // end is woken to see it.  Again is harmless.
    void close(int end);

private:
    // A flag or a count that a spinning reader looks at over and over, on
    // a cache line of its own, so that the looks do not slow down the
    // writes to what lies beside it (the mutex, the queues).
    template <typename T>
    struct alignas(64) Watched {
        std::atomic<T> value{};
    };
    struct Direction {  // toward one end
        std::deque<wire::Message> messages;
        std::deque<wire::Control> controls;
        uint64_t put = 0;      // messages put so far, for numbering
        size_t bytes = 0;      // payload bytes of `messages`
        bool watched = false;  // its sender waits for room, perhaps
        // Messages and control frames queued, as a look without the mutex
        // sees them: a reader that spins looks here first, and so does not
        // hold up its sender's put.
        Watched<size_t> ready;
    };
    struct End {
        int wake = -1;
        std::atomic<int> type{-1};
        bool armed = true;
        // `wake` was written and not read since; set under the mutex, and
        // looked at without it by a reader that is to read `wake` first.
        std::atomic<bool> signalled{false};
        Watched<bool> gone;
        // The other end took messages this end waited to see go while this
        // end was disarmed: arming it wakes it, as if they had come.
        bool room_made = false;
        Direction incoming;
    };
    // Under mutex_: marks `end` signalled when it is armed and not yet;
    // true when its descriptor is then to be written (outside the mutex).
    bool due_wake(int end);
    // Queues what `push` adds toward the other end of `end`, and wakes that
    // end; false when it has gone.
    template <typename Push>
    bool hand_over(int end, Push push);
    void write_wake(int end) const;
    void read_wake(int end) const;

    alignas(64) event::Mutex mutex_;  // held for a few steps: spun for, not slept on
    End ends_[2];
    int error_ = 0;
};

}  // namespace kro::transport
