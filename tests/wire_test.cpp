// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of the wire format's decoder: whole messages only, from any split
// of the bytes, control frames counted, the size limit charged per frame,
// and protocol errors refused without harm.
#include "message/wire.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using kro::wire::Decoder;
using kro::wire::Message;

using Bytes = std::vector<uint8_t>;

Bytes greeting(int type = 4) {
    Bytes g(kro::wire::greeting_size);
    kro::wire::encode_greeting(g.data(), type);
    return g;
}

// Appends a message of the given frames to `out`, encoded, with request id
// `id`.
void encode(Bytes& out, const std::vector<std::string>& frames, uint32_t id = 7) {
    for (size_t i = 0; i < frames.size(); ++i) {
        uint8_t header[kro::wire::max_header_size];
        bool more = i + 1 < frames.size();
        size_t n = i == 0 ? kro::wire::encode_first_header(header, more, frames[i].size(), id)
                          : kro::wire::encode_header(header, more, frames[i].size());
        out.insert(out.end(), header, header + n);
        out.insert(out.end(), frames[i].begin(), frames[i].end());
    }
}

void ping(Bytes& out) {
    uint8_t frame[kro::wire::control_size];
    kro::wire::encode_ping(frame);
    out.insert(out.end(), frame, frame + sizeof frame);
}

void pong(Bytes& out) {
    uint8_t frame[kro::wire::control_size];
    kro::wire::encode_pong(frame);
    out.insert(out.end(), frame, frame + sizeof frame);
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> frames_of(const Message& m) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t size : m.sizes) {
        out.emplace_back(reinterpret_cast<const char*>(m.body.data()) + at, size);
        at += size;
    }
    return out;
}

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31);
    return s;
}

const std::vector<std::vector<std::string>> messages = {
    {""},
    {"a"},
    {pattern(32, 'x'), pattern(32, 'y')},
    {pattern(255, 'a'), pattern(256, 'b'), ""},
    {"", "", ""},
    {pattern(70000, 'c')},
};

struct Decoded {
    std::deque<Message> messages;
    uint64_t pings = 0;  // summed over take_pings after every piece
    uint64_t pongs = 0;
};

// Feeds `bytes` in pieces whose sizes come from `next_piece`, taking the
// control counts after each piece as a connection would.
template <typename Next>
Decoded feed_split(const Bytes& bytes, Next next_piece) {
    Decoder d(1 << 30);
    Decoded got;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = std::min(next_piece(), bytes.size() - at);
        EXPECT_TRUE(d.feed(bytes.data() + at, n, got.messages));
        at += n;
        got.pings += d.take_pings();
        got.pongs += d.take_pongs();
        EXPECT_EQ(d.pings(), 0u) << "take_pings left a count behind";
        EXPECT_EQ(d.pongs(), 0u) << "take_pongs left a count behind";
    }
    EXPECT_FALSE(d.in_message());
    return got;
}

struct Split {
    const char* name;
    std::function<size_t()> next;
};

std::vector<Split> splits(std::mt19937& rng) {
    return {
        {"all at once", [] { return SIZE_MAX; }},
        {"byte by byte", [] { return size_t(1); }},
        {"random small", [&] { return size_t(rng() % 13 + 1); }},
        {"random large", [&] { return size_t(rng() % 5000 + 1); }},
    };
}

TEST(WireFormat, GreetingFramesAndControlFramesHaveTheirDocumentedBytes) {
    EXPECT_EQ(greeting(3), (Bytes{0x7f, 'K', 'R', 'O', 4, 3, 0, 0}));
    Bytes controls;
    ping(controls);
    pong(controls);
    EXPECT_EQ(controls, (Bytes{0x04, 0x01, 0x04, 0x02}));
    // A first frame carries the id after its flags; later frames do not.
    Bytes message;
    encode(message, {"ab", std::string(256, 'c')}, 0x04030201);
    Bytes head(message.begin(), message.begin() + 8);
    EXPECT_EQ(head, (Bytes{0x09, 1, 2, 3, 4, 2, 'a', 'b'}));
    Bytes second(message.begin() + 8, message.begin() + 17);
    EXPECT_EQ(second, (Bytes{0x02, 0, 1, 0, 0, 0, 0, 0, 0}));
    Bytes long_first(kro::wire::max_header_size);
    EXPECT_EQ(kro::wire::encode_first_header(long_first.data(), false, 300, 0xffffffff), 13u);
    long_first.resize(13);
    EXPECT_EQ(long_first, (Bytes{0x0a, 0xff, 0xff, 0xff, 0xff, 44, 1, 0, 0, 0, 0, 0, 0}));
}

