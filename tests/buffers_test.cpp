// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of the buffers under the message path: Bytes growing across the
// size where storage is mapped, and appending nothing, the per-thread store's bounds and how it
// lets go of what goes unused, shared bytes returning to the store with
// their last owner, and outboxes keeping bytes in order across copies,
// references, partial writes and appends.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "message/bytes.hpp"
#include "message/outbox.hpp"
#include "message/recycle.hpp"
#include "message/shared.hpp"

namespace {

using kro::Bytes;
using kro::Outbox;
using kro::Shared;
namespace recycle = kro::recycle;

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 12));
    return s;
}

// Empties the calling thread's store, whatever earlier tests left in it.
void drain_store() {
    for (size_t i = 0; i <= recycle::max_idle_requests + 16; ++i) recycle::bytes(SIZE_MAX / 4);
    ASSERT_EQ(recycle::kept_bytes(), 0u);
}

Bytes filled(size_t capacity) {
    Bytes b;
    EXPECT_TRUE(b.reserve(capacity));
    return b;
}

// Growth keeps the content, from heap storage into mapped storage and on
// within it, in steps and at once.
TEST(Buffers, BytesKeepTheirContentAcrossEveryGrowth) {
    for (size_t step : {size_t(1000), size_t(100000), Bytes::map_threshold + 5}) {
        SCOPED_TRACE("steps of " + std::to_string(step));
        Bytes b;
        std::string expected;
        while (expected.size() < 3 * Bytes::map_threshold + 12345) {
            std::string piece = pattern(step, static_cast<char>(expected.size()));
            ASSERT_TRUE(b.append(piece.data(), piece.size()));
            expected += piece;
            ASSERT_GE(b.capacity(), b.size());
        }
        ASSERT_EQ(b.size(), expected.size());
        EXPECT_EQ(std::memcmp(b.data(), expected.data(), expected.size()), 0);
        Bytes moved = std::move(b);
        EXPECT_EQ(b.capacity(), 0u);
        EXPECT_EQ(std::memcmp(moved.data(), expected.data(), expected.size()), 0);
    }
}

// Appending nothing succeeds and changes nothing, above all on a buffer that
// has no storage yet: an empty frame is copied into one such, and a failure
// there reads as running out of memory.
TEST(Buffers, AppendingNothingSucceedsWithOrWithoutStorage) {
    struct Case {
        const char* name;
        size_t reserved;
        std::string content;
    };
    const Case cases[] = {
        {"no storage", 0, ""},
        {"storage, empty", 100, ""},
        {"storage, with content", 0, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const void* from : {static_cast<const void*>(nullptr), static_cast<const void*>("")}) {
            Bytes b;
            ASSERT_TRUE(b.reserve(c.reserved));
            ASSERT_TRUE(b.append(c.content.data(), c.content.size()));
            EXPECT_TRUE(b.append(from, 0));
            ASSERT_EQ(b.size(), c.content.size());
            if (!c.content.empty()) {
                EXPECT_EQ(std::memcmp(b.data(), c.content.data(), c.content.size()), 0);
            }
        }
    }
}

// A request is served by the smallest buffer kept that is large enough,
// never by one much larger: a small message must not pin a large buffer.
TEST(Buffers, TheStoreHandsOutOnlyBuffersThatFitTheRequest) {
    drain_store();
    const size_t mib = size_t(1) << 20;
    for (size_t cap : {4 * mib, mib, 64 * size_t(1024)}) recycle::give(filled(cap));
    EXPECT_EQ(recycle::bytes(100).capacity(), 64 * size_t(1024));
    EXPECT_EQ(recycle::bytes(100).capacity(), 0u) << "a 1 MiB buffer for 100 bytes";
    EXPECT_EQ(recycle::bytes(mib / 2).capacity(), mib);
    EXPECT_EQ(recycle::bytes(mib).capacity(), 0u) << "4 MiB is more than twice 1 MiB";
    EXPECT_EQ(recycle::bytes(3 * mib).capacity(), 4 * mib);
    EXPECT_EQ(recycle::kept_bytes(), 0u);
}

