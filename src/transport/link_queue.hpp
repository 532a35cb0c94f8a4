// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// link_queue.hpp - what is on its way toward one end of a link: messages
// and the control frames between them, in order, from one producer to one
// consumer at a time (each end's puts and takes happen under its context's
// lock), without a lock of its own.
//
// The queue is a chain of blocks of slots.  The producer fills the slot at
// its position and then stores the slot's sequence number (the position
// plus one, with release); the consumer looks at the sequence number of the
// slot it reads next, not at a count both sides write, so that a hand-over
// touches the slot's own cache lines and the message's bytes, nothing else
// the other side wrote.  The producer's and the consumer's places are on
// lines of their own.  A full block is followed by another, the one the
// consumer last left if it is spare, else a new one: the queue has no
// bound of its own (the sender's high-water mark is the bound), and its
// order is the order of the positions, across blocks as within one.  No
// block is made until something is put, so an idle link costs none.
//
// Each side counts what it did, on its own line: the producer the messages
// and payload bytes it put, the consumer those it took.  The producer keeps
// what it last saw taken (never more than the truth); a message of the
// other direction tells it too (saw_taken), so that between two threads
// taking turns it knows that all was taken without a look at the
// consumer's line.  Only when messages may still wait does it look, and
// when they do, it marks itself watched, so that the consumer's next take
// of messages tells it that there is room again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "message/wire.hpp"

namespace kro::transport {

// A full fence, between a store of one side and its look at what the other
// side stores (a wake-up, a request for room: each side stores, then looks;
// one of the two sees the other).  ThreadSanitizer does not model fences,
// and GCC says so; nothing it checks here relies on one: every byte handed
// over is ordered by the release and acquire of its slot's number.
inline void full_fence() {
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
    std::atomic_thread_fence(std::memory_order_seq_cst);
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
}

class LinkQueue {
public:
    static constexpr size_t default_block_slots = 32;

    explicit LinkQueue(size_t block_slots = default_block_slots);
    LinkQueue(const LinkQueue&) = delete;
    LinkQueue& operator=(const LinkQueue&) = delete;
    // What is still queued goes with the queue.
    ~LinkQueue();

    // ---- the producer's side
    // Appends a message, numbered on the way (wire::Message::number: the
    // messages put before it); false, the message untouched, when memory
    // runs out.  `taken_back` rides with it (see take).
    bool put(wire::Message&& m, uint64_t taken_back = 0);
    // Appends a control frame, which follows the messages put before it;
    // false when memory runs out.
    bool put_control(uint8_t kind, uint64_t value);
    // Whether fewer than `messages` messages and at most `bytes` payload
    // bytes are queued (put and not taken yet).  While messages may wait,
    // the consumer's next take of messages says so to its caller
    // (`watched`), so that a sender held at its mark learns of room.
    bool below(size_t messages, size_t bytes);
    // The consumer has taken at least `messages` messages, as it said by a
    // way of its own (the messages of the other direction of a link carry
    // it): what waits is known again without a look at its counts.
    void saw_taken(uint64_t messages);

    // ---- the consumer's side
    // Whether something is queued.
    bool ready();
    // Takes, in order, up to `room` messages, and while their payload stays
    // under `budget` bytes (at least one message though), into `inbox`, and
    // every control frame up to the first message not taken into
    // `controls`.  The count of messages taken; `watched` says whether the
    // producer asked to learn of room made (see `below`), and is cleared;
    // `taken_back` is set to what the last message taken carried.
    size_t take(std::deque<wire::Message>& inbox, size_t room, size_t budget,
                std::vector<wire::Control>& controls, bool& watched, uint64_t& taken_back);
    // The messages taken (or dropped) so far.
    uint64_t taken() const;
    // Drops everything queued (the consumer's end went).
    void drop();

private:
    struct alignas(64) Slot {
        std::atomic<uint64_t> seq{0};  // its position + 1 once filled
        uint64_t value = 0;            // of a control frame
        uint8_t kind = 0;              // a control frame's kind; 0: a message
        wire::Message message;
    };
    struct Block {
        std::atomic<Block*> next{nullptr};
        size_t size = 0;
        std::unique_ptr<Slot[]> slots;
    };
    struct alignas(64) Producer {
        Block* block;
        size_t index = 0;  // in `block`
        uint64_t position = 0;
        uint64_t messages = 0;  // put so far, and their payload bytes
        uint64_t bytes = 0;
        uint64_t seen_messages = 0;  // taken, as the last look saw it
        uint64_t seen_bytes = 0;
    };
    struct alignas(64) Consumer {
        Block* block;
        size_t index = 0;
        uint64_t position = 0;
        // Taken (or dropped) so far, and their payload bytes.
        std::atomic<uint64_t> messages{0};
        std::atomic<uint64_t> bytes{0};
    };

    // The slot the producer fills next, after the block it is in if that
    // is full; nullptr when memory runs out.
    Slot* free_slot();
    // Makes the slot `free_slot` gave the consumer's to take.
    void publish(Slot& s);
    // The filled slot the consumer reads next, or nullptr.
    Slot* full_slot();
    // The consumer is done with the slot `full_slot` gave.
    void advance();
    // A block the consumer has left: kept spare for the producer, or freed.
    void retire(Block* b);

    const size_t block_slots_;
    Producer producer_;
    Consumer consumer_;
    alignas(64) std::atomic<bool> watched_{false};
    std::atomic<Block*> spare_{nullptr};
    // Where both sides start: a block of no slots, followed by the first
    // real one once something is put.
    Block start_;
};

}  // namespace kro::transport
