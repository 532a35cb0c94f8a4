// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// pipe_link.cpp - a pipe that is one end of a link within the process:
// messages handed to the other end whole, and taken from it into the inbox.
//
// A message of one frame, the usual kind, is made here from the caller's
// frame: its bytes copied once, or, for a frame of a message object, shared
// with it (no copy at all).  A message of several frames, or a request kept
// whole to send again, comes as the frames its channel gathered
// (message/frames.hpp), which become the message as they are: nothing is
// encoded or decoded on the way.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/context.hpp"
#include "core/pipe.hpp"
#include "message/recycle.hpp"

namespace kro {

namespace {
// Frames of message objects at least this large are shared rather than
// copied: below it the copy costs less than the count of owners.
constexpr size_t share_at = 256;

// What a message counts against a receiver's size limit (see wire.hpp).
uint64_t limit_charge(const wire::Message& m) {
    uint64_t frames = m.sizes.empty() ? 0 : m.sizes.size() - 1;
    return frames * wire::frame_cost + m.payload();
}
}  // namespace

void Pipe::link_gone() {
    // A put the link refused while the other end is there: out of memory.
    if (!broken_ && !link_->peer_gone(end_)) return (void)fail();
    if (!broken_) note_fault("connection closed by the peer", true);
    broken_ = true;
}

bool Pipe::link_send(const uint8_t* data, size_t size, uint32_t id, int64_t time_left,
                     const Shared* owner) {
    if (!broken() && link_->peer_gone(end_)) link_gone();
    if (broken()) return false;
    wire::Message m;
    m.id = id;
    m.time_left = time_left;
    m.sizes = recycle::sizes();
    try {
        m.sizes.push_back(size);
    } catch (const std::bad_alloc&) {
        return fail(), true;
    }
    if (owner != nullptr && size >= share_at) {
        m.shared = *owner;
        m.shared_at = data;
    } else {
        m.body = recycle::bytes(size);
        if (!m.body.append(data, size)) return fail(), true;
    }
    counts.messages_sent.add();
    counts.bytes_sent.add(size);
    if (!link_->put(end_, std::move(m))) {
        link_gone();
        return false;  // nothing went: the message is the caller's still
    }
    return true;
}

bool Pipe::link_send_frames(Frames& frames, bool take) {
    if (!broken() && link_->peer_gone(end_)) link_gone();
    if (broken()) return false;
    wire::Message m;
    if (take) {
        frames.move_to(m);
    } else if (!frames.copy_to(m)) {
        fail();  // out of memory: the connection goes, the message stays the caller's
        return false;
    }
    const size_t payload = m.payload();
    if (!link_->put(end_, std::move(m))) {
        link_gone();
        // Nothing went (put takes nothing when it fails): the frames are the
        // caller's still.
        if (take) frames.take_back(m);  // NOLINT(bugprone-use-after-move)
        return false;
    }
    counts.messages_sent.add();
    counts.bytes_sent.add(payload);
    return true;
}

bool Pipe::link_control(uint8_t kind, uint64_t value) {
    // Between messages always: a link is never in the middle of one.
    if (!link_->put_control(end_, kind, value)) link_gone();
    return true;
}

bool Pipe::link_read(bool unbounded, bool from_loop, bool may_end) {
    if (dead_) return false;
    size_t room = SIZE_MAX;
    size_t budget = SIZE_MAX;
    if (!unbounded) {
        room = wants_input() ? receive_hwm_ - std::min(inbox_.size(), receive_hwm_) : 0;
        budget = inbox_bytes_ < input_budget_ ? input_budget_ - inbox_bytes_ : 0;
    }
    const size_t before = inbox_.size();
    bool gone = false;
    size_t got = link_->take(end_, inbox_, room, budget, decoder_.controls(), gone, from_loop);
    for (size_t i = before; i < inbox_.size(); ++i) {
        const wire::Message& m = inbox_[i];
        if (limit_charge(m) > decoder_.max_message()) {
            // As a byte stream's decoder would: what came before it stays.
            inbox_.resize(i);
            note_protocol_fault("a message over the size limit (KRO_OPTION_MAX_MESSAGE_SIZE)");
            return fail();
        }
        counts.bytes_received.add(m.payload());
        inbox_bytes_ += charge(m);
    }
    counts.messages_received.add(got);
    if (owner == nullptr) {
        inbox_.clear();  // lingering: input is not wanted
        inbox_bytes_ = 0;
        decoder_.controls().clear();
    } else if (got != 0) {
        stamp_arrivals(before);
    }
    if (gone) {
        if (may_end) {
            note_fault("connection closed by the peer", true);
            return fail();
        }
        link_->wake(end_);  // the loop sees the end
    }
    if (!wants_input()) sync_interest();
    return true;
}

}  // namespace kro
