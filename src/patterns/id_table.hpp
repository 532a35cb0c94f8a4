// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// id_table.hpp - request ids to what waits for their replies, without an
// allocation per request.
//
// Open addressing with linear probing in a power-of-two array, at most half
// full; a removal shifts the entries after it back, so that no tombstones
// build up.  Finding, adding and removing cost a few probes whatever the
// number of requests in flight, and the array only grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kro {

template <typename T>
class IdTable {
public:
    size_t size() const { return size_; }

    // What waits for `id`, or nullptr.
    T* find(uint32_t id) const {
        if (size_ == 0) return nullptr;
        for (size_t i = slot(id);; i = next(i)) {
            const Entry& e = entries_[i];
            if (e.value == nullptr) return nullptr;
            if (e.id == id) return e.value;
        }
    }
    // Sets what waits for `id` (which must not be there); throws
    // std::bad_alloc when the array cannot grow.
    void add(uint32_t id, T* value) {
        if (2 * (size_ + 1) > entries_.size()) grow();
        place(id, value);
        ++size_;
    }
    // Removes `id` if it is there.
    void remove(uint32_t id) {
        if (size_ == 0) return;
        size_t i = slot(id);
        for (;; i = next(i)) {
            if (entries_[i].value == nullptr) return;
            if (entries_[i].id == id) break;
        }
        entries_[i] = Entry{};
        --size_;
        // Entries after it that probed past it move back into the gap.
        for (size_t j = next(i); entries_[j].value != nullptr; j = next(j)) {
            size_t home = slot(entries_[j].id);
            bool past_gap = i <= j ? (home <= i || home > j) : (home <= i && home > j);
            if (past_gap) {
                entries_[i] = std::exchange(entries_[j], Entry{});
                i = j;
            }
        }
    }
    // Calls `f(value)` for every entry; `f` must not change the table.
    template <typename F>
    void each(F&& f) const {
        for (const Entry& e : entries_)
            if (e.value != nullptr) f(e.value);
    }

private:
    struct Entry {
        uint32_t id = 0;
        T* value = nullptr;
    };
    size_t slot(uint32_t id) const {
        // Ids are mostly consecutive: spread them over the array.
        return static_cast<size_t>(id * 2654435769u) & (entries_.size() - 1);
    }
    size_t next(size_t i) const { return (i + 1) & (entries_.size() - 1); }
    void place(uint32_t id, T* value) {
        size_t i = slot(id);
        while (entries_[i].value != nullptr) i = next(i);
        entries_[i] = Entry{id, value};
    }
    void grow() {
        std::vector<Entry> old(entries_.empty() ? 16 : 2 * entries_.size());
        old.swap(entries_);
        for (const Entry& e : old)
            if (e.value != nullptr) place(e.id, e.value);
    }

    std::vector<Entry> entries_;
    size_t size_ = 0;
};

}  // namespace kro
