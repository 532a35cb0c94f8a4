// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// wire.hpp - the wire format: a pure encoder and a pure, incremental decoder.
//
// A connection starts with an 8-byte greeting from each side:
//   0x7f 'K' 'R' 'O'  version (4)  socket type  0  0
// Both ends must speak the same version of the format: there is no
// negotiation, and a greeting with any other version (or another magic, or
// a non-zero byte 6 or 7) is a protocol error.
//
// After the greeting come frames, each starting with a flags byte:
//   bit 0 (0x01) more: more frames of this message follow
//   bit 1 (0x02) long: the length takes 8 bytes, not 1
//   bit 2 (0x04) control: a control frame (below)
//   bit 3 (0x08) id: a 4-byte request id follows the flags byte
//   bit 4 (0x10) deadline: a 4-byte time left follows the id
//   bits 5-7     must be 0
// A data frame (control bit clear) goes on with its request id when the id
// bit is set, 4 bytes little-endian; then, when the deadline bit is set
// (only with the id bit, and only from a request socket), how many
// milliseconds the client will still wait for the reply, 4 bytes
// little-endian; then its length, 1 byte, or 8 bytes little-endian when the
// long bit is set; and then `length` bytes of payload.  A message is a run of data frames with the
// more bit set, ended by one without.  The first frame of every message carries the id bit and the
// frames after it do not: a request carries the id its request side chose, and the reply to it
// carries the same id back, so that a reply is matched to its request and to no other.
//
// A control frame is the flags byte 0x04 exactly (the more and long bits
// clear), one kind byte, and a body whose size the kind fixes.  It belongs
// to no message.  Kinds, and the side that may send them:
//   1 ping, 2 pong (either side, no body): heartbeats.  A connection that
//     has been quiet sends a ping, and the peer answers with a pong.
//   3 closing (reply side, no body): the socket takes no new requests.
//   4 given back (reply side, a 4-byte request id): a request that no
//     channel took, handed back untouched to be sent elsewhere.
//   5 limit (reply side, 8 bytes): the largest message the socket takes,
//     charged as below.
//   6 refused (reply side, a 4-byte request id): a request the socket did
//     not take because it is over its limit.
//   8 cancel (request side, a 4-byte request id): the client no longer
//     waits for that request's reply.
// A kind from the wrong side, or kind 0, 7 or above 8, is a protocol
// error.  A control frame may only come between messages, never between
// the frames of an unfinished message.  Version 1 had no control bit, so a
// peer of that version could not take a control frame for data (and is
// refused at its greeting anyway).  Version 2 had no request ids; version
// 3 had no deadlines and only pings and pongs.
//
// Size limit: each message is charged its payload bytes plus frame_cost
// (16) bytes for every frame after its first, and a message whose charge
// goes over the decoder's limit (the socket's, and never above
// hard_max_message) is a protocol error as soon as the frame header that
// takes it over arrives.  A message of exactly the limit in one
// frame is accepted; in k frames, its payload may be at most
// limit - 16 * (k - 1).  The frame cost is at least what the decoder keeps
// per frame (a size_t in the list of frame sizes, which may have as much
// room again for growth), so empty frames cannot pin memory the limit does
// not bound: an unfinished message holds at most about three times the
// limit (payload room of up to twice it, as buffers grow by doubling, and
// about the limit again in the size list).  A limit of 0 admits messages of
// one empty frame only.
//
// Anything else is a protocol error too: a flag bit outside bits 0-4, the
// control bit with another bit, an unknown control kind, a control frame
// inside a message, a message's first frame without an id, a later frame
// with one.  After a protocol error the decoder takes nothing more,
// and the connection is dropped.
//
// The decoder does no I/O: it is fed bytes in any split and hands out whole
// messages only, so a peer lost in the middle of a message loses only that
// message.  Pings and pongs are counted, not handed out (see pings()); the
// other control frames are kept for the connection to take (controls()).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "message/bytes.hpp"
#include "message/shared.hpp"

