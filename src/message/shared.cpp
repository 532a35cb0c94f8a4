// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// shared.cpp - the last owner of shared bytes returns them to the store.
#include "message/shared.hpp"

#include <new>

#include "message/recycle.hpp"

namespace kro {

// A few blocks of the calling thread kept for reuse, so that a message
// object handed out for each small frame costs no allocation.
// (Like the buffer store, it is gone before the destructors of static
// objects at exit, which may still release blocks: they are deleted then.)
namespace {
thread_local bool spare_gone = false;
}

struct Shared::Spare {
    static constexpr size_t most = 16;
    Block* blocks[most] = {};
    size_t count = 0;
    ~Spare() {
        while (count > 0) delete blocks[--count];
        spare_gone = true;
    }
};

thread_local Shared::Spare Shared::spare_blocks;

Shared Shared::adopt(Bytes& bytes) {
    Spare* spare = spare_gone ? nullptr : &spare_blocks;
    Block* block = spare != nullptr && spare->count > 0 ? spare->blocks[--spare->count]
                                                        : new (std::nothrow) Block;
    if (block == nullptr) return Shared{};
    block->owners.store(1, std::memory_order_relaxed);
    block->bytes = std::move(bytes);
    return Shared(block);
}

void Shared::destroy(Block* b) {
    recycle::give(std::move(b->bytes));
    b->bytes = Bytes{};
    Spare* spare = spare_gone ? nullptr : &spare_blocks;
    if (spare != nullptr && spare->count < Spare::most) {
        spare->blocks[spare->count++] = b;
    } else {
        delete b;
    }
}

}  // namespace kro
