// msg.cpp - the message object's layout in its 32 bytes:
//   [0, 4)   marker: set while initialised
//   [8, 16)  frame size
//   [16, 32) the frame inline, or at [16, 16 + sizeof(void*)) its heap block
#include "core/msg.hpp"

#include <cstdlib>
#include <cstring>

// Keeps one frame in the caller's 32 bytes, and the stored size alone says where it is: up to 16
// bytes inline, from 17 on in a malloc block the message owns. init comes first; assign may then
// replace the frame repeatedly, and close releases it.
static_assert(sizeof(kro_msg_t) == 32, "kro_msg_t must be 32 bytes");

namespace kro::msg {

namespace {

constexpr uint32_t marker = 0x6b6d7367;  // "kmsg"
constexpr size_t size_at = 8;
constexpr size_t data_at = 16;
constexpr size_t inline_max = sizeof(kro_msg_t) - data_at;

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
void* get_heap(const kro_msg_t* m) {
    void* p;
    std::memcpy(&p, m->_ + data_at, sizeof p);
    return p;
}
void set_heap(kro_msg_t* m, void* p) { std::memcpy(m->_ + data_at, &p, sizeof p); }

// The size must still be the old frame's here, as it decides whether the pointer field is read at
// all. Zeroing it afterwards keeps a second call from freeing the block again.
void free_frame(kro_msg_t* m) {
    if (get_size(m) > inline_max) std::free(get_heap(m));
    set_size(m, 0);
}

}  // namespace

// Reads nothing of the old contents, so the storage may hold garbage.
void init(kro_msg_t* m) {
    std::memset(m->_, 0, sizeof m->_);
    std::memcpy(m->_, &marker, sizeof marker);
}

bool valid(const kro_msg_t* m) { return m != nullptr && get_marker(m) == marker; }

bool assign(kro_msg_t* m, const uint8_t* data, size_t size) {
    free_frame(m);
    if (size <= inline_max) {
        if (size != 0) std::memcpy(m->_ + data_at, data, size);
    } else {
        void* p = std::malloc(size);
        if (p == nullptr) return false;
        std::memcpy(p, data, size);
        set_heap(m, p);
    }
    // Set last: a failed malloc above leaves the size at 0, an empty message.
    set_size(m, size);
    return true;
}

void* data(kro_msg_t* m) {
    return get_size(m) > inline_max ? get_heap(m) : static_cast<void*>(m->_ + data_at);
}

size_t size(const kro_msg_t* m) { return static_cast<size_t>(get_size(m)); }

void close(kro_msg_t* m) {
    free_frame(m);
    std::memset(m->_, 0, sizeof m->_);
}

}  // namespace kro::msg
