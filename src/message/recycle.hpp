// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// recycle.hpp - per-thread reuse of message buffers.
//
// Every message received needs a body and a list of frame sizes, and every
// queued send a chunk; allocating them afresh costs allocator calls on small
// messages and, on large ones, a page fault for every 4 KiB as fresh memory
// is first touched (more than the copy that fills it).  Buffers that are
// done with go back to a per-thread store and are handed out again.
//
// The store is bounded, and it shrinks when large buffers go unused:
//  - it keeps at most max_buffers buffers and max_bytes bytes in all (a
//    buffer that would go over is freed, or the smallest ones kept make
//    room for a larger one);
//  - a request is served by the smallest buffer that is large enough, and
//    only by one at most twice the request (plus 64 KiB), so that a small
//    message never pins a large buffer;
//  - a buffer that no request has taken while max_idle_requests requests
//    were made of the store is freed.
// Nothing is kept per connection: a connection holds buffers only while a
// message is under way on it.  A thread's store goes when the thread ends.
#pragma once

#include <cstddef>
#include <vector>

#include "message/bytes.hpp"

namespace kro::recycle {

constexpr size_t max_buffers = 16;
constexpr size_t max_bytes = size_t{64} << 20;
constexpr size_t max_idle_requests = 256;

// A buffer with room for at least `capacity` bytes if one is kept, else an
// empty one.  Its size is 0.
Bytes bytes(size_t capacity);
// Takes back a buffer that is no longer needed.
void give(Bytes&& buffer);
// Bytes the calling thread's store holds now; for tests.
size_t kept_bytes();

// A cleared list of frame sizes, with some capacity if one is kept.
std::vector<size_t> sizes();
void give(std::vector<size_t>&& sizes);

}  // namespace kro::recycle
