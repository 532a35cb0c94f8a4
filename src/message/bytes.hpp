// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// bytes.hpp - a growable byte buffer that does not zero what it grows into.
//
// Messages can be many megabytes; std::vector<uint8_t> would clear every byte
// it grows by before the payload overwrites it.  Bytes keeps storage of its
// own with an explicit size and capacity, and is moved, never copied.
//
// Small storage comes from malloc.  Storage of map_threshold bytes and more
// is mapped from the system directly: it grows with mremap, which moves
// pages rather than copying them, and goes back to the system the moment it
// is freed, whatever the allocator's own thresholds have become (they rise
// after large blocks are freed, and would then serve large buffers from a
// heap that copies on growth and keeps freed pages).  Under a sanitizer
// everything comes from malloc, so that its checks see every buffer.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kro {

class Bytes {
public:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr size_t map_threshold = SIZE_MAX;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    static constexpr size_t map_threshold = SIZE_MAX;
#else
    static constexpr size_t map_threshold = size_t{256} * 1024;
#endif
#else
    static constexpr size_t map_threshold = size_t{256} * 1024;
#endif

    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    Bytes(Bytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Bytes& operator=(Bytes&& other) noexcept {
        if (this != &other) {
            release(data_, capacity_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~Bytes() { release(data_, capacity_); }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    // Keeps the first `n` bytes (no more than there are).
    void truncate(size_t n) { size_ = n < size_ ? n : size_; }

    // Makes room for at least `n` bytes in all; false when memory runs out.
    bool reserve(size_t n) {
        if (n <= capacity_) return true;
        size_t cap = capacity_ < 64 ? 64 : capacity_;
        while (cap < n) cap = cap > SIZE_MAX / 2 ? n : cap * 2;
        return cap >= map_threshold ? grow_mapped(cap) : grow_heap(cap);
    }
    // Grows the size by `n` bytes of unspecified content and returns where
    // they start, or nullptr when memory runs out.  Growth by 0 on a buffer
    // without storage also gives nullptr, there being nowhere to point.
    uint8_t* grow(size_t n) {
        if (n > SIZE_MAX - size_ || !reserve(size_ + n)) return nullptr;
        uint8_t* p = data_ + size_;
        size_ += n;
        return p;
    }
    // Appends `n` bytes from `p`; false when memory runs out.  Nothing to
    // append always succeeds, with or without storage.
    bool append(const void* p, size_t n) {
        if (n == 0) return true;
        uint8_t* dst = grow(n);
        if (dst == nullptr) return false;
        std::memcpy(dst, p, n);
        return true;
    }

private:
    static constexpr size_t page = 4096;

    static void release(uint8_t* p, size_t capacity) {
        if (p == nullptr) return;
        if (capacity >= map_threshold) {
            ::munmap(p, capacity);
        } else {
            std::free(p);
        }
    }
    bool grow_heap(size_t cap) {
        void* p = std::realloc(data_, cap);
        if (p == nullptr) return false;
        data_ = static_cast<uint8_t*>(p);
        capacity_ = cap;
        return true;
    }
    bool grow_mapped(size_t cap) {
        if (cap > SIZE_MAX - page) return false;
        cap = (cap + page - 1) / page * page;
        void* p;
        if (capacity_ >= map_threshold) {
            p = ::mremap(data_, capacity_, cap, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) return false;
        } else {
            p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return false;
            if (size_ != 0) std::memcpy(p, data_, size_);
            std::free(data_);
        }
        data_ = static_cast<uint8_t*>(p);
        capacity_ = cap;
        return true;
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace kro
