// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// loads.hpp - a request socket's connections by the requests in flight on
// each, so that the least loaded is found without looking at the others.
//
// Each connection that may take a request now is filed in the bucket of its
// count, in turn: it joins a bucket at its end, and the next one chosen is
// the first of the lowest bucket that holds any.  A request sent moves its
// connection to the end of the next bucket up, an answer to the end of the
// next one down, so that among connections with as many requests the one
// that had one last comes last.  Finding the lowest bucket starts from the
// lowest one that may hold a connection: counts change by one, so this
// mostly costs a step or two, at most the gap between two counts, and
// never a look at every connection.  No allocation is made on the message path: the buckets are
// made beforehand for as many requests as the socket may have in flight
// (one per channel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/pipe.hpp"

namespace kro {

class Loads {
public:
    // Files `pipe` with nothing in flight, taking no request yet (see
    // set_state); false when out of memory.
    bool join(const std::shared_ptr<Pipe>& pipe);
    // Forgets `pipe` and what was counted on it.
    void leave(Pipe& pipe);
    // Whether `pipe` is filed here.
    bool has(const Pipe& pipe) const;
    // Makes room for `most` requests in flight on one connection; false
    // when out of memory.
    bool reserve(size_t most);

    // Requests in flight on a connection filed here.
    size_t in_flight(const Pipe& pipe) const { return entries_[pipe.load_slot].count; }
    // One more, or one fewer; the count left.
    size_t add_one(Pipe& pipe);
    size_t remove_one(Pipe& pipe);

    // Whether a connection is usable at all (connected, not closing), and
    // whether it takes a request now (usable and with room).  A connection
    // that comes to take requests joins the end of its bucket.
    void set_state(Pipe& pipe, bool usable, bool ready);
    bool ready(const Pipe& pipe) const { return entries_[pipe.load_slot].takes; }
    bool usable(const Pipe& pipe) const { return entries_[pipe.load_slot].usable; }
    // Connections marked usable.
    size_t usable_count() const { return usable_; }

    // The connections that take a request, least loaded first, ties in
    // turn: calls `want(pipe)` on each until it returns true, and returns
    // that one, or nullptr.  `want` must not change the buckets.
    template <typename Want>
    Pipe* find(Want&& want) {
        if (ready_ == 0) return nullptr;
        for (size_t b = lowest(); b < buckets_.size(); ++b) {
            for (uint32_t i = buckets_[b].head; i != none; i = entries_[i].next) {
                Pipe* p = entries_[i].pipe.get();
                if (want(*p)) return p;
            }
        }
        return nullptr;
    }

private:
    static constexpr uint32_t none = UINT32_MAX;
    struct Entry {
        std::shared_ptr<Pipe> pipe;  // nullptr: a free slot
        uint32_t prev = none;
        uint32_t next = none;
        size_t count = 0;
        bool usable = false;
        bool takes = false;   // a request now
        bool listed = false;  // in the bucket of its count: it takes one,
                              // and there is a bucket for its count
    };
    struct Bucket {
        uint32_t head = none;
        uint32_t tail = none;
    };
    // Puts the entry at the end of its bucket, if it takes requests and
    // there is one; takes it out of its bucket.
    void link(uint32_t slot);
    void unlink(uint32_t slot);
    // The lowest bucket that holds a connection; ready_ must not be 0.
    size_t lowest();

    std::vector<Entry> entries_;
    std::vector<uint32_t> free_;   // slots of entries_ to use again
    std::vector<Bucket> buckets_;  // by count
    size_t low_ = 0;               // no bucket below holds a connection
    size_t ready_ = 0;             // connections listed
    size_t usable_ = 0;
};

}  // namespace kro