namespace kro::wire {

constexpr size_t greeting_size = 8;
constexpr uint8_t version = 4;
constexpr uint8_t flag_more = 1;
constexpr uint8_t flag_long = 2;
constexpr uint8_t flag_control = 4;
constexpr uint8_t flag_id = 8;
constexpr uint8_t flag_deadline = 0x10;
constexpr size_t id_size = 4;
constexpr size_t deadline_size = 4;
constexpr uint8_t control_ping = 1;
constexpr uint8_t control_pong = 2;
constexpr uint8_t control_closing = 3;
constexpr uint8_t control_given_back = 4;
constexpr uint8_t control_limit = 5;
constexpr uint8_t control_refused = 6;
constexpr uint8_t control_cancel = 8;
constexpr size_t max_header_size = 1 + id_size + deadline_size + 8;
constexpr size_t control_size = 2;  // a control frame without a body: flags and kind
constexpr size_t max_control_size = 2 + 8;
// The largest time left a deadline field carries, in milliseconds.
constexpr int64_t max_time_left = 0xffffffff;
// The body size of a control frame of `kind`, or -1 for a kind that `from`
// (the sending socket's type) may not send.
int control_body_size(uint8_t kind, int from);
// What each frame after a message's first counts against the size limit,
// on top of its payload.
constexpr uint64_t frame_cost = 16;
// No message may exceed this, whatever the socket's limit says: it must fit
// a size_t with room to spare, on 32-bit systems too.
constexpr uint64_t hard_max_message =
    std::min<uint64_t>(uint64_t(1) << 62, std::numeric_limits<size_t>::max() / 2);

void encode_greeting(uint8_t out[greeting_size], int socket_type);
// Writes the header of a frame of `size` bytes that continues a message;
// returns its length (2 or 9).
size_t encode_header(uint8_t out[max_header_size], bool more, uint64_t size);
// Writes the header of a message's first frame, with the message's request
// id and, when `time_left_ms` is not negative, its deadline (capped at
// max_time_left); returns its length (6 or 13, 4 more with a deadline).
size_t encode_first_header(uint8_t out[max_header_size], bool more, uint64_t size, uint32_t id,
                           int64_t time_left_ms = -1);
// The lengths of the headers the two functions above write.
constexpr size_t header_size(uint64_t size) { return size <= 0xff ? 2 : 9; }
constexpr size_t first_header_size(uint64_t size, int64_t time_left_ms = -1) {
    return 1 + id_size + (time_left_ms >= 0 ? deadline_size : 0) + (size <= 0xff ? 1 : 8);
}
// Writes a whole control frame (control_size bytes).  Neither may be sent
// between the frames of a message.
void encode_ping(uint8_t out[control_size]);
void encode_pong(uint8_t out[control_size]);
// Writes a control frame of `kind` with its body (`value`: the request id,
// or the limit); returns its length.
size_t encode_control(uint8_t out[max_control_size], uint8_t kind, uint64_t value = 0);

// A control frame received, other than a ping or a pong: its kind, its
// body's value (a request id, a limit; 0 for none), and how many messages
// the connection had completed before it (see Message::number), so that a
// frame about a request is known to have come after it, or before.
struct Control {
    uint8_t kind = 0;
    uint64_t value = 0;
    uint64_t messages_before = 0;
};

// One message: its request id, its frames' bytes back to back, and each
// frame's size.  The first frame may have been read straight into a
// receiver's own buffer instead (see Decoder::offer): `first` then points
// there, and `body` holds the frames after it.  A message handed over
// within the process may instead leave its frames in bytes that its sender
// shares (`shared`, from `shared_at` on), and `body` is empty: a frame sent
// from a message object reaches the receiver's without a copy.
struct Message {
    Bytes body;
    std::vector<size_t> sizes;
    uint8_t* first = nullptr;
    Shared shared;
    const uint8_t* shared_at = nullptr;
    // Where the frames after an offered first frame, or all of them, lie.
    const uint8_t* frames() const { return shared ? shared_at : body.data(); }
    uint32_t id = 0;
    // Milliseconds the client would still wait when it sent the request
    // (the deadline field), or -1 when it waits for ever.
    int64_t time_left = -1;
    // When a message with a deadline arrived, in nanoseconds of the
    // steady clock: set by the connection that decoded it (the decoder
    // reads no clock), 0 until then.
    int64_t arrived_ns = 0;
    // Its place among the messages the decoder completed, from 0.
    uint64_t number = 0;
    // The bytes of its frames together.
    size_t payload() const {
        size_t total = 0;
        for (size_t size : sizes) total += size;
        return total;
    }
};

// Gives a message whose first frame lies in an offered buffer (`first`)
// that frame back in a body of its own, in front of the frames after it, as
// if no offer had been made; `first_bytes` of it have arrived.  False when
// out of memory.
bool take_back(Message& m, size_t first_bytes);
// Why a decoder failed.
enum class Fault : uint8_t {
    none,
    not_greeting,  // the first bytes are not a greeting of this format
    version,       // a greeting of another version of the format
    too_large,     // a message over the size limit
    malformed,     // anything else the format does not allow
    memory,        // out of memory
};

class Decoder {
public:
    explicit Decoder(uint64_t max_message) : max_message_(max_message) {}

    // The size limit, as the rule in the comment at the top charges it.  A
    // lower limit applies from the next frame header on.
    void set_max_message(uint64_t max) { max_message_ = max; }
    uint64_t max_message() const { return max_message_; }

    // Consumes `n` bytes.  Each message completed is appended to `out`.
    // Returns false on a protocol error; the decoder then takes no more.
    bool feed(const uint8_t* data, size_t n, std::deque<Message>& out) {
        size_t used = 0;
        return feed_some(data, n, out, SIZE_MAX, used);
    }
    // The same, but stops once `room` messages have been completed (right
    // after the last of them) and sets `used` to the bytes consumed; the
    // rest is to be fed again later.  So that a peer's tiny messages can
    // never make a receiver hold far more messages than it has room for.
    bool feed_some(const uint8_t* data, size_t n, std::deque<Message>& out, size_t room,
                   size_t& used);

