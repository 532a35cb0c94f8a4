// shared.cpp - the last owner of shared bytes returns them to the store.
#include "core/shared.hpp"

#include <new>

#include "core/recycle.hpp"

namespace kro {

Shared Shared::adopt(Bytes& bytes) {
    auto* block = new (std::nothrow) Block;
    if (block == nullptr) return Shared{};
    block->bytes = std::move(bytes);
    return Shared(block);
}

void Shared::destroy(Block* b) {
    recycle::give(std::move(b->bytes));
    delete b;
}

}  // namespace kro
