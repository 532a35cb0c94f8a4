// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// pipe_link.cpp - a pipe that is one end of a link within the process:
// messages handed to the other end whole, and taken from it into the inbox.
//
// A message of one frame, the usual kind, is made here from the caller's
// frame: its bytes copied once, or, for a frame of a message object, shared
// with it (no copy at all).  A message whose frames a channel held back, or
// kept whole to send again, comes encoded; the pipe's assembler, a decoder
// of its own, makes the message of it (copying each frame once).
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

bool Pipe::link_assemble(const uint8_t* p, size_t n) {
    if (!assembler_) {
        try {
            assembler_ = std::make_unique<wire::Decoder>(wire::hard_max_message);
        } catch (const std::bad_alloc&) {
            return fail();
        }
        // It takes the frames as the other end would from this socket.
        uint8_t greeting[wire::greeting_size];
        wire::encode_greeting(greeting, link_->peer_type(1 - end_));
        if (!assembler_->feed(greeting, sizeof greeting, assembled_)) return fail();
    }
    if (n != 0 && !assembler_->feed(p, n, assembled_)) return fail();
    return true;
}

void Pipe::link_put_assembled() {
    while (!assembled_.empty()) {
        wire::Message m = std::move(assembled_.front());
        assembled_.pop_front();
        counts.messages_sent.add();
        counts.bytes_sent.add(m.payload());
        if (!link_->put(end_, std::move(m))) link_gone();
    }
    if (mid_message_) return;
    for (const wire::Control& c : held_controls_)
        if (!link_->put_control(end_, c.kind, c.value)) link_gone();
    held_controls_.clear();
}

bool Pipe::link_send(Bytes& flat, Outbox& head, const uint8_t* data, size_t size, bool more,
                     uint32_t id, int64_t time_left, const Shared* owner) {
    const bool begins = !mid_message_;
    if (!broken() && link_->peer_gone(end_)) link_gone();
    if (broken()) {
        if (begins) return false;
        flat.clear();
        head.clear();
        mid_message_ = more;
        if (!more) assembler_.reset();  // with the part of the message it held
        return true;                    // the message under way is lost with the connection
    }
    if (begins && !more && flat.empty() && head.empty()) {
        // One frame: the message is made here, and handed over.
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
    // Frames held encoded, or a message over several sends: assembled.
    uint8_t header[wire::max_header_size];
    const size_t header_size = begins && flat.empty() && head.empty()
                                   ? wire::encode_first_header(header, more, size, id, time_left)
                                   : wire::encode_header(header, more, size);
    bool ok = link_assemble(flat.data(), flat.size());
    flat.clear();
    while (ok && !head.empty()) {
        iovec iov[16];
        size_t total = 0;
        int count = head.gather(iov, 16, total);
        for (int i = 0; ok && i < count; ++i)
            ok = link_assemble(static_cast<const uint8_t*>(iov[i].iov_base), iov[i].iov_len);
        head.consume(total);
    }
    head.clear();
    ok = ok && link_assemble(header, header_size) && link_assemble(data, size);
    mid_message_ = more;
    if (!ok) return true;  // out of memory: the pipe is dead, the message lost
    link_put_assembled();
    return true;
}

bool Pipe::link_control(uint8_t kind, uint64_t value) {
    if (mid_message_) {
        // Between messages only: after the last frame of the one under way.
        try {
            held_controls_.push_back(wire::Control{kind, value, 0});
        } catch (const std::bad_alloc&) {
            return fail();
        }
        return true;
    }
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
