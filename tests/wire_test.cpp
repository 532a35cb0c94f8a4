// Tests of the wire format's decoder: whole messages only, from any split
// of the bytes, and protocol errors refused without harm.
#include "core/wire.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using kro::wire::Decoder;
using kro::wire::Message;

std::vector<uint8_t> greeting(int type = 4) {
    std::vector<uint8_t> g(kro::wire::greeting_size);
    kro::wire::encode_greeting(g.data(), type);
    return g;
}

// Appends a message of the given frames to `out`, encoded.
void encode(std::vector<uint8_t>& out, const std::vector<std::string>& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
        uint8_t header[kro::wire::max_header_size];
        size_t n = kro::wire::encode_header(header, i + 1 < frames.size(), frames[i].size());
        out.insert(out.end(), header, header + n);
        out.insert(out.end(), frames[i].begin(), frames[i].end());
    }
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

// Feeds `bytes` in pieces whose sizes come from `next_piece`.
template <typename Next>
std::deque<Message> feed_split(const std::vector<uint8_t>& bytes, Next next_piece) {
    Decoder d(1 << 30);
    std::deque<Message> out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = std::min(next_piece(), bytes.size() - at);
        EXPECT_TRUE(d.feed(bytes.data() + at, n, out));
        at += n;
    }
    EXPECT_FALSE(d.in_message());
    return out;
}

TEST(WireDecoder, DecodesEveryMessageWholeFromAnySplit) {
    std::vector<uint8_t> bytes = greeting();
    for (const auto& m : messages) encode(bytes, m);

    std::mt19937 rng(7);
    struct Split {
        const char* name;
        std::function<size_t()> next;
    } splits[] = {
        {"all at once", [] { return SIZE_MAX; }},
        {"byte by byte", [] { return size_t(1); }},
        {"random small", [&] { return size_t(rng() % 13 + 1); }},
        {"random large", [&] { return size_t(rng() % 5000 + 1); }},
    };
    for (auto& split : splits) {
        SCOPED_TRACE(split.name);
        auto out = feed_split(bytes, split.next);
        ASSERT_EQ(out.size(), messages.size());
        for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(frames_of(out[i]), messages[i]);
    }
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
    std::vector<uint8_t> bytes = greeting();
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
    std::vector<uint8_t> bytes = greeting();
    std::vector<uint8_t> body;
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

// Byte strings that are not the protocol: each must be refused, and the
// decoder must take nothing after it.
TEST(WireDecoder, RefusesWhatIsNotTheProtocol) {
    auto with_greeting = [](std::vector<uint8_t> tail) {
        auto g = greeting();
        g.insert(g.end(), tail.begin(), tail.end());
        return g;
    };
    auto long_length = [&](uint64_t size) {
        std::vector<uint8_t> h(kro::wire::max_header_size);
        kro::wire::encode_header(h.data(), false, size);
        return with_greeting(h);
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"text instead of a greeting", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'}},
        {"wrong version", {0x7f, 'K', 'R', 'O', 2, 4, 0, 0}},
        {"reserved greeting bytes set", {0x7f, 'K', 'R', 'O', 1, 4, 0, 1}},
        {"unknown frame flag", with_greeting({0x80, 0})},
        {"frame of 2^63 bytes", long_length(uint64_t(1) << 63)},
        {"frame over the size limit", long_length(1001)},
        {"frames over the size limit together", with_greeting([] {
             std::vector<uint8_t> v;
             encode(v, {std::string(600, 'a'), std::string(600, 'b')});
             return v;
         }())},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d(1000);
        std::deque<Message> out;
        EXPECT_FALSE(d.feed(c.bytes.data(), c.bytes.size(), out));
        EXPECT_TRUE(d.failed());
        EXPECT_TRUE(out.empty());
        auto good = greeting();
        EXPECT_FALSE(d.feed(good.data(), good.size(), out));
    }
}

}  // namespace
