// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// frames.cpp - see frames.hpp.
#include "message/frames.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "message/outbox.hpp"
#include "message/recycle.hpp"

namespace kro {

// Holds one message's frames as payload bytes in body_ and lengths in sizes_, and turns them into
// wire encoding or a wire::Message. The two stay in step, except while a Reader is part way
// through a frame: a method that changes one changes the other, or undoes its step. Reader goes
// the opposite way, refilling both from encoded bytes. encoded_size must count the same headers
// that encode writes, since encode makes exactly that much room first.
size_t Frames::encoded_size() const {
    size_t total = payload();
    for (size_t i = 0; i < sizes_.size(); ++i)
        total +=
            i == 0 ? wire::first_header_size(sizes_[i], time_left) : wire::header_size(sizes_[i]);
    return total;
}

bool Frames::add(const uint8_t* data, size_t size) {
    if (sizes_.capacity() == 0) sizes_ = recycle::sizes();
    try {
        // The size goes in first because it can be taken off again without failing, should the
        // copy of the bytes run out of memory.
        sizes_.push_back(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!body_.append(data, size)) {
        sizes_.pop_back();
        return false;
    }
    return true;
}

void Frames::drop_last() {
    if (sizes_.empty()) return;
    body_.truncate(body_.size() - sizes_.back());
    sizes_.pop_back();
}

bool Frames::Reader::next_frame() {
    const size_t size = sizes_[frame_];
    skip_ = frame_ == 0 ? wire::first_header_size(size, into_.time_left) : wire::header_size(size);
    copy_ = size;
    if (into_.sizes_.capacity() == 0) into_.sizes_ = recycle::sizes();
    try {
        into_.sizes_.push_back(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (into_.body_.reserve(into_.body_.size() + size)) return true;
    into_.sizes_.pop_back();
    return false;
}

// Pieces may end anywhere, as skip_ and copy_ carry over between calls. Were a header 2 bytes and
// its payload 5, feeding 4 bytes would pass the header and copy 2, leaving copy_ at 3.
bool Frames::Reader::feed(const uint8_t* p, size_t n) {
    while (n > 0) {
        if (skip_ == 0 && copy_ == 0) {
            // The frame before is complete (every frame has a header, so
            // bytes are left for the next one).
            if (started_) ++frame_;
            started_ = true;
            if (frame_ >= sizes_.size()) return true;  // nothing more is expected
            if (!next_frame()) return false;
        }
        const size_t skip = std::min(skip_, n);
        p += skip;
        n -= skip;
        skip_ -= skip;
        const size_t copy = skip_ == 0 ? std::min(copy_, n) : 0;
        into_.body_.append(p, copy);  // within the room next_frame made
        p += copy;
        n -= copy;
        copy_ -= copy;
    }
    return true;
}

bool Frames::encode(Bytes& out) const {
    if (sizes_.empty()) return true;
    uint8_t* at = out.grow(encoded_size());
    if (at == nullptr) return false;
    const uint8_t* from = data();
    for (size_t i = 0; i < sizes_.size(); ++i) {
        const bool more = i + 1 < sizes_.size();
        const size_t size = sizes_[i];
        at += i == 0 ? wire::encode_first_header(at, more, size, id, time_left)
                     : wire::encode_header(at, more, size);
        // Without payload storage `from` is null, which memcpy must not be given even for 0 bytes.
        if (size != 0) std::memcpy(at, from, size);
        at += size;
        from += size;
    }
    return true;
}

void Frames::move_to(wire::Message& m) {
    m.id = id;
    m.time_left = time_left;
    m.sizes = std::exchange(sizes_, {});
    m.body = std::exchange(body_, Bytes{});
}

// id and time_left need no return, as move_to leaves them set here.
void Frames::take_back(wire::Message& m) {
    sizes_ = std::exchange(m.sizes, {});
    body_ = std::exchange(m.body, Bytes{});
}

bool Frames::copy_to(wire::Message& m) const {
    // Both copies are built in locals, so a failure leaves `m` as it was.
    std::vector<size_t> sizes = recycle::sizes();
    try {
        sizes.assign(sizes_.begin(), sizes_.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    Bytes body = recycle::bytes(body_.size());
    if (!body.append(body_.data(), body_.size())) return false;
    m.sizes = std::move(sizes);
    m.body = std::move(body);
    m.id = id;
    m.time_left = time_left;
    return true;
}

void Frames::clear() {
    sizes_.clear();
    body_.clear();
    // A small buffer stays for the next message; only a large one is handed on.
    if (body_.capacity() > Outbox::coalesce_limit) recycle::give(std::move(body_));
}

}  // namespace kro
