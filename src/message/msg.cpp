// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// msg.cpp - the message object's layout in its 32 bytes:
//   [0, 4)   marker: set while initialised
//   [8, 16)  frame size
//   [16, 32) a frame of up to 16 bytes inline; a larger one is shared:
//            [16, 16 + P) where its bytes start, [16 + P, 16 + 2P) the
//            handle of their owner (P = sizeof(void*): 8, or 4 on 32-bit
//            systems, where the last 8 bytes go unused)
#include "message/msg.hpp"

#include <cstring>

#include "message/recycle.hpp"

static_assert(sizeof(kro_msg_t) == 32, "kro_msg_t must be 32 bytes");

namespace kro::msg {

namespace {

constexpr uint32_t marker = 0x6b6d7367;  // "kmsg"
constexpr size_t size_at = 8;
constexpr size_t data_at = 16;
constexpr size_t owner_at = data_at + sizeof(void*);
static_assert(data_at + inline_max <= sizeof(kro_msg_t), "the inline frame must fit");
static_assert(owner_at + sizeof(void*) <= sizeof(kro_msg_t), "a shared frame must fit");

uint32_t get_marker(const kro_msg_t* m) {
    uint32_t v;
    std::memcpy(&v, m->_, sizeof v);
    return v;
}
uint64_t get_size(const kro_msg_t* m) {
    uint64_t v;
    std::memcpy(&v, m->_ + size_at, sizeof v);
    return v;
}
void set_size(kro_msg_t* m, uint64_t v) { std::memcpy(m->_ + size_at, &v, sizeof v); }
void* get_pointer(const kro_msg_t* m, size_t at) {
    void* p;
    std::memcpy(&p, m->_ + at, sizeof p);
    return p;
}
void set_pointer(kro_msg_t* m, size_t at, const void* p) { std::memcpy(m->_ + at, &p, sizeof p); }
bool is_shared(const kro_msg_t* m) { return get_size(m) > inline_max; }

void release_frame(kro_msg_t* m) {
    if (is_shared(m)) Shared::from_handle(get_pointer(m, owner_at));  // let go
    set_size(m, 0);
}

}  // namespace

void init(kro_msg_t* m) {
    std::memset(m->_, 0, sizeof m->_);
    std::memcpy(m->_, &marker, sizeof marker);
}

bool valid(const kro_msg_t* m) { return m != nullptr && get_marker(m) == marker; }

void assign_inline(kro_msg_t* m, const uint8_t* data, size_t size) {
    release_frame(m);
    if (size != 0) std::memcpy(m->_ + data_at, data, size);
    set_size(m, size);
}

void assign_shared(kro_msg_t* m, Shared owner, const uint8_t* data, size_t size) {
    release_frame(m);
    set_pointer(m, data_at, data);
    set_pointer(m, owner_at, owner.into_handle());
    set_size(m, size);
}

bool init_size(kro_msg_t* m, size_t size) {
    init(m);
    if (size <= inline_max) {
        set_size(m, size);
        return true;
    }
    Bytes bytes = recycle::bytes(size);
    if (!bytes.reserve(size)) return false;
    bytes.grow(size);
    Shared owner = Shared::adopt(bytes);
    if (!owner) return false;
    const uint8_t* data = owner.data();
    assign_shared(m, std::move(owner), data, size);
    return true;
}

void* data(kro_msg_t* m) {
    return is_shared(m) ? get_pointer(m, data_at) : static_cast<void*>(m->_ + data_at);
}

size_t size(const kro_msg_t* m) { return static_cast<size_t>(get_size(m)); }

Shared owner(const kro_msg_t* m) {
    return is_shared(m) ? Shared::copy_of_handle(get_pointer(m, owner_at)) : Shared{};
}

void clear(kro_msg_t* m) { release_frame(m); }

void close(kro_msg_t* m) {
    release_frame(m);
    std::memset(m->_, 0, sizeof m->_);
}

}  // namespace kro::msg
