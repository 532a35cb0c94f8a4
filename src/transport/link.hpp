// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// link.hpp - a connection between two sockets of this process that carries
// whole messages: no bytes, no encoding, no kernel in between.
//
// A link has two ends, the connecting one (0) and the accepting one (1);
// each is the connection of one pipe, whose context may not be the other's.
// Each direction is a queue (link_queue.hpp) of messages and of the control
// frames between them, in order, with one producer and one consumer at a
// time: an end puts and takes only under its context's lock.  The link has
// no lock: the ends meet in the queues and in a few flags, each written by
// one side and rarely, so that between two running threads a message moves
// the lines of its slot and its bytes and nothing else.  A message is moved
// in and moved out, its bytes never copied.
//
// Each end has a wake-up descriptor (an eventfd, the pipe's descriptor in
// its event loop), written when something arrives for an end that may be
// asleep ("armed"); an end whose thread reads it without sleeping
// (spinning, or reading before it waits) disarms it, and arms it again
// before it sleeps, so that between two running threads a message costs no
// system call.  An end is armed at first.  No wake-up is lost: whoever
// makes something due (a message, a control frame, room made, the other
// end gone) does it, then, after a full fence, looks at the end's `armed`;
// the end arms itself, then, after a full fence, looks at what is due.  One
// of the two sees the other.  The descriptors belong to the link and close
// with it, so that a write never reaches a descriptor the other end has
// closed and the system has given to someone else.
//
// An end that goes (its pipe dies) drops what was on its way to it and
// tells the other end, which takes what is still queued for it and then
// sees the connection closed, as a stream's reader sees its end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "message/wire.hpp"
#include "transport/link_queue.hpp"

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
    // when the other end has gone, or memory ran out (then the other end
    // is still there: peer_gone).  The message is numbered on the way
    // (wire::Message::number).
    bool put(int end, wire::Message&& m);
    // The same for a control frame, which follows the messages put before.
    bool put_control(int end, uint8_t kind, uint64_t value);
    // Whether fewer than `messages` messages and at most `bytes` of their
    // payload bytes are what `end` has put and the other end not taken yet.
    // When not, the other end wakes `end` when it takes some, so that a
    // sender held at its high-water mark learns that there is room again.
    // Asked by `end`'s side only.
    bool below_mark(int end, size_t messages, size_t bytes) {
        return ends_[1 - end].incoming.below(messages, bytes);
    }
    // Whether the other end has gone.
    bool peer_gone(int end) const { return ends_[1 - end].gone.load(std::memory_order_acquire); }

    // What `end` takes out: up to `room` messages, and while their payload
    // stays under `budget` bytes (at least one message though), into
    // `inbox`; the control frames that came before them, and those after
    // the last of them up to the next message, into `controls`.  `gone` says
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
    // end is woken to see it.  Again is harmless.  A put that crosses it
    // may still queue a message, which no one takes and which goes with
    // the link.
    void close(int end);

private:
    // What the other side looks at, on a line of its own, away from what
    // this side writes for every message.
    struct alignas(64) End {
        int wake = -1;
        std::atomic<int> type{-1};
        std::atomic<bool> armed{true};
        // `wake` was written and not read since; looked at by a reader that
        // is to read `wake` first.
        std::atomic<bool> signalled{false};
        std::atomic<bool> gone{false};
        // The other end took messages this end waited to see go: the next
        // arming wakes it, as if they had come, unless a wake-up did.
        std::atomic<bool> room_made{false};
        LinkQueue incoming;
    };
    // After something became due for `end`: a full fence, then `end`
    // woken if it is armed.
    void due(int end);
    // Writes the descriptor of `end` unless it is written and not read
    // yet, or the end has gone.
    void signal(int end);
    void write_wake(int end) const;
    void read_wake(int end) const;

    End ends_[2];
    int error_ = 0;
};

}  // namespace kro::transport
