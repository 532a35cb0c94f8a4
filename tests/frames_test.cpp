// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of the frames of a message as a channel gathers them: encoded for a
// byte stream they decode, through the wire format's own decoder, to the
// same frames, id and time left; read back out of that encoding in any
// split they are the same frames again; as a message for a link they are
// moved as they are, or copied for a message kept to send again, which
// carries a new time left while its bytes stay as they went.
#include "message/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using kro::Frames;
using kro::wire::Message;
using Texts = std::vector<std::string>;

Frames make(const Texts& texts, uint32_t id, int64_t time_left) {
    Frames f;
    f.id = id;
    f.time_left = time_left;
    for (const std::string& t : texts)
        EXPECT_TRUE(f.add(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    return f;
}

Texts texts_of(const uint8_t* data, const std::vector<size_t>& sizes) {
    Texts out;
    for (size_t size : sizes) {
        out.emplace_back(reinterpret_cast<const char*>(data), size);
        data += size;
    }
    return out;
}

Texts texts_of(const Frames& f) { return texts_of(f.data(), f.sizes()); }
Texts texts_of(const Message& m) { return texts_of(m.frames(), m.sizes); }

struct Shape {
    const char* what;
    Texts frames;
};

std::vector<Shape> shapes() {
    Texts hundred;
    for (int i = 0; i < 100; ++i)
        hundred.push_back(std::string(static_cast<size_t>(i * 3), char('a' + i % 26)));
    return {
        {"one empty frame", {""}},
        {"one frame", {"hello"}},
        {"empty frames around one", {"", "x", ""}},
        {"only empty frames", {"", "", ""}},
        {"a long first frame", {std::string(300, 'L'), "t"}},
        {"a long last frame", {"t", std::string(70000, 'M')}},
        {"a frame of exactly 255 and one of 256", {std::string(255, 'a'), std::string(256, 'b')}},
        {"a hundred frames", hundred},
    };
}

// The deadline field is only taken from a request socket's peer: the
// stream's decoder is greeted as one.
std::deque<Message> decode(const kro::Bytes& encoded) {
    kro::wire::Decoder decoder(kro::wire::hard_max_message);
    uint8_t greeting[kro::wire::greeting_size];
    kro::wire::encode_greeting(greeting, 3);
    std::deque<Message> out;
    EXPECT_TRUE(decoder.feed(greeting, sizeof greeting, out));
    EXPECT_TRUE(decoder.feed(encoded.data(), encoded.size(), out));
    EXPECT_FALSE(decoder.in_message());
    return out;
}

TEST(Frames, EncodedForAStreamTheyDecodeToTheSameMessage) {
    for (const Shape& shape : shapes()) {
        for (int64_t time_left : {int64_t{-1}, int64_t{0}, int64_t{1234}}) {
            SCOPED_TRACE(std::string(shape.what) + ", time left " + std::to_string(time_left));
            const Frames f = make(shape.frames, 0xa1b2c3d4, time_left);
            kro::Bytes encoded;
            ASSERT_TRUE(f.encode(encoded));
            EXPECT_EQ(encoded.size(), f.encoded_size());
            std::deque<Message> got = decode(encoded);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].id, 0xa1b2c3d4u);
            EXPECT_EQ(got[0].time_left, time_left);
            EXPECT_EQ(texts_of(got[0]), shape.frames);
        }
    }
}

TEST(Frames, ReadBackOutOfTheirEncodingInAnySplit) {
    for (const Shape& shape : shapes()) {
        for (int64_t time_left : {int64_t{-1}, int64_t{50}}) {
            const Frames f = make(shape.frames, 9, time_left);
            kro::Bytes encoded;
            ASSERT_TRUE(f.encode(encoded));
            // Whole, byte by byte, and in pieces of 7 (across headers).
            for (size_t piece : {encoded.size(), size_t{1}, size_t{7}}) {
                SCOPED_TRACE(std::string(shape.what) + ", time left " + std::to_string(time_left) +
                             ", pieces of " + std::to_string(piece));
                Frames back;
                back.time_left = time_left;
                Frames::Reader reader(back, f.sizes());
                for (size_t at = 0; at < encoded.size(); at += piece) {
                    size_t n = std::min(piece, encoded.size() - at);
                    ASSERT_TRUE(reader.feed(encoded.data() + at, n));
                }
                EXPECT_EQ(back.sizes(), f.sizes());
                EXPECT_EQ(texts_of(back), shape.frames);
            }
        }
    }
}

TEST(Frames, MovedIntoAMessageAndBack) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.what);
        Frames f = make(shape.frames, 5, 77);
        Message m;
        f.move_to(m);
        EXPECT_TRUE(f.empty());
        EXPECT_EQ(m.id, 5u);
        EXPECT_EQ(m.time_left, 77);
        EXPECT_EQ(texts_of(m), shape.frames);
        // A hand-over that failed gives them back, whole.
        f.take_back(m);
        EXPECT_EQ(texts_of(f), shape.frames);
        EXPECT_TRUE(m.sizes.empty());
    }
}

TEST(Frames, AKeptMessageGoesAgainAsItWentWithLessTimeLeft) {
    const Texts texts = {"", "request", "", std::string(5000, 'r')};
    Frames kept = make(texts, 42, 5000);
    Message first;
    ASSERT_TRUE(kept.copy_to(first));
    EXPECT_EQ(first.id, 42u);
    EXPECT_EQ(first.time_left, 5000);
    EXPECT_EQ(texts_of(first), texts);
    // Its receiver may write into what it was handed: the kept request
    // stays as it was sent.
    std::memset(first.body.data(), 'w', first.body.size());
    EXPECT_EQ(texts_of(kept), texts);

    kept.time_left = 4800;
    Message again;
    ASSERT_TRUE(kept.copy_to(again));
    EXPECT_EQ(again.id, 42u);
    EXPECT_EQ(again.time_left, 4800);
    EXPECT_EQ(texts_of(again), texts);
    EXPECT_EQ(first.time_left, 5000);  // the first copy is as it went
    // And a stream takes it encoded with the new time left.
    kro::Bytes encoded;
    ASSERT_TRUE(kept.encode(encoded));
    std::deque<Message> got = decode(encoded);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 42u);
    EXPECT_EQ(got[0].time_left, 4800);
    EXPECT_EQ(texts_of(got[0]), texts);
}

TEST(Frames, TheLastFrameTakenOffIsGone) {
    Frames f = make({"a", "", "bc"}, 1, -1);
    f.drop_last();
    EXPECT_EQ(texts_of(f), (Texts{"a", ""}));
    f.drop_last();
    f.drop_last();
    EXPECT_TRUE(f.empty());
    EXPECT_EQ(f.payload(), 0u);
    f.drop_last();  // nothing left: nothing happens
    EXPECT_TRUE(f.empty());
}

}  // namespace
