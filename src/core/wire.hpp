// wire.hpp - the wire format: a pure encoder and a pure, incremental decoder.
//
// A connection starts with an 8-byte greeting from each side:
//   0x7f 'K' 'R' 'O'  version (1)  socket type  0  0
// and then carries frames, each a header and its payload:
//   flags (1 byte: bit 0 = more frames follow, bit 1 = long length)
//   length: 1 byte, or 8 bytes little-endian when the long bit is set
//   payload: `length` bytes
// A message is a run of frames with the more bit set, ended by one without.
// Any other flag bit, a bad greeting, or a message over the size limit is a
// protocol error, after which the connection is dropped.
//
// The decoder does no I/O: it is fed bytes in any split and hands out whole
// messages only, so a peer lost in the middle of a message loses only that
// message.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <vector>

#include "core/bytes.hpp"

namespace kro::wire {

constexpr size_t greeting_size = 8;
constexpr uint8_t version = 1;
constexpr uint8_t flag_more = 1;
constexpr uint8_t flag_long = 2;
constexpr size_t max_header_size = 9;
// No message may exceed this, whatever the socket's limit says: it must fit
// a size_t with room to spare, on 32-bit systems too.
constexpr uint64_t hard_max_message =
    std::min<uint64_t>(uint64_t(1) << 62, std::numeric_limits<size_t>::max() / 2);

void encode_greeting(uint8_t out[greeting_size], int socket_type);
// Writes the header of a frame of `size` bytes; returns its length (2 or 9).
size_t encode_header(uint8_t out[max_header_size], bool more, uint64_t size);

// One message: its frames' bytes back to back, and each frame's size.
struct Message {
    Bytes body;
    std::vector<size_t> sizes;
};

class Decoder {
public:
    explicit Decoder(uint64_t max_message) : max_message_(max_message) {}

    void set_max_message(uint64_t max) { max_message_ = max; }

    // Consumes `n` bytes.  Each message completed is appended to `out`.
    // Returns false on a protocol error; the decoder then takes no more.
    bool feed(const uint8_t* data, size_t n, std::deque<Message>& out);

    // While a frame's payload is being received, the place where the next
    // payload bytes go (at most `limit` of them), so that a reader can fill
    // large frames without an intermediate copy.  Empty when not in a payload
    // or out of memory.  After writing into it, call payload_filled.
    std::span<uint8_t> payload_space(size_t limit);
    void payload_filled(size_t n, std::deque<Message>& out);

    // Payload bytes still owed by the frame being received (0 between frames).
    uint64_t payload_remaining() const { return remaining_; }
    bool greeted() const { return state_ != State::greeting; }
    int peer_type() const { return peer_type_; }
    bool failed() const { return state_ == State::failed; }
    // True in the middle of a message (some frame received, message not ended).
    bool in_message() const { return in_message_; }

private:
    enum class State { greeting, flags, length, payload, failed };

    // Moves header bytes from the input into header_ until `need` are
    // there; true once they are.
    bool collect(const uint8_t*& data, size_t& n, size_t need);
    bool start_frame(std::deque<Message>& out);
    void end_frame(std::deque<Message>& out);
    bool fail();

    State state_ = State::greeting;
    uint64_t max_message_;
    uint8_t header_[greeting_size] = {};
    size_t header_have_ = 0;  // bytes of greeting or length collected
    size_t header_need_ = 0;  // length bytes expected (1 or 8)
    uint8_t flags_ = 0;
    uint64_t remaining_ = 0;  // payload bytes still owed by this frame
    int peer_type_ = -1;
    bool in_message_ = false;
    Message current_;
};

}  // namespace kro::wire
