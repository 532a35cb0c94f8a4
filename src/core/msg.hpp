// msg.hpp - kro_msg_t: one frame in the caller's 32 bytes.  Frames of up to
// 16 bytes are held inline; larger ones on the heap.
//
// The caller's storage has no alignment guarantee, so its fields are copied
// in and out with memcpy rather than accessed in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kro.h"

namespace kro::msg {

// Makes the message empty.
void init(kro_msg_t* m);
// Whether the message was initialised (and not closed since).
bool valid(const kro_msg_t* m);
// Replaces the frame with a copy of `size` bytes; false when out of memory
// (the message is then empty).
bool assign(kro_msg_t* m, const uint8_t* data, size_t size);
void* data(kro_msg_t* m);
size_t size(const kro_msg_t* m);
// Frees the frame; the message is no longer initialised.
void close(kro_msg_t* m);

}  // namespace kro::msg
