// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// link_queue.cpp - the chain of slots toward one end of a link.
#include "transport/link_queue.hpp"

#include <new>
#include <utility>

namespace kro::transport {

LinkQueue::LinkQueue(size_t block_slots) : block_slots_(block_slots < 1 ? 1 : block_slots) {
    producer_.block = &start_;
    consumer_.block = &start_;
}

LinkQueue::~LinkQueue() {
    // The blocks before the consumer's are spare or freed already.
    Block* b = consumer_.block;
    while (b != nullptr) {
        Block* next = b->next.load(std::memory_order_relaxed);
        if (b != &start_) delete b;
        b = next;
    }
    delete spare_.load(std::memory_order_relaxed);
}

LinkQueue::Slot* LinkQueue::free_slot() {
    Producer& p = producer_;
    if (p.index == p.block->size) {
        Block* b = spare_.exchange(nullptr, std::memory_order_acquire);
        if (b == nullptr) {
            b = new (std::nothrow) Block;
            if (b == nullptr) return nullptr;
            b->slots.reset(new (std::nothrow) Slot[block_slots_]);
            if (!b->slots) {
                delete b;
                return nullptr;
            }
            b->size = block_slots_;
        }
        // A spare block's slots hold the numbers of earlier positions,
        // which the consumer does not take for the ones to come.
        p.block->next.store(b, std::memory_order_release);
        p.block = b;
        p.index = 0;
    }
    return &p.block->slots[p.index];
}

void LinkQueue::publish(Slot& s) {
    Producer& p = producer_;
    s.seq.store(p.position + 1, std::memory_order_release);
    ++p.index;
    ++p.position;
}

bool LinkQueue::put(wire::Message&& m, uint64_t taken_back) {
    Slot* s = free_slot();
    if (s == nullptr) return false;
    Producer& p = producer_;
    m.number = p.messages++;
    p.bytes += m.payload();
    s->kind = 0;
    s->value = taken_back;
    s->message = std::move(m);
    publish(*s);
    return true;
}

bool LinkQueue::put_control(uint8_t kind, uint64_t value) {
    Slot* s = free_slot();
    if (s == nullptr) return false;
    s->kind = kind;
    s->value = value;
    publish(*s);
    return true;
}

bool LinkQueue::below(size_t messages, size_t bytes) {
    Producer& p = producer_;
    auto fits = [&] {
        if (p.messages == p.seen_messages) p.seen_bytes = p.bytes;  // all taken
        return p.messages - p.seen_messages < messages && p.bytes - p.seen_bytes <= bytes;
    };
    auto look = [&] {
        p.seen_messages = consumer_.messages.load(std::memory_order_relaxed);
        p.seen_bytes = consumer_.bytes.load(std::memory_order_relaxed);
    };
    // All taken, as this side knows without a look (a round trip tells it:
    // saw_taken), is the usual answer between two threads taking turns.
    if (p.messages == p.seen_messages) return fits();
    look();
    if (p.messages == p.seen_messages) return fits();
    // Messages wait: the consumer's next take of messages is to say so, as
    // a sender held at its mark needs; asked for before another look, so
    // that a take after that look sees the request and one before it is
    // seen by the look.  A request stays until a take answers it, since an
    // earlier answer may wait for it.
    watched_.store(true, std::memory_order_relaxed);
    full_fence();
    look();
    return fits();
}

void LinkQueue::saw_taken(uint64_t messages) {
    Producer& p = producer_;
    if (messages > p.seen_messages) p.seen_messages = messages;
}

uint64_t LinkQueue::taken() const { return consumer_.messages.load(std::memory_order_relaxed); }

LinkQueue::Slot* LinkQueue::full_slot() {
    Consumer& c = consumer_;
    if (c.index == c.block->size) {
        Block* next = c.block->next.load(std::memory_order_acquire);
        if (next == nullptr) return nullptr;
        Block* left = c.block;
        c.block = next;
        c.index = 0;
        retire(left);
    }
    Slot& s = c.block->slots[c.index];
    return s.seq.load(std::memory_order_acquire) == c.position + 1 ? &s : nullptr;
}

void LinkQueue::advance() {
    ++consumer_.index;
    ++consumer_.position;
}

void LinkQueue::retire(Block* b) {
    if (b == &start_) return;
    b->next.store(nullptr, std::memory_order_relaxed);
    delete spare_.exchange(b, std::memory_order_acq_rel);
}

bool LinkQueue::ready() { return full_slot() != nullptr; }

size_t LinkQueue::take(std::deque<wire::Message>& inbox, size_t room, size_t budget,
                       std::vector<wire::Control>& controls, bool& watched, uint64_t& taken_back) {
    Consumer& c = consumer_;
    uint64_t messages = c.messages.load(std::memory_order_relaxed);
    size_t taken = 0;
    size_t took_bytes = 0;
    for (Slot* s = full_slot(); s != nullptr; s = full_slot()) {
        if (s->kind != 0) {
            controls.push_back(wire::Control{s->kind, s->value, messages});
        } else {
            if (taken >= room || (taken != 0 && took_bytes >= budget)) break;
            took_bytes += s->message.payload();
            taken_back = s->value;
            inbox.push_back(std::move(s->message));
            ++messages;
            ++taken;
        }
        advance();
    }
    watched = false;
    if (taken == 0) return 0;
    c.messages.store(messages, std::memory_order_relaxed);
    c.bytes.store(c.bytes.load(std::memory_order_relaxed) + took_bytes, std::memory_order_relaxed);
    // The counts before the look at the request (see `below`).
    full_fence();
    watched = watched_.load(std::memory_order_relaxed) &&
              watched_.exchange(false, std::memory_order_relaxed);
    return taken;
}

void LinkQueue::drop() {
    Consumer& c = consumer_;
    uint64_t messages = 0;
    uint64_t bytes = 0;
    for (Slot* s = full_slot(); s != nullptr; s = full_slot()) {
        if (s->kind == 0) {
            ++messages;
            bytes += s->message.payload();
            wire::Message gone = std::move(s->message);
        }
        advance();
    }
    c.messages.store(c.messages.load(std::memory_order_relaxed) + messages,
                     std::memory_order_relaxed);
    c.bytes.store(c.bytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

}  // namespace kro::transport