// A deadline follows the id of a first frame; control frames carry the body
// their kind fixes, little-endian.
TEST(WireFormat, DeadlinesAndControlFramesHaveTheirDocumentedBytes) {
    Bytes h(kro::wire::max_header_size);
    h.resize(kro::wire::encode_first_header(h.data(), true, 3, 0x04030201, 0x0a0b0c0d));
    EXPECT_EQ(h, (Bytes{0x19, 1, 2, 3, 4, 0x0d, 0x0c, 0x0b, 0x0a, 3}));
    h.resize(kro::wire::max_header_size);
    h.resize(kro::wire::encode_first_header(h.data(), false, 300, 1, int64_t(1) << 40));
    EXPECT_EQ(h, (Bytes{0x1a, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 44, 1, 0, 0, 0, 0, 0, 0}))
        << "a time left past 32 bits is capped";
    struct Case {
        uint8_t kind;
        uint64_t value;
        Bytes bytes;
    } cases[] = {
        {kro::wire::control_closing, 0, {0x04, 3}},
        {kro::wire::control_given_back, 0x04030201, {0x04, 4, 1, 2, 3, 4}},
        {kro::wire::control_limit, 0x0102030405060708, {0x04, 5, 8, 7, 6, 5, 4, 3, 2, 1}},
        {kro::wire::control_refused, 9, {0x04, 6, 9, 0, 0, 0}},
        {kro::wire::control_cancel, 0xffffffff, {0x04, 8, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        Bytes frame(kro::wire::max_control_size);
        frame.resize(kro::wire::encode_control(frame.data(), c.kind, c.value));
        EXPECT_EQ(frame, c.bytes) << int(c.kind);
    }
}

// Deadlines reach the message they came with, and control frames are kept
// in order with their values, from a request socket and from a reply
// socket, whatever the split; a message without a deadline has -1.
TEST(WireDecoder, CarriesDeadlinesAndControlFramesFromAnySplit) {
    auto control = [](Bytes& out, uint8_t kind, uint64_t value) {
        uint8_t frame[kro::wire::max_control_size];
        size_t n = kro::wire::encode_control(frame, kind, value);
        out.insert(out.end(), frame, frame + n);
    };
    auto message = [](Bytes& out, uint32_t id, int64_t time_left, const std::string& body) {
        uint8_t header[kro::wire::max_header_size];
        size_t n = kro::wire::encode_first_header(header, false, body.size(), id, time_left);
        out.insert(out.end(), header, header + n);
        out.insert(out.end(), body.begin(), body.end());
    };
    // From a client: requests with and without deadlines, cancels between.
    Bytes from_client = greeting(3);
    message(from_client, 1, 250, "a");
    control(from_client, kro::wire::control_cancel, 1);
    message(from_client, 2, -1, std::string(300, 'b'));
    message(from_client, 3, 0, "");
    control(from_client, kro::wire::control_cancel, 0xfffffffe);
    control(from_client, kro::wire::control_cancel, 3);
    // From a server: its limit, replies, then closing and requests given back.
    Bytes from_server = greeting(4);
    control(from_server, kro::wire::control_limit, uint64_t(1) << 40);
    message(from_server, 1, -1, "r");
    control(from_server, kro::wire::control_refused, 7);
    control(from_server, kro::wire::control_closing, 0);
    control(from_server, kro::wire::control_given_back, 5);
    control(from_server, kro::wire::control_given_back, 6);
    struct Stream {
        const char* name;
        const Bytes& bytes;
        std::vector<int64_t> time_left;
        std::vector<std::pair<uint8_t, uint64_t>> controls;
    } streams[] = {
        {"from a client",
         from_client,
         {250, -1, 0},
         {{kro::wire::control_cancel, 1},
          {kro::wire::control_cancel, 0xfffffffe},
          {kro::wire::control_cancel, 3}}},
        {"from a server",
         from_server,
         {-1},
         {{kro::wire::control_limit, uint64_t(1) << 40},
          {kro::wire::control_refused, 7},
          {kro::wire::control_closing, 0},
          {kro::wire::control_given_back, 5},
          {kro::wire::control_given_back, 6}}},
    };
    std::mt19937 rng(11);
    for (const Stream& stream : streams) {
        for (auto& split : splits(rng)) {
            SCOPED_TRACE(std::string(stream.name) + ", " + split.name);
            Decoder d(1 << 30);
            std::deque<Message> out;
            std::vector<std::pair<uint8_t, uint64_t>> controls;
            for (size_t at = 0; at < stream.bytes.size();) {
                size_t n = std::min(split.next(), stream.bytes.size() - at);
                ASSERT_TRUE(d.feed(stream.bytes.data() + at, n, out));
                at += n;
                for (const auto& c : d.controls()) controls.emplace_back(c.kind, c.value);
                d.controls().clear();
            }
            ASSERT_EQ(out.size(), stream.time_left.size());
            for (size_t i = 0; i < out.size(); ++i)
                EXPECT_EQ(out[i].time_left, stream.time_left[i]);
            EXPECT_EQ(controls, stream.controls);
            EXPECT_FALSE(d.in_message());
        }
    }
}

// Every message is handed out with the id its first frame carried.
TEST(WireDecoder, HandsOutEachMessageWithItsId) {
    const uint32_t ids[] = {0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 12345};
    Bytes bytes = greeting();
    for (uint32_t id : ids) encode(bytes, {"x", std::string(300, 'y')}, id);
    for (size_t piece : {size_t(1), size_t(3), SIZE_MAX}) {
        Decoder d(1 << 30);
        std::deque<Message> out;
        for (size_t at = 0; at < bytes.size(); at += std::min(piece, bytes.size() - at))
            ASSERT_TRUE(d.feed(bytes.data() + at, std::min(piece, bytes.size() - at), out));
        ASSERT_EQ(out.size(), std::size(ids));
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].id, ids[i]) << i;
    }
}

