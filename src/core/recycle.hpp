// recycle.hpp - per-thread reuse of message buffers.
//
// Every message received needs a body and a list of frame sizes, and every
// queued send a chunk; allocating them afresh costs allocator calls on small
// messages and, on large ones, page faults as the heap grows and shrinks.
// Buffers that are done with go back to a small per-thread store and are
// handed out again.  The store is bounded in count and in bytes, so that it
// never holds on to much memory.
#pragma once

#include <cstddef>
#include <vector>

#include "core/bytes.hpp"

namespace kro::recycle {

// A buffer with room for at least `capacity` bytes if one is kept, else an
// empty one.  Its size is 0.
Bytes bytes(size_t capacity);
// Takes back a buffer that is no longer needed.
void give(Bytes&& buffer);

// A cleared list of frame sizes, with some capacity if one is kept.
std::vector<size_t> sizes();
void give(std::vector<size_t>&& sizes);

}  // namespace kro::recycle