// The store never holds more than its bounds, keeps larger buffers over
// smaller ones when it must choose, and frees a buffer that no request has
// taken for max_idle_requests requests.
TEST(Buffers, TheStoreIsBoundedAndLetsGoOfWhatGoesUnused) {
    drain_store();
    const size_t mib = size_t(1) << 20;
    for (size_t i = 0; i < recycle::max_buffers + 4; ++i) recycle::give(filled(mib));
    EXPECT_EQ(recycle::kept_bytes(), recycle::max_buffers * mib);
    recycle::give(filled(recycle::max_bytes + 1));  // too large to keep at all
    EXPECT_LE(recycle::kept_bytes(), recycle::max_bytes);
    recycle::give(filled(recycle::max_bytes / 2));  // pushes smaller ones out
    EXPECT_LE(recycle::kept_bytes(), recycle::max_bytes);
    EXPECT_GE(recycle::kept_bytes(), recycle::max_bytes / 2);
    drain_store();

    recycle::give(filled(16 * mib));
    recycle::give(filled(4096));
    // Requests the large buffer never serves, each taking the small one
    // and giving it back: the large one goes, the small one stays.
    for (size_t i = 0; i < recycle::max_idle_requests + 32; ++i) {
        Bytes small = recycle::bytes(100);
        ASSERT_EQ(small.capacity(), 4096u) << "request " << i;
        recycle::give(std::move(small));
    }
    EXPECT_EQ(recycle::kept_bytes(), 4096u);
    drain_store();
}

// The last owner of shared bytes, in whatever thread, gives them back to
// its own thread's store.
TEST(Buffers, SharedBytesReturnToTheStoreOfTheirLastOwner) {
    drain_store();
    Bytes b = filled(size_t(1) << 20);
    b.append("abc", 3);
    const uint8_t* where = b.data();
    Shared first = Shared::adopt(b);
    ASSERT_TRUE(first);
    EXPECT_EQ(b.capacity(), 0u) << "the bytes were not taken over";
    EXPECT_EQ(first.data(), where);
    Shared second = first;
    void* handle = Shared(second).into_handle();
    first = Shared{};
    second = Shared{};
    EXPECT_EQ(recycle::kept_bytes(), 0u) << "given back while the handle owns them";
    size_t kept_there = 1;
    std::thread([&] {
        Shared last = Shared::from_handle(handle);
        EXPECT_EQ(std::memcmp(last.data(), "abc", 3), 0);
        last = Shared{};
        kept_there = recycle::kept_bytes();
    }).join();
    EXPECT_EQ(kept_there, size_t(1) << 20);
    EXPECT_EQ(recycle::kept_bytes(), 0u);
}

// Everything an outbox holds, in order, by gathering and consuming as a
// connection writes it, `chunk` bytes at a time.
std::string drain(Outbox& out, size_t chunk) {
    std::string got;
    while (!out.empty()) {
        iovec iov[4];
        size_t total = 0;
        int count = out.gather(iov, 4, total);
        EXPECT_GT(count, 0);
        size_t take = std::min(chunk, total);
        size_t left = take;
        for (int i = 0; i < count && left > 0; ++i) {
            size_t n = std::min(left, iov[i].iov_len);
            got.append(static_cast<const char*>(iov[i].iov_base), n);
            left -= n;
        }
        out.consume(take);
    }
    EXPECT_EQ(out.size(), 0u);
    return got;
}

TEST(Buffers, OutboxesKeepCopiesAndReferencesInOrderAndCountMessages) {
    std::string big = pattern(300000, 'b');
    Bytes owned = filled(big.size());
    owned.append(big.data(), big.size());
    Shared shared = Shared::adopt(owned);
    for (size_t chunk : {size_t(1), size_t(7000), size_t(1) << 30}) {
        SCOPED_TRACE("written " + std::to_string(chunk) + " at a time");
        Outbox out;
        std::string expected;
        ASSERT_TRUE(out.copy("head", 4));
        ASSERT_TRUE(out.share(shared, shared.data() + 10, 1000));
        out.end_message();
        ASSERT_TRUE(out.copy("x", 1));
        ASSERT_TRUE(out.copy("yz", 2));  // joins the chunk before it
        out.end_message();
        std::string slices = pattern(100000, 's');
        for (size_t at = 0; at < slices.size(); at += 30000)
            ASSERT_TRUE(out.copy(slices.data() + at, std::min<size_t>(30000, slices.size() - at),
                                 slices.size() - at));
        out.end_message();
        expected = "head" + big.substr(10, 1000) + "xyz" + slices;
        EXPECT_EQ(out.messages(), 3u);
        EXPECT_EQ(out.size(), expected.size());

        // Another outbox, partly written, appended behind this one, and
        // one appended to an empty outbox.
        Outbox held;
        ASSERT_TRUE(held.copy("0123456789", 10));
        ASSERT_TRUE(held.share(shared, shared.data(), 50));
        held.end_message();
        held.consume(3);
        ASSERT_TRUE(out.append(held));
        EXPECT_TRUE(held.empty());
        expected += "3456789" + big.substr(0, 50);
        EXPECT_EQ(out.messages(), 4u);
        Outbox whole;
        ASSERT_TRUE(whole.append(out));
        EXPECT_EQ(whole.messages(), 4u);
        EXPECT_EQ(drain(whole, chunk), expected);
        EXPECT_EQ(whole.messages(), 0u);
    }
}

}  // namespace
