// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fuzz_decoder - the wire decoder fed arbitrary bytes in arbitrary splits.
//
// Input: byte 0 picks the message size limit, byte 1 seeds the sizes of
// the pieces the stream is cut into, the rest is the stream (greeting and
// frames).  The stream is decoded three ways: whole, in pieces through
// feed, and in pieces through payload_space/payload_filled where a payload
// is being received (as a connection reads large frames); the piecewise
// ways also take the ping and pong counts now and then, as a connection
// does.  All three must agree with a reference reading of the format
// written here from its description, in the messages they hand out, in
// whether and where the stream is refused, in the control frames counted,
// and in the state they are left in.  While a message is unfinished, the
// memory the decoder holds for it must stay within three times the limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "message/wire.hpp"

namespace {

using kro::wire::Decoder;
using kro::wire::Message;

struct RefMessage {
    std::vector<std::vector<uint8_t>> frames;
    uint32_t id = 0;
    int64_t time_left = -1;
};

// A control frame other than a ping or a pong, with its body's value.
struct RefControl {
    uint8_t kind;
    uint64_t value;
    bool operator==(const RefControl&) const = default;
};

// The reference: the format as wire.hpp describes it.
struct Reference {
    std::vector<RefMessage> messages;
    bool failed = false;
    bool greeted = false;
    int peer_type = -1;
    bool in_message = false;  // a frame of an unfinished message has its header
    uint64_t remaining = 0;   // payload bytes owed by an unfinished frame
    uint64_t pings = 0;
    uint64_t pongs = 0;
    std::vector<RefControl> controls;
};

// The body a control kind carries when `from` (the sender's socket type,
// 3 request, 4 reply) sends it, or -1 where it may not: pings and pongs
// from either side; closing (3), given back (4, an id), limit (5, 8 bytes)
// and refused (6, an id) from a reply socket; cancel (8, an id) from a
// request socket.
int ref_body(uint8_t kind, int from) {
    if (kind == 1 || kind == 2) return 0;
    if (from == 4 && kind == 3) return 0;
    if (from == 4 && (kind == 4 || kind == 6)) return 4;
    if (from == 4 && kind == 5) return 8;
    if (from == 3 && kind == 8) return 4;
    return -1;
}

// What each frame after a message's first is charged against the limit.
constexpr uint64_t frame_charge = 16;

Reference read_reference(const uint8_t* p, size_t n, uint64_t limit) {
    Reference r;
    limit = limit < kro::wire::hard_max_message ? limit : kro::wire::hard_max_message;
    if (n < kro::wire::greeting_size) return r;
    if (p[0] != 0x7f || p[1] != 'K' || p[2] != 'R' || p[3] != 'O' || p[4] != 4 || p[6] != 0 ||
        p[7] != 0) {
        r.failed = true;
        return r;
    }
    r.greeted = true;
    r.peer_type = p[5];
    size_t at = kro::wire::greeting_size;
    RefMessage current;
    uint64_t total = 0;
    while (at < n) {
        uint8_t flags = p[at++];
        if (flags & 4) {
            // A control frame: exactly this flag, outside any message, and
            // a known kind.
            if (flags != 4 || !current.frames.empty()) {
                r.failed = true;
                return r;
            }
            if (at == n) return r;  // the kind byte is still to come
            uint8_t kind = p[at++];
            int body = ref_body(kind, r.peer_type);
            if (body < 0) {
                r.failed = true;
                return r;
            }
            if (n - at < static_cast<size_t>(body)) return r;  // its body is still to come
            uint64_t value = 0;
            for (int i = 0; i < body; ++i) value |= uint64_t{p[at + i]} << (8 * i);
            at += static_cast<size_t>(body);
            if (kind == 1) {
                ++r.pings;
            } else if (kind == 2) {
                ++r.pongs;
            } else {
                r.controls.push_back({kind, value});
            }
            continue;
        }
        // Bits 0 (more), 1 (long), 3 (id) and 4 (deadline); the id on a
        // message's first frame and on no other; a deadline only with an
        // id, and only from a request socket.
        if ((flags & ~0x1bu) || ((flags & 8) != 0) != current.frames.empty() ||
            ((flags & 0x10) && (!(flags & 8) || r.peer_type != 3))) {
            r.failed = true;
            return r;
        }
        if (flags & 8) {
            if (n - at < 4) return r;  // the id is still to come
            current.id = 0;
            for (size_t i = 0; i < 4; ++i) current.id |= uint32_t{p[at + i]} << (8 * i);
            at += 4;
            current.time_left = -1;
        }
        if (flags & 0x10) {
            if (n - at < 4) return r;  // the deadline is still to come
            current.time_left = 0;
            for (size_t i = 0; i < 4; ++i) current.time_left |= int64_t{p[at + i]} << (8 * i);
            at += 4;
        }
        size_t length_bytes = (flags & 2) ? 8 : 1;
        if (n - at < length_bytes) {
            r.in_message = !current.frames.empty();  // only a header has begun
            return r;
        }
        uint64_t size = 0;
        for (size_t i = 0; i < length_bytes; ++i) size |= uint64_t(p[at + i]) << (8 * i);
        at += length_bytes;
        uint64_t charge = current.frames.empty() ? 0 : frame_charge;
        if (size > limit || charge > limit - size || total > limit - size - charge) {
            r.failed = true;
            return r;
        }
        total += size + charge;
        r.in_message = true;
        if (n - at < size) {
            r.remaining = size - (n - at);
            return r;
        }
        current.frames.emplace_back(p + at, p + at + size);
        at += static_cast<size_t>(size);
        if (!(flags & 1)) {
            r.messages.push_back(std::move(current));
            current = RefMessage{};
            total = 0;
            r.in_message = false;
        }
    }
    return r;
}

[[noreturn]] void fail(const char* what) {
    // A report libFuzzer keeps, with the input that caused it.
    std::fprintf(stderr, "decoder disagrees with the reference: %s\n", what);
    std::abort();
}

void check_messages(const std::deque<Message>& got, const Reference& ref, uint64_t limit) {
    if (got.size() != ref.messages.size()) fail("number of messages");
    for (size_t m = 0; m < got.size(); ++m) {
        const Message& g = got[m];
        const RefMessage& r = ref.messages[m];
        if (g.sizes.size() != r.frames.size()) fail("number of frames");
        if (g.id != r.id) fail("request id");
        if (g.time_left != r.time_left) fail("time left");
        size_t at = 0;
        for (size_t f = 0; f < g.sizes.size(); ++f) {
            if (g.sizes[f] != r.frames[f].size()) fail("frame size");
            if (at + g.sizes[f] > g.body.size()) fail("sizes overrun the body");
            if (g.sizes[f] != 0 && std::memcmp(g.body.data() + at, r.frames[f].data(), g.sizes[f]))
                fail("frame bytes");
            at += g.sizes[f];
        }
        if (at != g.body.size()) fail("body longer than its frames");
        uint64_t charged = at + frame_charge * (g.sizes.size() - 1);
        if (g.sizes.empty() || charged > limit) fail("message over the limit handed out");
    }
}

// Piece sizes: mostly small, now and then large, from a tiny generator.
struct Pieces {
    uint32_t state;
    size_t next(size_t left) {
        state = state * 1103515245u + 12345u;
        uint32_t r = state >> 16;
        size_t size = (r & 3) == 0 ? (r >> 2) % 4096 + 1 : (r >> 2) % 16 + 1;
        return size < left ? size : left;
    }
    bool coin() {
        state = state * 1103515245u + 12345u;
        return (state >> 20) & 1;
    }
};

// Control frames taken from a decoder along the way.
struct Taken {
    uint64_t pings = 0;
    uint64_t pongs = 0;
    std::vector<RefControl> controls;
    void take_controls(Decoder& d) {
        for (const auto& c : d.controls()) controls.push_back({c.kind, c.value});
        d.controls().clear();
    }
};

void check_state(Decoder& d, bool ok, const Reference& ref, Taken taken = {}) {
    if (ok == ref.failed) fail("refused or not");
    if (d.failed() != ref.failed) fail("failed()");
    if (ref.failed) return;
    if (d.greeted() != ref.greeted) fail("greeted()");
    if (ref.greeted && d.peer_type() != ref.peer_type) fail("peer_type()");
    if (d.payload_remaining() != ref.remaining) fail("payload_remaining()");
    if (d.in_message() != ref.in_message) fail("in_message()");
    if (taken.pings + d.pings() != ref.pings) fail("pings counted");
    if (taken.pongs + d.pongs() != ref.pongs) fail("pongs counted");
    taken.take_controls(d);
    if (taken.controls != ref.controls) fail("control frames kept");
}

// Payload room and the list of frame sizes both grow by doubling, so an
// unfinished message may hold up to about three times the limit; a little
// more for the smallest allocations.
void check_held(const Decoder& d, uint64_t limit) {
    if (limit > kro::wire::hard_max_message) limit = kro::wire::hard_max_message;
    if (d.held_bytes() > 3 * limit + 1024) fail("memory held beyond the limit's bound");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const uint64_t limits[] = {
        uint64_t(1) << 30, kro::wire::hard_max_message, ~uint64_t(0), 0, 1, 255, 256, 1000, 65536};
    uint64_t limit = limits[data[0] % (sizeof limits / sizeof limits[0])];
    const uint8_t* stream = data + 2;
    size_t n = size - 2;
    Reference ref = read_reference(stream, n, limit);

    // Whole.
    {
        Decoder d(limit);
        std::deque<Message> out;
        bool ok = d.feed(stream, n, out);
        check_held(d, limit);
        check_messages(out, ref, limit);
        check_state(d, ok, ref);
    }
    // In pieces, through feed only, then mixing in the direct payload path.
    for (bool direct : {false, true}) {
        Decoder d(limit);
        std::deque<Message> out;
        Pieces pieces{data[1] * 2654435761u + (direct ? 1 : 0)};
        bool ok = true;
        Taken taken;
        size_t at = 0;
        while (at < n && ok) {
            size_t piece = pieces.next(n - at);
            if (direct && d.payload_remaining() > 0 && pieces.coin()) {
                auto space = d.payload_space(piece);
                if (space.empty()) fail("no payload space for a small piece");
                if (space.size() > piece || space.size() > d.payload_remaining())
                    fail("payload space too large");
                std::memcpy(space.data(), stream + at, space.size());
                d.payload_filled(space.size(), out);
                at += space.size();
            } else {
                ok = d.feed(stream + at, piece, out);
                at += piece;
            }
            check_held(d, limit);
            if (pieces.coin()) {
                taken.pings += d.take_pings();
                if (d.pings() != 0) fail("take_pings() left a count");
            }
            if (pieces.coin()) {
                taken.pongs += d.take_pongs();
                if (d.pongs() != 0) fail("take_pongs() left a count");
            }
            if (pieces.coin()) taken.take_controls(d);
        }
        if (!ok && at < n) {
            // Refused before the end: the decoder must take nothing more.
            if (d.feed(stream + at, n - at, out)) fail("fed after a refusal");
        }
        check_messages(out, ref, limit);
        check_state(d, ok && !d.failed(), ref, taken);
    }
    return 0;
}