// The same messages alone, and with pings and pongs between them (right
// after the greeting, in runs, and at the end): every message whole and
// every control frame counted, whatever the split.
TEST(WireDecoder, DecodesEveryMessageWholeFromAnySplit) {
    struct Stream {
        const char* name;
        Bytes bytes;
        uint64_t pings = 0, pongs = 0;
    } streams[2] = {{"messages only", greeting()}, {"control frames between", greeting()}};
    for (const auto& m : messages) encode(streams[0].bytes, m);
    Stream& mixed = streams[1];
    ping(mixed.bytes);
    ++mixed.pings;
    for (size_t i = 0; i < messages.size(); ++i) {
        encode(mixed.bytes, messages[i]);
        for (size_t k = 0; k < i % 3; ++k, ++mixed.pings) ping(mixed.bytes);
        for (size_t k = 0; k < i % 2; ++k, ++mixed.pongs) pong(mixed.bytes);
    }
    pong(mixed.bytes);
    ++mixed.pongs;

    std::mt19937 rng(7);
    for (const Stream& stream : streams) {
        for (auto& split : splits(rng)) {
            SCOPED_TRACE(std::string(stream.name) + ", " + split.name);
            auto got = feed_split(stream.bytes, split.next);
            ASSERT_EQ(got.messages.size(), messages.size());
            for (size_t i = 0; i < messages.size(); ++i)
                EXPECT_EQ(frames_of(got.messages[i]), messages[i]);
            EXPECT_EQ(got.pings, stream.pings);
            EXPECT_EQ(got.pongs, stream.pongs);
        }
    }
}

