// bytes.hpp - a growable byte buffer that does not zero what it grows into.
//
// Messages can be many megabytes; std::vector<uint8_t> would clear every byte
// it grows by before the payload overwrites it.  Bytes keeps malloc'd storage
// with an explicit size and capacity, and is moved, never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kro {

class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    Bytes(Bytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Bytes& operator=(Bytes&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~Bytes() { std::free(data_); }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }

    // Makes room for at least `n` bytes in all; false when memory runs out.
    bool reserve(size_t n) {
        if (n <= capacity_) return true;
        size_t cap = capacity_ < 64 ? 64 : capacity_;
        while (cap < n) cap = cap > SIZE_MAX / 2 ? n : cap * 2;
        void* p = std::realloc(data_, cap);
        if (p == nullptr) return false;
        data_ = static_cast<uint8_t*>(p);
        capacity_ = cap;
        return true;
    }
    // Grows the size by `n` bytes of unspecified content and returns where
    // they start, or nullptr when memory runs out.
    uint8_t* grow(size_t n) {
        if (n > SIZE_MAX - size_ || !reserve(size_ + n)) return nullptr;
        uint8_t* p = data_ + size_;
        size_ += n;
        return p;
    }
    bool append(const void* p, size_t n) {
        uint8_t* dst = grow(n);
        if (dst == nullptr) return false;
        if (n != 0) std::memcpy(dst, p, n);
        return true;
    }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace kro
