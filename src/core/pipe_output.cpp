// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// pipe_output.cpp - one connection's output: messages written straight to
// the kernel where it takes them, the rest queued and flushed as the
// descriptor becomes writable.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/context.hpp"
#include "core/pipe.hpp"
#include "core/pipe_calls.hpp"
#include "event/wakeup.hpp"
#include "message/recycle.hpp"

namespace kro {

using pipe_calls::write_vec;

namespace {
constexpr int max_iov = 64;
// Frame bytes the kernel did not take are copied into the queue in slices of
// at least this much, doubling while the kernel takes nothing in between.
constexpr size_t first_slice = size_t{128} * 1024;
}  // namespace

bool Pipe::queue_control(const uint8_t frame[wire::control_size]) {
    return out_.copy(frame, wire::control_size) || fail();
}

bool Pipe::send_control(uint8_t kind, uint64_t value) {
    if (broken()) return true;  // nobody to tell any more
    if (link_) return link_control(kind, value);
    uint8_t frame[wire::max_control_size];
    size_t size = wire::encode_control(frame, kind, value);
    if (mid_message_) return deferred_controls_.append(frame, size) || fail();
    if (!out_.copy(frame, size)) return fail();
    flush();
    sync_interest();
    return true;
}

void Pipe::queue_deferred_controls() {
    Bytes frames = std::move(deferred_controls_);
    if (!broken() && !out_.copy(frames.data(), frames.size())) {
        fail();
        return;
    }
    if (!broken()) {
        flush();
        sync_interest();
    }
}

size_t Pipe::write_direct(const uint8_t* p, size_t n) {
    if (!out_.empty() || n == 0 || writing_) return 0;
    iovec iov{const_cast<uint8_t*>(p), n};
    ssize_t written = write_out(&iov, 1);
    if (written < 0) {
        if (errno != EAGAIN) fail_output();
        return 0;
    }
    return static_cast<size_t>(written);
}

size_t Pipe::write_reading_here(const uint8_t* p, size_t n) {
    // The context is moved on as a wait would move it, without sleeping:
    // the reader takes what the kernel holds into the message it is
    // building (the copy out of the kernel it needs anyway), and the kernel
    // has room again.  (The sending socket keeps this pipe alive meanwhile,
    // should the context drop it.)
    size_t written = 0;
    while (written < n && out_.empty() && !broken()) {
        context_.poll_now();
        size_t w = write_direct(p + written, n - written);
        if (w == 0) break;  // nobody took anything: a reader at its high-water mark, or elsewhere
        written += w;
    }
    return written;
}

bool Pipe::queue_copy(const uint8_t* p, size_t n) {
    if (peer_in_process_) {
        size_t direct = write_reading_here(p, n);
        p += direct;
        n -= direct;
        if (broken()) return true;
    }
    // The reader at the other end drains the kernel while this thread
    // copies: after each slice the kernel is offered what is queued, and
    // once the queue is empty again the rest goes straight from the
    // caller's bytes.  When the kernel takes nothing in between, slices
    // double, so that a reader that is not there costs few system calls.
    size_t slice = first_slice;
    while (n > 0) {
        size_t take = std::min(slice, n);
        if (!out_.copy(p, take, n)) return fail();
        p += take;
        n -= take;
        if (n == 0) break;
        size_t before = out_.size();
        if (!flush()) return true;  // broken: the rest is dropped with the message
        size_t direct = write_direct(p, n);
        p += direct;
        n -= direct;
        slice = out_.size() + direct < before ? first_slice : slice * 2;
    }
    return true;
}

bool Pipe::send_frames(Frames& frames, bool take, Bytes* scratch) {
    if (link_) return link_send_frames(frames, take);
    Bytes own;
    Bytes& encoded = scratch != nullptr ? *scratch : own;
    encoded.clear();
    if (scratch == nullptr) own = recycle::bytes(frames.encoded_size());
    bool sent = frames.encode(encoded);
    if (!sent) {
        fail();  // out of memory: the connection goes, the message stays the caller's
    } else {
        sent = send_whole(encoded.data(), encoded.size());
    }
    encoded.clear();
    if (scratch == nullptr) recycle::give(std::move(own));
    return sent;
}

bool Pipe::send_whole(const uint8_t* data, size_t size) {
    if (!out_.empty() && !broken()) flush();
    if (broken()) return false;
    counts.messages_sent.add();
    size_t written = write_direct(data, size);
    if (broken()) return false;
    if (written < size) {
        if (!queue_copy(data + written, size - written)) return true;  // dead: lost
        if (!out_.empty()) out_.end_message();
        sync_interest();
    }
    return true;
}

bool Pipe::send_unlocked(event::Lock& lock, Bytes& flat, const uint8_t* data, size_t size,
                         uint32_t id, int64_t time_left) {
    uint8_t header[wire::max_header_size];
    const size_t header_size = flat.empty()
                                   ? wire::encode_first_header(header, false, size, id, time_left)
                                   : wire::encode_header(header, false, size);
    iovec iov[3];
    int count = 0;
    if (!flat.empty()) iov[count++] = {flat.data(), flat.size()};
    iov[count++] = {header, header_size};
    if (size != 0) iov[count++] = {const_cast<uint8_t*>(data), size};
    const size_t total = flat.size() + header_size + size;
    writing_ = true;
    lock.unlock();
    event::flush_wakeups();
    ssize_t n = write_vec(fd_, iov, count);
    int err = errno;
    lock.lock();
    writing_ = false;
    if (n < 0) {
        if (err != EAGAIN) {
            fail_output();
            return false;  // nothing written: the message goes elsewhere
        }
        n = 0;
    }
    counts.bytes_sent.add(static_cast<uint64_t>(n));
    counts.messages_sent.add();
    flat.clear();
    if (dead_) return true;  // dropped meanwhile, and the message with it
    auto written = static_cast<size_t>(n);
    if (written < total) {
        // The rest goes first, before what others queued meanwhile.
        Bytes rest = recycle::bytes(total - written);
        size_t skip = written;
        bool ok = rest.reserve(total - written);
        for (int i = 0; ok && i < count; ++i) {
            size_t len = iov[i].iov_len;
            if (skip >= len) {
                skip -= len;
                continue;
            }
            ok = rest.append(static_cast<uint8_t*>(iov[i].iov_base) + skip, len - skip);
            skip = 0;
        }
        if (!ok || !out_.prepend_message(rest.data(), rest.size())) {
            fail();
            return true;
        }
        recycle::give(std::move(rest));
    }
    if (!out_.empty()) flush();
    sync_interest();
    return true;
}

bool Pipe::send_frame(Bytes& flat, Outbox& head, const uint8_t* data, size_t size, bool more,
                      uint32_t id, int64_t time_left, const Shared* owner) {
    if (link_) return link_send(data, size, id, time_left, owner);
    const bool begins = !mid_message_;
    const bool first = begins && flat.empty() && head.empty();
    if (!out_.empty() && !broken()) flush();  // what is queued goes first
    if (broken()) {
        if (begins) return false;
        flat.clear();
        head.clear();
        mid_message_ = more;
        return true;  // the message under way is lost with the connection
    }
    mid_message_ = more;
    if (!more) counts.messages_sent.add();
    uint8_t header[wire::max_header_size];
    const size_t header_size = first ? wire::encode_first_header(header, more, size, id, time_left)
                                     : wire::encode_header(header, more, size);
    size_t written = 0;
    if (out_.empty() && !writing_) {
        iovec iov[max_iov];
        size_t total = flat.size();
        int count = 0;
        if (!flat.empty()) iov[count++] = {flat.data(), flat.size()};
        if (!head.empty()) count += head.gather(iov + count, max_iov - 2 - count, total);
        bool whole_head = total == flat.size() + head.size();
        if (whole_head) {
            iov[count++] = {header, header_size};
            iov[count++] = {const_cast<uint8_t*>(data), size};
            total += header_size + size;
        }
        ssize_t n = total == 0 ? 0 : write_out(iov, count);
        if (n < 0) {
            if (errno != EAGAIN) {
                fail_output();
                if (begins) {
                    mid_message_ = false;
                    return false;
                }
                flat.clear();
                head.clear();
                return true;
            }
            n = 0;
        }
        written = static_cast<size_t>(n);
        if (whole_head && written == total) {
            flat.clear();
            head.clear();
            return true;
        }
    }
    // Queue what the kernel did not take: the held frames as they are (a
    // large flat buffer is taken over, not copied), then this frame's header
    // and payload.
    size_t from_flat = std::min(written, flat.size());
    written -= from_flat;
    if (flat.size() - from_flat > Outbox::coalesce_limit) {
        if (!out_.adopt(flat, from_flat)) return fail();
    } else {
        if (!out_.copy(flat.data() + from_flat, flat.size() - from_flat)) return fail();
        flat.clear();
    }
    size_t from_head = std::min(written, head.size());
    head.consume(from_head);
    written -= from_head;
    if (!out_.append(head)) return fail();
    size_t header_written = std::min(written, header_size);
    written -= header_written;
    if (!out_.copy(header + header_written, header_size - header_written)) return fail();
    const uint8_t* rest = data + written;
    size_t rest_size = size - written;
    bool ok = owner != nullptr ? (out_.share(*owner, rest, rest_size) || fail())
                               : queue_copy(rest, rest_size);
    if (!ok) return true;  // out of memory: the pipe is dead, the message lost
    if (!more && !out_.empty()) out_.end_message();
    sync_interest();
    return true;
}

bool Pipe::flush() {
    if (broken()) return false;
    if (link_) return true;     // nothing is ever queued
    if (writing_) return true;  // the writer flushes what came meanwhile
    if (securing_ && !secure()) return !broken();
    bool had_output = !out_.empty();
    while (!out_.empty()) {
        iovec iov[max_iov];
        size_t asked = 0;
        int count = out_.gather(iov, max_iov, asked);
        ssize_t n = write_out(iov, count);
        if (n < 0) return errno == EAGAIN ? true : fail_output();
        out_.consume(static_cast<size_t>(n));
        if (static_cast<size_t>(n) < asked) return true;  // the kernel is full
    }
    if (had_output) sync_interest();
    return true;
}

}  // namespace kro
