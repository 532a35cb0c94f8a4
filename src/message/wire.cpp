// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// wire.cpp - encoder and incremental decoder of the wire format.
#include "message/wire.hpp"

#include <algorithm>
#include <cstring>

#include "message/recycle.hpp"

namespace kro::wire {

namespace {
// Turns message frames and control frames into header bytes, and turns a byte stream in any split
// back into whole messages. feed_some is a state machine: the greeting comes first, then each
// flags byte chooses the path through id, deadline, length and payload, or through a control kind
// and its body. Partial fields wait in header_ and the unfinished message in current_, so a call
// can stop at any byte. Large payloads can skip feed_some through payload_space and
// payload_filled, which must be called as a pair. A failure is final, since no state leads out of
// failed.
constexpr uint8_t magic[4] = {0x7f, 'K', 'R', 'O'};
}

void encode_greeting(uint8_t out[greeting_size], int socket_type) {
    std::memcpy(out, magic, sizeof magic);
    out[4] = version;
    out[5] = static_cast<uint8_t>(socket_type);
    out[6] = 0;
    out[7] = 0;
}

// The one-byte length holds up to 255. A size of 256 takes the long form: nine bytes, with 00 01
// and six zero bytes after the flags.
size_t encode_header(uint8_t out[max_header_size], bool more, uint64_t size) {
    uint8_t flags = more ? flag_more : 0;
    if (size <= 0xff) {
        out[0] = flags;
        out[1] = static_cast<uint8_t>(size);
        return 2;
    }
    out[0] = flags | flag_long;
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<uint8_t>(size >> (8 * i));
    return 9;
}

size_t encode_first_header(uint8_t out[max_header_size], bool more, uint64_t size, uint32_t id,
                           int64_t time_left_ms) {
    // The flags byte is written last, because the deadline and long bits are only known further
    // down. With a deadline and a size of 300, the length starts at offset 9 and the header is 17
    // bytes, which is max_header_size.
    uint8_t flags = (more ? flag_more : 0) | flag_id;
    for (size_t i = 0; i < id_size; ++i) out[1 + i] = static_cast<uint8_t>(id >> (8 * i));
    size_t at = 1 + id_size;
    if (time_left_ms >= 0) {
        flags |= flag_deadline;
        // Capped before the cast, which would otherwise wrap a long wait into a short one. A time
        // left of 0 is still sent as a deadline; only a negative one means none.
        auto left = static_cast<uint32_t>(std::min(time_left_ms, max_time_left));
        for (size_t i = 0; i < deadline_size; ++i)
            out[at + i] = static_cast<uint8_t>(left >> (8 * i));
        at += deadline_size;
    }
    if (size <= 0xff) {
        out[0] = flags;
        out[at] = static_cast<uint8_t>(size);
        return at + 1;
    }
    out[0] = flags | flag_long;
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(size >> (8 * i));
    return at + 8;
}

// 0 and -1 differ here: 0 is a valid kind without a body, -1 makes take_control fail the
// connection.
int control_body_size(uint8_t kind, int from) {
    constexpr int request = 3;  // the socket types, as the greeting gives them
    constexpr int reply = 4;
    switch (kind) {
    case control_ping:
    case control_pong:
        return 0;
    case control_closing:
        return from == reply ? 0 : -1;
    case control_given_back:
    case control_refused:
        return from == reply ? static_cast<int>(id_size) : -1;
    case control_limit:
        return from == reply ? 8 : -1;
    case control_cancel:
        return from == request ? static_cast<int>(id_size) : -1;
    default:
        return -1;
    }
}

size_t encode_control(uint8_t out[max_control_size], uint8_t kind, uint64_t value) {
    out[0] = flag_control;
    out[1] = kind;
    size_t body =
        kind == control_limit ? 8
        : (kind == control_given_back || kind == control_refused || kind == control_cancel)
            ? id_size
            : 0;
    // Only the low `body` bytes of `value` are sent, so a request id uses its low four. The frame
    // is 2, 6 or 10 bytes long.
    for (size_t i = 0; i < body; ++i) out[2 + i] = static_cast<uint8_t>(value >> (8 * i));
    return 2 + body;
}

void encode_ping(uint8_t out[control_size]) {
    out[0] = flag_control;
    out[1] = control_ping;
}

void encode_pong(uint8_t out[control_size]) {
    out[0] = flag_control;
    out[1] = control_pong;
}

// Returns false so that callers can fail and return in one statement. The unfinished message is
// dropped, and with it any pointer into an offered buffer; messages already handed out are not
// touched.
bool Decoder::fail(Fault why) {
    state_ = State::failed;
    fault_ = why;
    current_ = Message{};
    return false;
}

bool Decoder::take_flags(uint8_t flags) {
    flags_ = flags;
    if (flags & flag_control) {
        // Exactly the control bit, and only between messages.
        if (flags != flag_control || in_message_) return fail();
        state_ = State::control;
        return true;
    }
    if (flags & ~(flag_more | flag_long | flag_id | flag_deadline)) return fail();
    // A message's first frame carries its id, and no later frame does; a
    // deadline only with an id, and only from a request socket.
    if (((flags & flag_id) != 0) == in_message_) return fail();
    if ((flags & flag_deadline) && (!(flags & flag_id) || peer_type_ != 3)) return fail();
    header_have_ = 0;
    // Set now for the length field, which may come only after the id and deadline. Those two pass
    // their own sizes to collect and must leave this value alone.
    header_need_ = (flags & flag_long) ? 8 : 1;
    state_ = (flags & flag_id) ? State::id : State::length;
    return true;
}

bool Decoder::take_control(uint8_t kind) {
    int body = control_body_size(kind, peer_type_);
    if (body < 0) return fail();
    if (kind == control_ping) {
        ++pings_;
    } else if (kind == control_pong) {
        ++pongs_;
    } else if (body == 0) {
        return keep_control(kind, 0);
    } else {
        control_kind_ = kind;
        header_have_ = 0;
        header_need_ = static_cast<size_t>(body);
        state_ = State::control_body;
        return true;
    }
    state_ = State::flags;
    return true;
}

bool Decoder::keep_control(uint8_t kind, uint64_t value) {
    try {
        // completed_ places the frame among the messages: after messages 0 and 1 it is 2, so a
        // message came earlier exactly when its number is below messages_before.
        controls_.push_back(Control{kind, value, completed_});
    } catch (const std::bad_alloc&) {
        return fail(Fault::memory);
    }
    state_ = State::flags;
    return true;
}

bool Decoder::start_frame(std::deque<Message>& out) {
    uint64_t size = 0;
    for (size_t i = 0; i < header_need_; ++i) size |= uint64_t(header_[i]) << (8 * i);
    uint64_t limit = std::min(max_message_, hard_max_message);
    // What the message is charged so far, its payload and frame_cost for
    // each frame after the first, and what this frame adds.  Both stay
    // within a limit (at most 2^62) once `size` is, so neither overflows.
    size_t frames = current_.sizes.size();
    // payload_ keeps the previous message's total until a new first frame arrives here.
    if (frames == 0) payload_ = 0;
    uint64_t charged = payload_ + (frames == 0 ? 0 : frame_cost * (frames - 1));
    if (size > limit) return fail(Fault::too_large);
    uint64_t charge = size + (frames == 0 ? 0 : frame_cost);
    // Compared by subtraction so that no sum can pass the limit unseen. With a limit of 100 and a
    // first frame of 50, a second frame of 34 is charged 50 and just fits; one of 35 is refused.
    if (charge > limit || charged > limit - charge) return fail(Fault::too_large);
    if (frames == 0) {
        // A new message: start from buffers that earlier messages left.
        if (current_.sizes.capacity() == 0) current_.sizes = recycle::sizes();
        current_.id = id_;
        current_.time_left = time_left_;
        // An offer serves one message at most: offer_taken_ stays set until the next offer or
        // withdraw. A first frame that does not match leaves the offer open for a later message.
        if (offer_ != nullptr && !offer_taken_ && size >= offer_minimum && size <= offer_size_ &&
            (offer_any_id_ || offer_id_ == id_)) {
            current_.first = offer_;
            offer_taken_ = true;
        }
    }
    // A body with nothing in it yet starts from a buffer that earlier
    // messages left, with room for this frame, so that it does not grow
    // step by step (and page by fresh page) as the payload comes.
    bool into_offer = frames == 0 && current_.first != nullptr;
    if (!into_offer && current_.body.empty() && current_.body.capacity() < size) {
        Bytes kept = recycle::bytes(static_cast<size_t>(size));
        if (kept.capacity() != 0) {
            recycle::give(std::move(current_.body));
            current_.body = std::move(kept);
        }
    }
    try {
        current_.sizes.push_back(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return fail(Fault::memory);
    }
    in_message_ = true;
    payload_ += size;
    remaining_ = size;
    // An empty frame ends at once. In the payload state it would wait for another input byte, and
    // a message ending in it would be held back until then.
    if (size == 0) {
        end_frame(out);
    } else {
        state_ = State::payload;
    }
    return true;
}

void Decoder::end_frame(std::deque<Message>& out) {
    state_ = State::flags;
    // With more frames to come, in_message_ stays true, which makes take_flags refuse a control
    // frame or a second id.
    if (flags_ & flag_more) return;
    in_message_ = false;
    // Here every frame is charged, the first included, unlike in the limit check: three frames
    // with 100 bytes together count 148, against 132 there.
    delivered_charge_ += static_cast<size_t>(payload_) + current_.sizes.size() * frame_cost;
    current_.number = completed_++;
    out.push_back(std::move(current_));
    ++delivered_messages_;
    // Resets the fields a move leaves as they were, above all `first`, so that the next message
    // does not write into the old offered buffer.
    current_ = Message{};
    --room_;
}

// Gathers a field across calls: with 1 of 4 bytes held and 2 given, it takes both and returns
// false. The caller must see header_have_ back at 0 before the next field starts, and `need` must
// not exceed the 8 bytes of header_.
bool Decoder::collect(const uint8_t*& data, size_t& n, size_t need) {
    size_t take = std::min(n, need - header_have_);
    std::memcpy(header_ + header_have_, data, take);
    header_have_ += take;
    data += take;
    n -= take;
    return header_have_ == need;
}

// Whatever is left when `room` runs out stays unconsumed, even control frames. `used` is not
// written when a step inside the loop fails.
bool Decoder::feed_some(const uint8_t* data, size_t n, std::deque<Message>& out, size_t room,
                        size_t& used) {
    const uint8_t* start = data;
    room_ = room;
    while (n > 0 && room_ != 0) {
        switch (state_) {
        case State::failed:
            return false;
        case State::greeting: {
            if (!collect(data, n, greeting_size)) break;
            if (std::memcmp(header_, magic, sizeof magic) != 0 || header_[6] != 0 ||
                header_[7] != 0)
                return fail(Fault::not_greeting);
            if (header_[4] != version) return fail(Fault::version);
            peer_type_ = header_[5];
            header_have_ = 0;
            state_ = State::flags;
            break;
        }
        case State::flags:
            --n;
            if (!take_flags(*data++)) return false;
            break;
        case State::control:
            --n;
            if (!take_control(*data++)) return false;
            break;
        case State::id: {
            const uint8_t* id = data;
            if (header_have_ != 0 || n < id_size) {
                // Split across reads: gathered in header_ first.
                if (!collect(data, n, id_size)) break;
                id = header_;
                header_have_ = 0;
            } else {
                data += id_size;
                n -= id_size;
            }
            id_ = uint32_t{id[0]} | uint32_t{id[1]} << 8 | uint32_t{id[2]} << 16 |
                  uint32_t{id[3]} << 24;
            // Cleared for each message, so that one without a deadline does not inherit the last
            // one's.
            time_left_ = -1;
            state_ = (flags_ & flag_deadline) ? State::deadline : State::length;
            break;
        }
        case State::deadline:
            if (!collect(data, n, deadline_size)) break;
            time_left_ = int64_t{header_[0]} | int64_t{header_[1]} << 8 |
                         int64_t{header_[2]} << 16 | int64_t{header_[3]} << 24;
            header_have_ = 0;
            state_ = State::length;
            break;
        case State::control_body: {
            if (!collect(data, n, header_need_)) break;
            uint64_t value = 0;
            for (size_t i = 0; i < header_need_; ++i) value |= uint64_t(header_[i]) << (8 * i);
            header_have_ = 0;
            if (!keep_control(control_kind_, value)) return false;
            break;
        }
        case State::length:
            if (collect(data, n, header_need_) && !start_frame(out)) return false;
            break;
        case State::payload: {
            size_t take = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
            if (in_offer()) {
                std::memcpy(offer_cursor(), data, take);
            } else if (!current_.body.append(data, take)) {
                return fail(Fault::memory);
            }
            data += take;
            n -= take;
            remaining_ -= take;
            if (remaining_ == 0) end_frame(out);
            break;
        }
        }
    }
    used = static_cast<size_t>(data - start);
    // Checks the state again, because a failed decoder given no bytes, or no room, never enters
    // the loop.
    return state_ != State::failed;
}

// The span points into the body or the offered buffer, so fill it and call payload_filled before
// feeding or withdrawing.
std::span<uint8_t> Decoder::payload_space(size_t limit) {
    if (state_ != State::payload) return {};
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, limit));
    if (in_offer()) return {offer_cursor(), want};
    // Grow geometrically rather than by the announced size at once, so that a
    // peer announcing a huge frame and sending nothing costs little memory.
    if (!current_.body.reserve(current_.body.size() + want)) return {};
    return {current_.body.data() + current_.body.size(), want};
}

