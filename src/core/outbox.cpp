// outbox.cpp - see outbox.hpp.
#include "core/outbox.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/recycle.hpp"

namespace kro {

// Queues output bytes as a deque of chunks, each either a buffer of its own or a reference to
// shared bytes, until they are written. Senders add with copy or share and mark each message's end
// with end_message; the writer calls gather, then consume with the count written. offset_ is how
// much of the front chunk is already written, and size_ counts only the bytes still unwritten.
bool Outbox::copy(const void* p, size_t n, size_t expected) {
    if (n == 0) return true;
    if (!chunks_.empty()) {
        Bytes& back = chunks_.back().copied;
        bool copied_chunk = !chunks_.back().owner;
        if (copied_chunk &&
            (back.capacity() - back.size() >= n ||
             (back.size() + n <= coalesce_limit && back.reserve(back.size() + n)))) {
            back.append(p, n);
            size_ += n;
            return true;
        }
    }
    Bytes bytes = recycle::bytes(std::max(n, expected));
    if (!bytes.reserve(std::max(n, expected)) || !bytes.append(p, n)) return false;
    try {
        chunks_.push_back(Chunk{std::move(bytes), Shared{}, nullptr, 0, 0});
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_ += n;
    return true;
}

// Takes a reference instead of a copy, so the bytes at p must stay unchanged until the chunk is
// popped. A set owner is also what marks a chunk as shared.
bool Outbox::share(const Shared& owner, const uint8_t* p, size_t n) {
    if (n == 0) return true;
    try {
        chunks_.push_back(Chunk{Bytes{}, owner, p, n, 0});
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_ += n;
    return true;
}

// Counts the end on the last chunk, so the message leaves messages_ only when that whole chunk is
// popped, even if copy adds later bytes to it.
void Outbox::end_message() {
    if (chunks_.empty()) return;
    ++chunks_.back().messages_ending;
    ++messages_;
}

bool Outbox::append(Outbox& other) {
    if (other.chunks_.empty()) return true;
    if (chunks_.empty()) {
        chunks_.swap(other.chunks_);
        offset_ = std::exchange(other.offset_, 0);
    } else {
        // Bytes of the other's front chunk already written are not copied
        // over: a shared chunk starts later, a copied one loses them.
        Chunk& front = other.chunks_.front();
        // Only the front chunk of this queue may be partly written, and this one is about to land
        // behind others. With 30 of 100 bytes written, 70 stay; size_ needs no change, as consume
        // already took the 30 off.
        if (other.offset_ > 0) {
            if (front.owner) {
                front.at += other.offset_;
                front.length -= other.offset_;
            } else {
                Bytes& b = front.copied;
                size_t keep = b.size() - other.offset_;
                std::memmove(b.data(), b.data() + other.offset_, keep);
                b.clear();
                b.grow(keep);  // within its capacity
            }
            other.offset_ = 0;
        }
        try {
            for (Chunk& c : other.chunks_) chunks_.push_back(std::move(c));
        } catch (const std::bad_alloc&) {
            return false;
        }
        other.chunks_.clear();
    }
    messages_ += std::exchange(other.messages_, 0);
    size_ += std::exchange(other.size_, 0);
    return true;
}

// Adds to total without resetting it. The entries point into the chunks, so they hold only until
// the queue changes.
int Outbox::gather(iovec* iov, int max, size_t& total) const {
    int count = 0;
    size_t offset = offset_;
    for (auto it = chunks_.begin(); it != chunks_.end() && count < max; ++it) {
        iov[count].iov_base = const_cast<uint8_t*>(it->begin() + offset);
        iov[count].iov_len = it->size() - offset;
        total += iov[count].iov_len;
        ++count;
        offset = 0;
    }
    return count;
}

void Outbox::pop_front() {
    Chunk& front = chunks_.front();
    messages_ -= front.messages_ending;
    if (!front.owner) recycle::give(std::move(front.copied));
    chunks_.pop_front();
    offset_ = 0;
}

// n may end inside a chunk: with chunks of 10 and 20 bytes, consuming 15 pops the first and leaves
// offset_ at 5. It must not exceed size_, which would wrap.
void Outbox::consume(size_t n) {
    size_ -= n;
    while (!chunks_.empty()) {
        size_t avail = chunks_.front().size() - offset_;
        if (n < avail) {
            offset_ += n;
            return;
        }
        n -= avail;
        pop_front();
    }
}

void Outbox::clear() {
    while (!chunks_.empty()) pop_front();
    messages_ = 0;
    size_ = 0;
}

}  // namespace kro
