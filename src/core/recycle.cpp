// recycle.cpp - the per-thread store of buffers for reuse.
#include "core/recycle.hpp"

#include <algorithm>

namespace kro::recycle {

namespace {

constexpr size_t max_buffers = 8;
constexpr size_t max_bytes = size_t{8} << 20;  // kept by one thread at most
constexpr size_t max_lists = 16;

struct Store {
    std::vector<Bytes> buffers;
    size_t bytes = 0;
    std::vector<std::vector<size_t>> lists;
};

thread_local Store store;

}  // namespace

Bytes bytes(size_t capacity) {
    auto& kept = store.buffers;
    // The smallest buffer that is large enough.
    auto best = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it)
        if (it->capacity() >= capacity && (best == kept.end() || it->capacity() < best->capacity()))
            best = it;
    if (best == kept.end()) return Bytes{};
    Bytes out = std::move(*best);
    kept.erase(best);
    store.bytes -= out.capacity();
    return out;
}

void give(Bytes&& buffer) {
    size_t cap = buffer.capacity();
    if (cap == 0 || cap > max_bytes) return;  // freed as it goes
    auto& kept = store.buffers;
    // Make room by dropping the smallest buffers kept.
    while (!kept.empty() && (kept.size() >= max_buffers || store.bytes + cap > max_bytes)) {
        auto smallest = std::min_element(
            kept.begin(), kept.end(), [](auto& a, auto& b) { return a.capacity() < b.capacity(); });
        if (smallest->capacity() > cap) return;  // keep the larger ones
        store.bytes -= smallest->capacity();
        kept.erase(smallest);
    }
    buffer.clear();
    try {
        kept.push_back(std::move(buffer));
        store.bytes += cap;
    } catch (const std::bad_alloc&) {
    }
}

std::vector<size_t> sizes() {
    if (store.lists.empty()) return {};
    std::vector<size_t> out = std::move(store.lists.back());
    store.lists.pop_back();
    return out;
}

void give(std::vector<size_t>&& sizes) {
    if (sizes.capacity() == 0 || sizes.capacity() > 1024 || store.lists.size() >= max_lists) return;
    sizes.clear();
    try {
        store.lists.push_back(std::move(sizes));
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace kro::recycle