// `n` must not exceed the span's length, or remaining_ would wrap below zero.
void Decoder::payload_filled(size_t n, std::deque<Message>& out) {
    if (!in_offer()) current_.body.grow(n);  // within the space reserved by payload_space
    remaining_ -= n;
    if (remaining_ == 0) end_frame(out);
}

bool take_back(Message& m, size_t first_bytes) {
    // The new body is built completely before the old one is given up, so running out of memory
    // leaves the message as it was.
    Bytes body = recycle::bytes(first_bytes + m.body.size());
    if (!body.reserve(first_bytes + m.body.size())) return false;
    body.append(m.first, first_bytes);
    body.append(m.body.data(), m.body.size());
    recycle::give(std::move(m.body));
    m.body = std::move(body);
    m.first = nullptr;
    return true;
}

// Must run before the receiver's buffer goes away. Once `first` is cleared, in_offer turns false
// and the rest of a half-received frame is appended to the body.
bool Decoder::withdraw(std::deque<Message>& inbox) {
    uint8_t* offered = std::exchange(offer_, nullptr);
    if (!std::exchange(offer_taken_, false)) return true;
    if (current_.first == offered) {
        // Still being received: as much of the first frame as came.
        size_t have = current_.sizes.size() == 1
                          ? static_cast<size_t>(current_.sizes[0] - remaining_)
                          : current_.sizes[0];
        return take_back(current_, have) || fail(Fault::memory);
    }
    for (Message& m : inbox) {
        if (m.first == offered) return take_back(m, m.sizes[0]) || fail(Fault::memory);
    }
    return true;  // the receiver took it
}

}  // namespace kro::wire
