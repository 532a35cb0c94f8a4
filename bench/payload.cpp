// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// payload.cpp - see payload.hpp.
#include "payload.hpp"

#include <cstring>

#include "harness.hpp"

namespace bench {

// Builds one client's request frames once, restamps them for each round trip and checks replies
// against them. The tag that stamp leaves behind is what check compares with, so a reply must be
// checked before the next stamp; a mismatch ends the run through die.
Payload::Payload(Shape shape, std::uint64_t client)
    : shape_(shape),
      client_(client),
      request_(shape.frames),
      reply_(shape.frames),
      frames_(shape.frames) {
    if (shape.frames == 0 || shape.frame_size < 16) die("payload: bad shape");
    for (size_t f = 0; f < shape.frames; ++f) {
        // Both buffers are written here, so their pages are resident before
        // any measurement starts.
        request_[f].resize(shape.frame_size);
        reply_[f].assign(shape.frame_size, 0);
        // Kept modulo 256, so frame 1 has 14 at byte 2 (262 + 7 + 1 = 270); the frame's share
        // makes neighbouring frames differ for the full check.
        for (size_t i = 0; i < shape.frame_size; ++i)
            request_[f][i] = static_cast<unsigned char>(i * 131 + f * 7 + 1);
        frames_[f] = {request_[f].data(), request_[f].size()};
    }
}

const Frame* Payload::stamp(std::uint64_t round) {
    // The round has the low 40 bits to itself: client 3, round 5 gives 0x30000000005. A round of
    // 2^40 or more would run into the client's number.
    tag_ = client_ << 40 | round;
    for (auto& frame : request_) {
        std::memcpy(frame.data(), &tag_, sizeof tag_);
        std::memcpy(frame.data() + frame.size() - sizeof tag_, &tag_, sizeof tag_);
    }
    return frames_.data();
}

void Payload::check(size_t frame, size_t size, bool more, bool full) const {
    check(frame, Frame{reply_[frame].data(), size}, more, full);
}

void Payload::check(size_t frame, Frame view, bool more, bool full) const {
    const bool last = frame + 1 == shape_.frames;
    const size_t size = view.size;
    // Comes before the stamps are read: the constructor insists on 16 bytes or more, so a frame of
    // the right size holds both.
    if (size != shape_.frame_size)
        die("reply frame %zu: %zu bytes, expected %zu", frame, size, shape_.frame_size);
    if (more == last) die("reply frame %zu: more-flag %d, expected %d", frame, more, !last);
    const auto* got = static_cast<const unsigned char*>(view.data);
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, got, sizeof head);
    std::memcpy(&tail, got + size - sizeof tail, sizeof tail);
    if (head != tag_ || tail != tag_)
        die("reply frame %zu: stamps %llx/%llx, expected %llx (a reply to another request)", frame,
            static_cast<unsigned long long>(head), static_cast<unsigned long long>(tail),
            static_cast<unsigned long long>(tag_));
    if (full && std::memcmp(got, request_[frame].data(), size) != 0)
        die("reply frame %zu: bytes differ from the request", frame);
}

}  // namespace bench
