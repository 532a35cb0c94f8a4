// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// msg.hpp - kro_msg_t: one frame in the caller's 32 bytes.  Frames of up to
// inline_max bytes are held inline; larger ones are a reference into bytes
// that are shared (message/shared.hpp): a received message's, or a block made
// for the caller to fill, which sends then hand on without a copy.
//
// The caller's storage has no alignment guarantee, so its fields are copied
// in and out with memcpy rather than accessed in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kro.h"
#include "message/shared.hpp"

namespace kro::msg {

constexpr size_t inline_max = 16;

// Makes the message empty.
void init(kro_msg_t* m);
// Whether the message was initialised (and not closed since).
bool valid(const kro_msg_t* m);
// Replaces the frame with a copy of `size` bytes, at most inline_max.
void assign_inline(kro_msg_t* m, const uint8_t* data, size_t size);
// Replaces the frame with the `size` bytes at `data`, which lie in the
// bytes `owner` shares (`size` above inline_max).
void assign_shared(kro_msg_t* m, Shared owner, const uint8_t* data, size_t size);
// Initialises the message with a frame of `size` bytes of unspecified
// content, for the caller to fill; false when out of memory (the message is
// then empty).
bool init_size(kro_msg_t* m, size_t size);
void* data(kro_msg_t* m);
size_t size(const kro_msg_t* m);
// Another owner of the frame's bytes; empty for a frame held inline.
Shared owner(const kro_msg_t* m);
// Releases the frame; the message stays initialised, empty.
void clear(kro_msg_t* m);
// Releases the frame; the message is no longer initialised.
void close(kro_msg_t* m);

}  // namespace kro::msg
