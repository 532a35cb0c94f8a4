// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// shared.hpp - bytes with several owners, counted.
//
// A received message's bytes are shared by the frames handed out of it as
// message objects (kro_msg_recv), and a frame a caller filled in a message
// object (kro_msg_init_size) is shared by the queues it is sent through:
// none of them copies the bytes.  The count is atomic, since a message
// object may be released by another thread than the one that received it;
// when the last owner goes, the bytes return to the releasing thread's
// store (recycle).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "message/bytes.hpp"

namespace kro {

class Shared {
public:
    Shared() = default;
    // Takes over `bytes`; empty (false) when out of memory, `bytes` intact.
    static Shared adopt(Bytes& bytes);
    Shared(const Shared& other) : block_(other.block_) { retain(block_); }
    Shared& operator=(const Shared& other) {
        if (this != &other) {
            retain(other.block_);
            release(block_);
            block_ = other.block_;
        }
        return *this;
    }
    Shared(Shared&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Shared& operator=(Shared&& other) noexcept {
        if (this != &other) {
            release(block_);
            block_ = std::exchange(other.block_, nullptr);
        }
        return *this;
    }
    ~Shared() { release(block_); }

    explicit operator bool() const { return block_ != nullptr; }
    uint8_t* data() const { return block_ != nullptr ? block_->bytes.data() : nullptr; }
    size_t size() const { return block_ != nullptr ? block_->bytes.size() : 0; }

    // For storage that is not a C++ object (a kro_msg_t): the owner as a
    // plain pointer, which counts as one owner until passed back.
    void* into_handle() { return std::exchange(block_, nullptr); }
    // Takes the owner back from a handle.
    static Shared from_handle(void* handle) { return Shared(static_cast<Block*>(handle)); }
    // Another owner of a handle's bytes, the handle staying as it was.
    static Shared copy_of_handle(void* handle) {
        retain(static_cast<Block*>(handle));
        return Shared(static_cast<Block*>(handle));
    }

private:
    struct Block {
        std::atomic<uint32_t> owners{1};
        Bytes bytes;
    };
    explicit Shared(Block* block) : block_(block) {}
    static void retain(Block* b) {
        if (b != nullptr) b->owners.fetch_add(1, std::memory_order_relaxed);
    }
    static void release(Block* b) {
        if (b != nullptr && b->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(b);
    }
    static void destroy(Block* b);
    struct Spare;
    static thread_local Spare spare_blocks;

    Block* block_ = nullptr;
};

}  // namespace kro
