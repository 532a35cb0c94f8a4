// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// frames.hpp - the frames of one message as they are sent: their bytes
// back to back and their sizes, with the message's request id and time
// left as fields rather than encoded.
//
// A channel gathers the frames of a message this way while they come when
// the message goes over a link, which takes them over as a wire::Message
// without any encoding (each frame copied in once, and not again); and a
// request socket keeps its last request this way to send it again, to a
// link, which takes a copy of the frames, or to a byte stream, which
// encodes them as it writes them (encode).  A kept request changes only in
// its fields (one sent again carries less time left).  A link's receiver
// may write into the bytes it was handed, so a kept request's bytes are
// never shared with one: they must go again as they went the first time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "message/bytes.hpp"
#include "message/wire.hpp"

namespace kro {

class Frames {
public:
    Frames() = default;
    Frames(const Frames&) = delete;
    Frames& operator=(const Frames&) = delete;
    Frames(Frames&&) = default;
    Frames& operator=(Frames&&) = default;

    // The message's request id, and how long its client will still wait
    // for the reply, in milliseconds (-1: for ever).
    uint32_t id = 0;
    int64_t time_left = -1;

    bool empty() const { return sizes_.empty(); }
    size_t count() const { return sizes_.size(); }
    const std::vector<size_t>& sizes() const { return sizes_; }
    // The frames' bytes, back to back, and their count.
    const uint8_t* data() const { return body_.data(); }
    size_t payload() const { return body_.size(); }
    // The size of the frames in the wire format (see encode).
    size_t encoded_size() const;

    // Appends a copy of a frame of `size` bytes; false when out of memory
    // (nothing appended).
    bool add(const uint8_t* data, size_t size);
    // Takes off the frame appended last (its send failed: it is its
    // caller's again).
    void drop_last();

    // Reads frames of known sizes back out of their wire encoding, fed in
    // any split: each header is skipped, its length known from its frame's
    // size (the first frame's header is a message's first, with the id and
    // the time left of `into`), and each payload appended to `into`.  For
    // frames held encoded for a byte stream that go to a link after all,
    // or are kept: no byte of a header is looked at.
    class Reader {
    public:
        Reader(Frames& into, const std::vector<size_t>& sizes) : into_(into), sizes_(sizes) {}
        // False when out of memory.
        bool feed(const uint8_t* p, size_t n);

    private:
        bool next_frame();
        Frames& into_;
        const std::vector<size_t>& sizes_;
        size_t frame_ = 0;
        size_t skip_ = 0;  // header bytes of the current frame still to pass
        size_t copy_ = 0;  // payload bytes of the current frame still to copy
        bool started_ = false;
    };

    // Appends the frames in the wire format to `out`, as one whole message
    // with this id and time left; false when out of memory (`out` may have
    // grown then, its earlier bytes intact).
    bool encode(Bytes& out) const;
    // Moves the frames into `m` as a message (its body and sizes), with
    // the id and time left; this is left empty.
    void move_to(wire::Message& m);
    // Gives back frames that move_to gave `m`, whose hand-over failed.
    void take_back(wire::Message& m);
    // Makes `m` a message of a copy of these frames, with the id and time
    // left: the frames stay here, to be sent again.  False when out of
    // memory.
    bool copy_to(wire::Message& m) const;

    void clear();

private:
    Bytes body_;
    std::vector<size_t> sizes_;
};

}  // namespace kro
