// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// recycle.cpp - the per-thread store of buffers for reuse.
#include "message/recycle.hpp"

#include <algorithm>
#include <cstdint>

namespace kro::recycle {

namespace {

constexpr size_t max_lists = 16;
constexpr size_t slack = size_t{64} * 1024;  // beyond twice a request

struct Kept {
    Bytes buffer;
    uint64_t given_at;  // the request count when it came back
};

// Set once the calling thread's store is destroyed: buffers given back
// later (by destructors of static objects that run after the thread's own
// at exit) are freed as they go, and requests get none.
thread_local bool store_gone = false;

struct Store {
    std::vector<Kept> buffers;
    size_t bytes = 0;
    uint64_t requests = 0;
    std::vector<std::vector<size_t>> lists;
    ~Store() { store_gone = true; }
};

thread_local Store store;

void drop(std::vector<Kept>::iterator it) {
    store.bytes -= it->buffer.capacity();
    store.buffers.erase(it);
}

// Frees the buffers that went unused for too long.
void drop_idle() {
    auto& kept = store.buffers;
    for (auto it = kept.begin(); it != kept.end();) {
        if (store.requests - it->given_at > max_idle_requests) {
            store.bytes -= it->buffer.capacity();
            it = kept.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

Bytes bytes(size_t capacity) {
    if (store_gone) return Bytes{};
    ++store.requests;
    auto& kept = store.buffers;
    if (kept.empty()) return Bytes{};
    // The smallest buffer that is large enough, and not much larger.
    const size_t most = capacity > (SIZE_MAX - slack) / 2 ? SIZE_MAX : 2 * capacity + slack;
    auto best = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        size_t cap = it->buffer.capacity();
        if (cap >= capacity && cap <= most && (best == kept.end() || cap < best->buffer.capacity()))
            best = it;
    }
    Bytes out;
    if (best != kept.end()) {
        store.bytes -= best->buffer.capacity();
        out = std::move(best->buffer);
        kept.erase(best);
    }
    if (store.requests % 16 == 0) drop_idle();
    return out;
}

void give(Bytes&& buffer) {
    size_t cap = buffer.capacity();
    if (cap == 0 || cap > max_bytes || store_gone) return;  // freed as it goes
    auto& kept = store.buffers;
    // Make room by dropping the smallest buffers kept, but never a larger
    // one for a smaller.
    while (!kept.empty() && (kept.size() >= max_buffers || store.bytes + cap > max_bytes)) {
        auto smallest = std::min_element(kept.begin(), kept.end(), [](auto& a, auto& b) {
            return a.buffer.capacity() < b.buffer.capacity();
        });
        if (smallest->buffer.capacity() > cap) return;
        drop(smallest);
    }
    buffer.clear();
    try {
        kept.push_back(Kept{std::move(buffer), store.requests});
        store.bytes += cap;
    } catch (const std::bad_alloc&) {
    }
}

size_t kept_bytes() { return store_gone ? 0 : store.bytes; }

std::vector<size_t> sizes() {
    if (store_gone || store.lists.empty()) return {};
    std::vector<size_t> out = std::move(store.lists.back());
    store.lists.pop_back();
    return out;
}

void give(std::vector<size_t>&& sizes) {
    if (store_gone || sizes.capacity() == 0 || sizes.capacity() > 1024 ||
        store.lists.size() >= max_lists)
        return;
    sizes.clear();
    try {
        store.lists.push_back(std::move(sizes));
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace kro::recycle
