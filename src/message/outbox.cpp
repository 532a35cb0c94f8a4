// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// outbox.cpp - see outbox.hpp.
#include "message/outbox.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "message/recycle.hpp"

namespace kro {

// Queues outgoing bytes as chunks, copied or shared, and lets them go from the front as they are
// written. gather lists the unwritten bytes as iovecs, and consume then takes off what was
// written. Slots before front_ are spent, offset_ counts the written bytes of the front chunk, and
// size_ counts the unwritten bytes of the whole queue. A message counts in messages_ until the
// chunk marked with its end is popped.
bool Outbox::push(Chunk&& chunk) {
    try {
        // Waiting until half the slots are spent keeps shifting rare: with 10 slots and front_ at
        // 5, five chunks move down.
        if (front_ > 0 && front_ * 2 >= chunks_.size()) {
            // Most of the vector is written: move the rest to its start.
            chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<ptrdiff_t>(front_));
            front_ = 0;
        }
        chunks_.push_back(std::move(chunk));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool Outbox::copy(const void* p, size_t n, size_t expected) {
    if (n == 0) return true;
    if (!empty()) {
        Chunk& last = chunks_.back();
        Bytes& back = last.copied;
        bool copied_chunk = !last.owner;
        // The reserve may move the buffer, so iovecs from an earlier gather must not be used after
        // this.
        if (copied_chunk &&
            (back.capacity() - back.size() >= n ||
             (back.size() + n <= coalesce_limit && back.reserve(back.size() + n)))) {
            back.append(p, n);
            size_ += n;
            return true;
        }
    }
    const size_t room = std::max(n, expected);
    Bytes bytes = spare_.capacity() >= room ? std::move(spare_) : recycle::bytes(room);
    if (!bytes.reserve(room) || !bytes.append(p, n)) return false;
    if (!push(Chunk{std::move(bytes), Shared{}, nullptr, 0, 0})) return false;
    size_ += n;
    return true;
}

// The chunk's own Shared keeps the bytes alive until pop_front resets it. `owner` must not be
// empty, since a chunk without one is taken for a copied chunk.
bool Outbox::share(const Shared& owner, const uint8_t* p, size_t n) {
    if (n == 0) return true;
    if (!push(Chunk{Bytes{}, owner, p, n, 0})) return false;
    size_ += n;
    return true;
}

bool Outbox::adopt(Bytes& bytes, size_t skip) {
    size_t n = bytes.size() - skip;
    if (n == 0) {
        bytes = Bytes{};
        return true;
    }
    bool was_empty = empty();
    // Building the chunk empties `bytes` before push runs, so room is made first: on false the
    // caller still has its buffer.
    try {
        chunks_.reserve(chunks_.size() + 1);  // so that the push below cannot fail
    } catch (const std::bad_alloc&) {
        return false;
    }
    push(Chunk{std::move(bytes), Shared{}, nullptr, 0, 0});
    if (was_empty) offset_ = skip;
    size_ += n;
    return true;
}

void Outbox::end_message() {
    if (empty()) return;
    // A count, not a flag, because coalescing can put several message ends in one chunk.
    ++chunks_.back().messages_ending;
    ++messages_;
}

// With chunks queued, offset_ must be 0: it is not adjusted here and would apply to the new front
// chunk.
bool Outbox::prepend_message(const void* p, size_t n) {
    if (empty()) {
        if (!copy(p, n)) return false;
        end_message();
        return true;
    }
    Bytes bytes = recycle::bytes(n);
    if (!bytes.reserve(n) || !bytes.append(p, n)) return false;
    Chunk chunk{std::move(bytes), Shared{}, nullptr, 0, 1};
    try {
        // A spent slot is reused without shifting: with front_ at 3, the chunk goes into slot 2.
        if (front_ > 0) {
            chunks_[--front_] = std::move(chunk);
        } else {
            chunks_.insert(chunks_.begin(), std::move(chunk));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_ += n;
    ++messages_;
    return true;
}

bool Outbox::append(Outbox& other) {
    if (other.empty()) return true;
    if (empty()) {
        chunks_.swap(other.chunks_);
        std::swap(front_, other.front_);
        offset_ = std::exchange(other.offset_, 0);
    } else {
        // Bytes of the other's front chunk already written are not copied
        // over: a shared chunk starts later, a copied one loses them.
        Chunk& first = other.front();
        // offset_ describes only a front chunk, and this one lands mid-queue. With 4 of 10 copied
        // bytes written, the last 6 move to the start; size_ already leaves out the 4.
        if (other.offset_ > 0) {
            if (first.owner) {
                first.at += other.offset_;
                first.length -= other.offset_;
            } else {
                Bytes& b = first.copied;
                size_t keep = b.size() - other.offset_;
                std::memmove(b.data(), b.data() + other.offset_, keep);
                b.clear();
                b.grow(keep);  // within its capacity
            }
            other.offset_ = 0;
        }
        try {
            chunks_.reserve(chunks_.size() + other.chunks_.size() - other.front_);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (size_t i = other.front_; i < other.chunks_.size(); ++i)
            chunks_.push_back(std::move(other.chunks_[i]));
        other.chunks_.clear();
        other.front_ = 0;
    }
    messages_ += std::exchange(other.messages_, 0);
    size_ += std::exchange(other.size_, 0);
    return true;
}

// Adds to `total` without resetting it. Chunks of 10 and 20 bytes with offset_ at 4 give lengths 6
// and 20, adding 26.
int Outbox::gather(iovec* iov, int max, size_t& total) const {
    int count = 0;
    size_t offset = offset_;
    for (size_t i = front_; i < chunks_.size() && count < max; ++i) {
        const Chunk& c = chunks_[i];
        iov[count].iov_base = const_cast<uint8_t*>(c.begin() + offset);
        iov[count].iov_len = c.size() - offset;
        total += iov[count].iov_len;
        ++count;
        offset = 0;
    }
    return count;
}

Outbox::~Outbox() {
    clear();
    recycle::give(std::move(spare_));
}

void Outbox::pop_front() {
    Chunk& front = chunks_[front_];
    messages_ -= front.messages_ending;
    if (!front.owner) {
        if (spare_.capacity() == 0 && front.copied.capacity() <= coalesce_limit) {
            spare_ = std::move(front.copied);
            spare_.clear();
        } else {
            recycle::give(std::move(front.copied));
        }
    }
    front = Chunk{};
    if (++front_ == chunks_.size()) {
        chunks_.clear();  // keeps its room
        front_ = 0;
    }
    offset_ = 0;
}

// `n` must not exceed size_. With chunks of 10 and 20 bytes and offset_ at 4, consume(9) pops the
// first for 6 and leaves offset_ at 3.
void Outbox::consume(size_t n) {
    size_ -= n;
    while (!empty()) {
        size_t avail = front().size() - offset_;
        if (n < avail) {
            offset_ += n;
            return;
        }
        n -= avail;
        pop_front();
    }
}

// pop_front lowers messages_ but not size_, which therefore has to be zeroed here.
void Outbox::clear_all() {
    while (!empty()) pop_front();
    messages_ = 0;
    size_ = 0;
}

}  // namespace kro
