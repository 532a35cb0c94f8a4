// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// payload.hpp - the request a benchmark client sends and the check of the
// reply it gets back.  The server echoes, so a correct reply is the request.
//
// Every frame is filled with a pattern once; each round trip then stamps a
// 64-bit tag (the client's number and the round trip's number) into the first
// and last 8 bytes of every frame.  A reply is checked for frame count, sizes,
// more-flags and the stamps; a full check compares every byte as well (used
// by the smoke run and for large frames where the loop is not timed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "raw_end.hpp"

namespace bench {

struct Shape {
    size_t frames;
    size_t frame_size;  // at least 16
};

class Payload {
public:
    Payload(Shape shape, std::uint64_t client);

    const Shape& shape() const { return shape_; }
    // Stamps round trip `round` into the request; returns its frames.
    const Frame* stamp(std::uint64_t round);
    unsigned char* reply_buffer(size_t frame) { return reply_[frame].data(); }
    // Checks frame `frame` of the reply to the request stamped last, in its
    // reply buffer, or where `got` shows it.
    void check(size_t frame, size_t size, bool more, bool full) const;
    void check(size_t frame, Frame got, bool more, bool full) const;

private:
    Shape shape_;
    std::uint64_t client_;
    std::uint64_t tag_ = 0;
    std::vector<std::vector<unsigned char>> request_;
    std::vector<std::vector<unsigned char>> reply_;
    std::vector<Frame> frames_;
};

// Sends `rounds` requests from `client`, calling `serve()` after each send
// (it does the server's work when one thread drives both ends, and nothing
// when the server is another process), and checks every reply.
template <class Client, class Serve>
void exchange(Client& client, Serve&& serve, Payload& payload, std::uint64_t first, long rounds,
              bool full) {
    const size_t frames = payload.shape().frames;
    const size_t capacity = payload.shape().frame_size;
    for (long r = 0; r < rounds; ++r) {
        client.send(payload.stamp(first + static_cast<std::uint64_t>(r)), frames);
        serve();
        for (size_t f = 0; f < frames; ++f) {
            bool more = false;
            size_t size = client.recv(payload.reply_buffer(f), capacity, &more);
            payload.check(f, size, more, full);
        }
    }
}

// The same with the request made anew for each round trip in memory the
// client is handed (a message object of kro_msg_init_size, or the baseline's
// send buffers), and each reply frame checked where it arrived: through
// client.send_filled(frames, count) and client.recv_view(buffer, capacity,
// &more), which returns where the frame is (in `buffer`, or in memory of
// the client's own).
template <class Client, class Serve>
void exchange_filled(Client& client, Serve&& serve, Payload& payload, std::uint64_t first,
                     long rounds, bool full) {
    const size_t frames = payload.shape().frames;
    const size_t capacity = payload.shape().frame_size;
    for (long r = 0; r < rounds; ++r) {
        client.send_filled(payload.stamp(first + static_cast<std::uint64_t>(r)), frames);
        serve();
        for (size_t f = 0; f < frames; ++f) {
            bool more = false;
            Frame got = client.recv_view(payload.reply_buffer(f), capacity, &more);
            payload.check(f, got, more, full);
        }
    }
}

}  // namespace bench
