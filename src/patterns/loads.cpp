// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// loads.cpp - see loads.hpp.
#include "patterns/loads.hpp"

#include <new>

namespace kro {

// Keeps doubly linked lists of connections, one per request count, threaded through `entries_` by
// slot number, so that growing the vector breaks no link. `join` stores a slot in the pipe and the
// other calls reach the entry through it, so they need a joined pipe; only `has`, and so `leave`,
// checks. Every change of count or readiness goes through `unlink`, the change, then `link`.
bool Loads::join(const std::shared_ptr<Pipe>& pipe) {
    try {
        if (buckets_.empty()) buckets_.resize(2);
        uint32_t slot;
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
        } else {
            slot = static_cast<uint32_t>(entries_.size());
            entries_.emplace_back();
            // Room for every slot to be freed, so that leave never fails.
            free_.reserve(entries_.size());
        }
        entries_[slot] = Entry{};
        entries_[slot].pipe = pipe;
        pipe->load_slot = slot;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void Loads::leave(Pipe& pipe) {
    if (!has(pipe)) return;
    uint32_t slot = pipe.load_slot;
    // Unlists the entry and settles `usable_` while the slot and its links are still valid.
    set_state(pipe, false, false);
    pipe.load_slot = none;
    entries_[slot] = Entry{};
    free_.push_back(slot);  // within what join reserved
}

bool Loads::has(const Pipe& pipe) const {
    // `none` fails the bound; the pointer comparison rejects a slot number that now belongs to
    // another pipe.
    return pipe.load_slot < entries_.size() && entries_[pipe.load_slot].pipe.get() == &pipe;
}

bool Loads::reserve(size_t most) {
    try {
        // A bucket for each count from 0 to `most`.
        if (buckets_.size() < most + 1) buckets_.resize(most + 1);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

size_t Loads::add_one(Pipe& pipe) {
    uint32_t slot = pipe.load_slot;
    // Must come before the count changes, since `unlink` finds the bucket by the count.
    unlink(slot);
    ++entries_[slot].count;
    link(slot);
    return entries_[slot].count;
}

size_t Loads::remove_one(Pipe& pipe) {
    uint32_t slot = pipe.load_slot;
    Entry& e = entries_[slot];
    if (e.count == 0) return 0;
    unlink(slot);
    --e.count;
    link(slot);
    return e.count;
}

void Loads::set_state(Pipe& pipe, bool usable, bool ready) {
    uint32_t slot = pipe.load_slot;
    Entry& e = entries_[slot];
    if (e.usable != usable) {
        e.usable = usable;
        if (usable) {
            ++usable_;
        } else {
            --usable_;
        }
    }
    // Returning here keeps the connection's turn in its bucket.
    if (e.takes == ready) return;
    unlink(slot);
    e.takes = ready;
    link(slot);
}

void Loads::link(uint32_t slot) {
    Entry& e = entries_[slot];
    // With two buckets, a count of 2 stays unlisted until it drops to 1.
    if (!e.takes || e.count >= buckets_.size()) return;
    Bucket& b = buckets_[e.count];
    e.prev = b.tail;
    e.next = none;
    if (b.tail != none) {
        entries_[b.tail].next = slot;
    } else {
        b.head = slot;
    }
    b.tail = slot;
    e.listed = true;
    ++ready_;
    if (e.count < low_) low_ = e.count;
}

void Loads::unlink(uint32_t slot) {
    Entry& e = entries_[slot];
    if (!e.listed) return;
    Bucket& b = buckets_[e.count];
    if (e.prev != none) {
        entries_[e.prev].next = e.next;
    } else {
        b.head = e.next;
    }
    if (e.next != none) {
        entries_[e.next].prev = e.prev;
    } else {
        b.tail = e.prev;
    }
    e.prev = e.next = none;
    e.listed = false;
    --ready_;
}

// Raises `low_` lazily, as `unlink` leaves it alone: if the only listed connection goes from 0 to
// 1, this steps once. A nonzero `ready_` is what ends the loop.
size_t Loads::lowest() {
    while (buckets_[low_].head == none) ++low_;
    return low_;
}

}  // namespace kro