// A count grows once the kind byte is in, adds up until taken, and a take
// clears only its own kind.
TEST(WireDecoder, CountsControlFramesUntilTaken) {
    Decoder d(100);
    std::deque<Message> out;
    Bytes g = greeting();
    ASSERT_TRUE(d.feed(g.data(), g.size(), out));
    const uint8_t bytes[] = {0x04, 0x01, 0x04, 0x01, 0x04, 0x02};
    ASSERT_TRUE(d.feed(bytes, 1, out));
    EXPECT_EQ(d.pings(), 0u) << "counted before the kind byte";
    ASSERT_TRUE(d.feed(bytes + 1, 5, out));
    EXPECT_EQ(d.pings(), 2u);
    EXPECT_EQ(d.pongs(), 1u);
    EXPECT_EQ(d.take_pings(), 2u);
    EXPECT_EQ(d.pings(), 0u);
    EXPECT_EQ(d.pongs(), 1u);
    EXPECT_EQ(d.take_pings(), 0u);
    EXPECT_EQ(d.take_pongs(), 1u);
    EXPECT_EQ(d.pongs(), 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(d.in_message());
}

TEST(WireDecoder, ReportsPeerTypeFromGreeting) {
    Decoder d(100);
    std::deque<Message> out;
    auto g = greeting(3);
    EXPECT_FALSE(d.greeted());
    ASSERT_TRUE(d.feed(g.data(), 5, out));
    EXPECT_FALSE(d.greeted());
    ASSERT_TRUE(d.feed(g.data() + 5, 3, out));
    EXPECT_TRUE(d.greeted());
    EXPECT_EQ(d.peer_type(), 3);
}

TEST(WireDecoder, HoldsBackAMessageUntilItsLastFrame) {
    Bytes bytes = greeting();
    encode(bytes, {"first", "second"});
    Decoder d(100);
    std::deque<Message> out;
    // Everything but the last byte: nothing may be delivered yet.
    ASSERT_TRUE(d.feed(bytes.data(), bytes.size() - 1, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(d.in_message());
    ASSERT_TRUE(d.feed(bytes.data() + bytes.size() - 1, 1, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(frames_of(out[0]), (std::vector<std::string>{"first", "second"}));
}

TEST(WireDecoder, FillsLargePayloadsInPlace) {
    std::string big = pattern(1 << 20, 'q');
    Bytes bytes = greeting();
    Bytes body;
    encode(body, {big});
    Decoder d(1 << 30);
    std::deque<Message> out;
    ASSERT_TRUE(d.feed(bytes.data(), bytes.size(), out));
    ASSERT_TRUE(d.feed(body.data(), kro::wire::max_header_size, out));  // long header
    size_t at = kro::wire::max_header_size;
    while (d.payload_remaining() > 0) {
        auto space = d.payload_space(100000);
        ASSERT_FALSE(space.empty());
        std::memcpy(space.data(), body.data() + at, space.size());
        at += space.size();
        d.payload_filled(space.size(), out);
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(frames_of(out[0]), std::vector<std::string>{big});
}

// A receiver's buffer offered for the next message's first frame takes that
// frame when it fits and is large enough to be worth it; the other frames
// go to the message's body.  Whatever the split, the frames are the same,
// and the size limit charges a frame in the buffer as any other.
TEST(WireDecoder, OfferedBufferTakesALargeFirstFrameThatFits) {
    const size_t big = kro::wire::Decoder::offer_minimum + 4464;
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        size_t room;
        uint64_t limit;
        bool taken;     // the first frame went to the buffer
        bool accepted;  // the limit let the message through
    } cases[] = {
        {"one large frame, exactly the room", {big}, big, 1 << 30, true, true},
        {"a large frame, then small ones", {big, 10, 0, 300}, big + 1, 1 << 30, true, true},
        {"a large frame, then a larger one", {big, 2 * big}, big, 1 << 30, true, true},
        {"too large for the room", {big}, big - 1, 1 << 30, false, true},
        {"smaller than worth it",
         {kro::wire::Decoder::offer_minimum - 1},
         big,
         1 << 30,
         false,
         true},
        {"an empty first frame, a large second", {0, big}, big, 1 << 30, false, true},
        {"at the limit, with the first frame in the buffer",
         {big, 100},
         big,
         big + 116,
         true,
         true},
        {"over the limit, with the first frame in the buffer",
         {big, 101},
         big,
         big + 116,
         true,
         false},
    };
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        std::vector<std::string> frames;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            frames.push_back(pattern(c.sizes[i], static_cast<char>('a' + i)));
        Bytes bytes = greeting();
        encode(bytes, frames);
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (in_place ? ", filled in place" : ", fed"));
            std::vector<uint8_t> room(c.room);
            Decoder d(c.limit);
            std::deque<Message> out;
            d.offer(room.data(), room.size(), 7, false);
            size_t at = 0;
            bool ok = true;
            while (ok && at < bytes.size()) {
                if (in_place && d.payload_remaining() > 0) {
                    auto space = d.payload_space(rng() % 30000 + 1);
                    ASSERT_FALSE(space.empty());
                    std::memcpy(space.data(), bytes.data() + at, space.size());
                    at += space.size();
                    d.payload_filled(space.size(), out);
                } else {
                    size_t n = std::min<size_t>(rng() % 9000 + 1, bytes.size() - at);
                    ok = d.feed(bytes.data() + at, n, out);
                    at += n;
                }
            }
            EXPECT_EQ(ok, c.accepted);
            if (!c.accepted) {
                EXPECT_TRUE(out.empty());
                continue;
            }
            ASSERT_EQ(out.size(), 1u);
            Message& m = out[0];
            EXPECT_EQ(m.first, c.taken ? room.data() : nullptr);
            std::vector<std::string> got;
            size_t offset = 0;
            for (size_t i = 0; i < m.sizes.size(); ++i) {
                const uint8_t* p = i == 0 && m.first ? m.first : m.body.data() + offset;
                got.emplace_back(reinterpret_cast<const char*>(p), m.sizes[i]);
                if (i != 0 || !m.first) offset += m.sizes[i];
            }
            EXPECT_EQ(got, frames);
        }
    }
}

// An offer made for one request id serves only a message with that id:
// another message's first frame goes to the decoder's own memory.
TEST(WireDecoder, OfferForOneIdIsNotTakenByAnother) {
    const size_t big = kro::wire::Decoder::offer_minimum;
    Bytes bytes = greeting();
    encode(bytes, {pattern(big, 'o')}, 5);
    encode(bytes, {pattern(big, 'p')}, 6);
    std::vector<uint8_t> room(big);
    Decoder d(1 << 30);
    std::deque<Message> out;
    d.offer(room.data(), room.size(), 6, false);
    ASSERT_TRUE(d.feed(bytes.data(), bytes.size(), out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].first, nullptr);
    EXPECT_EQ(out[0].id, 5u);
    EXPECT_EQ(out[1].first, room.data());
    EXPECT_EQ(out[1].id, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(room.data()), big), pattern(big, 'p'));
}

// Withdrawing the offer at any point gives a first frame that went into
// the buffer back to the message, which then decodes as if no offer had
// been made: the buffer may be overwritten at once.  An offer serves one
// message: the next one does not touch the buffer.
TEST(WireDecoder, WithdrawnOfferGivesTheFirstFrameBack) {
    const size_t big = kro::wire::Decoder::offer_minimum + 100;
    const std::vector<std::string> frames = {pattern(big, 'w'), pattern(5000, 'v')};
    Bytes bytes = greeting();
    encode(bytes, frames);
    encode(bytes, frames);  // a second message, after the first
    const size_t first_message = bytes.size() - (bytes.size() - greeting().size()) / 2;
    struct Case {
        const char* name;
        size_t withdraw_at;  // bytes fed before the offer is withdrawn
    } cases[] = {
        {"before the message began", 4},
        {"inside the first frame", 40000},
        {"after the first frame", greeting().size() + 13 + big + 500},
        {"with the message whole, not taken", first_message},
        {"with both messages whole", bytes.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> room(big);
        Decoder d(1 << 30);
        std::deque<Message> out;
        d.offer(room.data(), room.size(), 0, true);
        ASSERT_TRUE(d.feed(bytes.data(), c.withdraw_at, out));
        ASSERT_TRUE(d.withdraw(out));
        std::fill(room.begin(), room.end(), 'X');
        ASSERT_TRUE(d.feed(bytes.data() + c.withdraw_at, bytes.size() - c.withdraw_at, out));
        ASSERT_EQ(out.size(), 2u);
        for (const Message& m : out) {
            EXPECT_EQ(m.first, nullptr);
            EXPECT_EQ(frames_of(m), frames);
        }
    }
}

// Byte strings that are not the protocol: each must be refused, and the
// decoder must take nothing after it.
TEST(WireDecoder, RefusesWhatIsNotTheProtocol) {
    auto with_greeting = [](const Bytes& tail) { return concat(greeting(), tail); };
    auto long_length = [&](uint64_t size) {
        Bytes h(kro::wire::max_header_size);
        h.resize(kro::wire::encode_first_header(h.data(), false, size, 1));
        return with_greeting(h);
    };
    auto inside_a_message = [&](const Bytes& control) {
        Bytes begun;
        encode(begun, {"a", "b"});
        begun.resize(7);  // the first frame whole, the second not begun
        return with_greeting(concat(begun, control));
    };
    Bytes ping_frame, pong_frame;
    ping(ping_frame);
    pong(pong_frame);
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"text instead of a greeting", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'}},
        {"version 1", {0x7f, 'K', 'R', 'O', 1, 4, 0, 0}},
        {"version 2 (no request ids)", {0x7f, 'K', 'R', 'O', 2, 4, 0, 0}},
        {"version 3 (no deadlines, pings only)", {0x7f, 'K', 'R', 'O', 3, 4, 0, 0}},
        {"version 5", {0x7f, 'K', 'R', 'O', 5, 4, 0, 0}},
        {"version 0", {0x7f, 'K', 'R', 'O', 0, 4, 0, 0}},
        {"reserved greeting bytes set", {0x7f, 'K', 'R', 'O', 4, 4, 0, 1}},
        {"unknown frame flag", with_greeting({0x88, 1, 0, 0, 0, 0})},
        {"flag bit 5", with_greeting({0x28, 1, 0, 0, 0, 0})},
        {"a deadline from a reply socket", with_greeting({0x18, 1, 0, 0, 0, 9, 0, 0, 0, 0})},
        {"a deadline without an id", concat(greeting(3), {0x09, 1, 0, 0, 0, 1, 'a', 0x10, 0})},
        {"a first frame without an id", with_greeting({0x00, 0})},
        {"a second frame with an id",
         with_greeting({0x09, 1, 0, 0, 0, 1, 'a', 0x08, 1, 0, 0, 0, 0})},
        {"control bit with the id bit", with_greeting({0x0c, 1})},
        {"frame of 2^63 bytes", long_length(uint64_t(1) << 63)},
        {"frame over the size limit", long_length(1001)},
        {"frames over the size limit together", with_greeting([] {
             Bytes v;
             encode(v, {std::string(600, 'a'), std::string(600, 'b')});
             return v;
         }())},
        {"control kind 0", with_greeting({0x04, 0})},
        {"control kind 7", with_greeting({0x04, 7})},
        {"control kind 9", with_greeting({0x04, 9})},
        {"closing from a request socket", concat(greeting(3), {0x04, 3})},
        {"given back from a request socket", concat(greeting(3), {0x04, 4, 1, 0, 0, 0})},
        {"a limit from a request socket", concat(greeting(3), {0x04, 5, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"refused from a request socket", concat(greeting(3), {0x04, 6, 1, 0, 0, 0})},
        {"a cancel from a reply socket", with_greeting({0x04, 8, 1, 0, 0, 0})},
        {"a control frame inside a message",
         inside_a_message({0x04, kro::wire::control_given_back, 1, 0, 0, 0})},
        {"control kind 255", with_greeting({0x04, 0xff})},
        {"control bit with more", with_greeting({0x05, 1})},
        {"control bit with long", with_greeting({0x06, 1})},
        {"control bit with more and long", with_greeting({0x07, 2})},
        {"control bit with a high bit", with_greeting({0x84, 1})},
        {"ping between frames of a message", inside_a_message(ping_frame)},
        {"pong between frames of a message", inside_a_message(pong_frame)},
        {"ping after an empty frame with more",
         with_greeting(concat({0x09, 1, 0, 0, 0, 0}, ping_frame))},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d(1000);
        std::deque<Message> out;
        EXPECT_FALSE(d.feed(c.bytes.data(), c.bytes.size(), out));
        EXPECT_TRUE(d.failed());
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(d.controls().empty()) << "a refused control frame was kept";
        EXPECT_EQ(d.pings() + d.pongs(), 0u) << "a refused control frame was counted";
        EXPECT_EQ(d.held_bytes(), 0u) << "the refused message is still held";
        auto good = greeting();
        EXPECT_FALSE(d.feed(good.data(), good.size(), out));
    }
}

// The size limit charges a message its payload and frame_cost for each
// frame after the first: at and one byte over the limit, in one frame and
// in several.
TEST(WireDecoder, ChargesEveryFrameAfterTheFirstAgainstTheLimit) {
    static_assert(kro::wire::frame_cost == 16, "the cases below are worked out for 16");
    struct Case {
        uint64_t limit;
        std::vector<size_t> sizes;
        bool accepted;
    } cases[] = {
        {1000, {1000}, true},
        {1000, {1001}, false},
        {1000, {600, 384}, true},  // 984 bytes and one more frame
        {1000, {600, 385}, false},
        {1000, {600, 400}, false},  // the payload alone is at the limit
        {1000, {0, 0, 968}, true},
        {1000, {0, 0, 969}, false},
        {1000, {0, 984, 0}, false},  // the last frame is charged too
        {1000, {0, 968, 0}, true},
        {0, {0}, true},
        {0, {1}, false},
        {0, {0, 0}, false},
        {15, {15}, true},
        {15, {0, 0}, false},
        {16, {0, 0}, true},
        {16, {1, 0}, false},
        {16, {0, 0, 0}, false},
        {64, {0, 0, 0, 0, 0}, true},
        {63, {0, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> frames;
        std::string trace = "limit " + std::to_string(c.limit) + ", frames";
        for (size_t n : c.sizes) {
            frames.push_back(pattern(n, 'f'));
            trace += ' ';  // not " " + ...: a false -Wrestrict of GCC 12 at -O3
            trace += std::to_string(n);
        }
        SCOPED_TRACE(trace);
        Bytes bytes = greeting();
        encode(bytes, frames);
        Decoder d(c.limit);
        std::deque<Message> out;
        EXPECT_EQ(d.feed(bytes.data(), bytes.size(), out), c.accepted);
        EXPECT_EQ(d.failed(), !c.accepted);
        if (c.accepted) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(frames_of(out[0]), frames);
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
}

// A peer sending frames with the more bit set and never ending the message
// is refused within the limit's budget of frames, and the memory the
// decoder holds meanwhile stays bounded by the limit.
TEST(WireDecoder, EndlessFramesOfOneMessageAreRefusedWithMemoryBounded) {
    struct Case {
        uint64_t limit;
        size_t payload;   // of every frame
        uint64_t frames;  // accepted before the refusal
    } cases[] = {
        {0, 0, 1},      {16, 0, 2},          {1000, 0, 63},        {1000, 1, 59},
        {1000, 200, 4}, {1 << 20, 0, 65537}, {1 << 20, 100, 9039},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", frames of " +
                     std::to_string(c.payload));
        // The message's first frame, then more and more frames after it,
        // each with the more bit set.
        Bytes first;
        encode(first, {pattern(c.payload, 'e'), ""});
        first.resize(first.size() - 2);
        Bytes frame(kro::wire::max_header_size);
        frame.resize(kro::wire::encode_header(frame.data(), true, c.payload));
        std::string payload = pattern(c.payload, 'e');
        frame.insert(frame.end(), payload.begin(), payload.end());
        Decoder d(c.limit);
        std::deque<Message> out;
        Bytes g = concat(greeting(), first);
        uint64_t accepted = 0;
        if (d.feed(g.data(), g.size(), out)) ++accepted;
        size_t held = d.held_bytes();
        // Without a charge per frame this would go on to the end of the loop.
        while (accepted > 0 && accepted <= c.frames + 1000 &&
               d.feed(frame.data(), frame.size(), out)) {
            ++accepted;
            held = std::max(held, d.held_bytes());
        }
        EXPECT_TRUE(d.failed());
        EXPECT_EQ(accepted, c.frames);
        EXPECT_TRUE(out.empty());
        // Payload room grows by doubling, and so does the list of sizes:
        // together at most three times the limit, with a little slack for
        // the smallest allocations.
        EXPECT_LE(held, 3 * c.limit + 1024);
        EXPECT_EQ(d.held_bytes(), 0u) << "memory kept after the refusal";
    }
}

}  // namespace