    // While a frame's payload is being received, the place where the next
    // payload bytes go (at most `limit` of them), so that a reader can fill
    // large frames without an intermediate copy.  Empty when not in a payload
    // or out of memory.  After writing into it, call payload_filled.
    std::span<uint8_t> payload_space(size_t limit);
    void payload_filled(size_t n, std::deque<Message>& out);

    // A receiver's buffer of `size` bytes for the first frame of the next
    // message to begin, if that message has the request id `id` (any id
    // when `any_id`): if its first frame fits and is at least offer_minimum
    // bytes, its payload is written there rather than into memory of the
    // decoder's own, which spares the receiver a copy.  The buffer must stay
    // valid until withdraw().  While the message is incomplete the bytes
    // there are no frame yet: the receiver must not use them.
    static constexpr size_t offer_minimum = size_t{64} * 1024;
    void offer(uint8_t* buffer, size_t size, uint32_t id, bool any_id) {
        offer_ = buffer;
        offer_size_ = size;
        offer_id_ = id;
        offer_any_id_ = any_id;
        offer_taken_ = false;
    }
    bool offered() const { return offer_ != nullptr; }
    // Ends the offer.  A message whose first frame went into the buffer and
    // that is still here (being received, or whole in `inbox`, not taken)
    // gets that frame back in a body of its own, as if no offer had been
    // made.  False when out of memory for that (the decoder has failed).
    bool withdraw(std::deque<Message>& inbox);

    // What the messages handed out since the last call are charged: their
    // payload and frame_cost for each frame.
    size_t take_delivered_charge() { return std::exchange(delivered_charge_, 0); }
    // How many messages were handed out since the last call.
    size_t take_delivered_messages() { return std::exchange(delivered_messages_, 0); }

    // Payload bytes still owed by the frame being received (0 between frames).
    uint64_t payload_remaining() const { return remaining_; }
    bool greeted() const { return state_ != State::greeting; }
    int peer_type() const { return peer_type_; }
    bool failed() const { return state_ == State::failed; }
    Fault fault() const { return fault_; }
    // True in the middle of a message (some frame received, message not ended).
    bool in_message() const { return in_message_; }

    // Control frames received, counted rather than handed out, so that they
    // cost no allocation.  pings() is the number of pings not yet answered:
    // the connection reads it after feeding, sends that many pongs and
    // resets it with take_pings(), which returns the count it clears.
    // pongs() counts pongs since the last take_pongs(), the same way: a
    // non-zero count says the peer answered a ping.
    uint64_t pings() const { return pings_; }
    uint64_t take_pings() { return std::exchange(pings_, 0); }
    uint64_t pongs() const { return pongs_; }
    uint64_t take_pongs() { return std::exchange(pongs_, 0); }
    // The other control frames received, in order, until the connection
    // takes them (after every feed, so that they are bounded by one read).
    std::vector<Control>& controls() { return controls_; }

    // Bytes of memory the unfinished message holds (its body's and its size
    // list's capacity); 0 between messages.  For tests and diagnostics.
    size_t held_bytes() const {
        return current_.body.capacity() + current_.sizes.capacity() * sizeof(size_t);
    }

private:
    enum class State {
        greeting,
        flags,
        id,
        deadline,
        length,
        control,
        control_body,
        payload,
        failed
    };

    // Moves header bytes from the input into header_ until `need` are
    // there; true once they are.
    bool collect(const uint8_t*& data, size_t& n, size_t need);
    // Where the payload of the frame being received goes next.
    bool in_offer() const { return current_.first != nullptr && current_.sizes.size() == 1; }
    uint8_t* offer_cursor() { return current_.first + (current_.sizes[0] - remaining_); }
    bool take_flags(uint8_t flags);
    bool take_control(uint8_t kind);
    bool keep_control(uint8_t kind, uint64_t value);
    bool start_frame(std::deque<Message>& out);
    void end_frame(std::deque<Message>& out);
    bool fail(Fault why = Fault::malformed);

    State state_ = State::greeting;
    Fault fault_ = Fault::none;
    uint64_t max_message_;
    uint8_t header_[greeting_size] = {};
    size_t header_have_ = 0;  // bytes of greeting or length collected
    size_t header_need_ = 0;  // length bytes expected (1 or 8)
    uint32_t id_ = 0;         // of the message being received
    int64_t time_left_ = -1;  // of the message being received
    uint8_t control_kind_ = 0;
    uint8_t flags_ = 0;
    uint64_t remaining_ = 0;  // payload bytes still owed by this frame
    int peer_type_ = -1;
    bool in_message_ = false;
    uint64_t pings_ = 0;
    uint64_t pongs_ = 0;
    std::vector<Control> controls_;
    uint64_t completed_ = 0;  // messages completed so far
    Message current_;
    uint64_t payload_ = 0;    // of the message being received, all its frames
    size_t room_ = SIZE_MAX;  // messages that may still be completed in this feed
    size_t delivered_charge_ = 0;
    size_t delivered_messages_ = 0;
    uint8_t* offer_ = nullptr;
    size_t offer_size_ = 0;
    uint32_t offer_id_ = 0;
    bool offer_any_id_ = false;
    bool offer_taken_ = false;  // by a message begun since the offer
};

}  // namespace kro::wire
