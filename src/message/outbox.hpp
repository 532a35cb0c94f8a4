// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// outbox.hpp - bytes on their way out, in the order they are to be written.
//
// A connection's queue of output and a socket's frames held back until
// their message has a connection are outboxes.  A chunk holds copied bytes
// (small pieces share one chunk), or refers to shared bytes that are not
// copied at all (frames sent from message objects).  The outbox counts the
// whole messages whose last byte it holds, so that high-water marks can be
// checked in messages.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "message/bytes.hpp"
#include "message/shared.hpp"

namespace kro {

class Outbox {
public:
    // Copies that go into an existing chunk while it stays this small.
    static constexpr size_t coalesce_limit = size_t{64} * 1024;

    Outbox() = default;
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    Outbox(Outbox&&) = default;
    Outbox& operator=(Outbox&&) = default;
    ~Outbox();

    bool empty() const { return front_ == chunks_.size(); }
    // Whole messages whose last byte is here.
    size_t messages() const { return messages_; }
    // Bytes not yet written.
    size_t size() const { return size_; }

    // Appends a copy of `n` bytes.  A new chunk, when one is needed, has
    // room for `expected` bytes at least: more copies are about to follow
    // (a large frame copied in slices), and they then share it.  False when
    // out of memory; nothing was appended then.
    bool copy(const void* p, size_t n, size_t expected = 0);
    // Appends `n` bytes at `p`, which lie in the bytes `owner` shares, by
    // reference.  False when out of memory.
    bool share(const Shared& owner, const uint8_t* p, size_t n);
    // Appends the bytes of `bytes` from `skip` on, taking the buffer over
    // (`bytes` is left empty); `skip` must be 0 unless the outbox is empty.
    // False when out of memory (`bytes` intact).
    bool adopt(Bytes& bytes, size_t skip = 0);
    // The last byte appended ends a message.
    void end_message();
    // Puts a copy of `n` bytes, which end a message, in front of everything
    // queued, none of which may have been written yet.  False when out of
    // memory.
    bool prepend_message(const void* p, size_t n);
    // Moves every chunk of `other` behind this outbox's, in order, and
    // leaves `other` empty.  False (both intact) when out of memory.
    bool append(Outbox& other);

    // The bytes not yet written, from the front, as at most `max` vectors;
    // returns their count and adds their length to `total`.
    int gather(iovec* iov, int max, size_t& total) const;
    // `n` bytes from the front were written: chunks done with are freed.
    void consume(size_t n);
    void clear() {
        if (!empty()) clear_all();
    }

private:
    struct Chunk {
        Bytes copied;  // the bytes, unless `owner` is set
        Shared owner;  // whose bytes `at` lies in
        const uint8_t* at = nullptr;
        size_t length = 0;  // of the shared bytes
        uint32_t messages_ending = 0;

        const uint8_t* begin() const { return owner ? at : copied.data(); }
        size_t size() const { return owner ? length : copied.size(); }
    };
    void pop_front();
    void clear_all();
    Chunk& front() { return chunks_[front_]; }
    // Appends a chunk; false when out of memory.
    bool push(Chunk&& chunk);

    // The chunks from front_ on are still to be written: a vector used as a
    // queue, emptied (keeping its room) whenever all is written, so that the
    // usual queue of one or two chunks costs no allocation.
    std::vector<Chunk> chunks_;
    size_t front_ = 0;
    // A small chunk's buffer kept from the last one written, for the next
    // copy: messages of small frames come and go without the store.
    Bytes spare_;
    size_t offset_ = 0;  // bytes of the front chunk already written
    size_t messages_ = 0;
    size_t size_ = 0;
};

}  // namespace kro
