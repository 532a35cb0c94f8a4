// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fake_peer.hpp - the far end of a library socket's connections, played by
// hand for the routing fuzz targets: raw Unix sockets that greet as a
// request or reply socket, write messages with whatever request id they are
// told (the wire format spelled out here, not taken from the library's
// encoder), and read what the library writes, aborting on any byte of it
// that is not the format; and the calls on the library's side both
// targets make.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fake {

constexpr int request_type = 3;
constexpr int reply_type = 4;
// How long the targets wait for what must come: a bound only.
constexpr int wait_ms = 2000;

using Frames = std::vector<std::string>;

struct Message {
    uint32_t id = 0;
    std::vector<std::string> frames;
    int64_t time_left = -1;  // a request's deadline field, -1 without one
};

// The 8-byte greeting of a socket of `type`.
std::string greeting(int type);
// A whole message: the first frame with the id bit and `id` (and, unless
// `time_left` is -1, the deadline field: how long the client waits, in ms),
// the others without; lengths in the long form (8 bytes) where `long_form`.
std::string encode(uint32_t id, const std::vector<std::string>& frames, bool long_form = false,
                   int64_t time_left = -1);
// A ping, a control frame between messages.
std::string ping();
// A request side's cancel of request `id`, a control frame between messages.
std::string cancel(uint32_t id);

// Aborts the run with `what`, which libFuzzer reports with the input.
[[noreturn]] void fail(const std::string& what);
// Says `what` on standard error when KRO_FUZZ_TRACE is set: the course of
// an input, for replaying one that failed.
void trace(const std::string& what);

// A Unix socket listening at a path (for a request socket to connect to).
class Listener {
public:
    explicit Listener(const std::string& path);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();
    // A connection waiting to be accepted, or -1; waits up to `wait_ms`.
    int accept(int wait_ms);

private:
    int fd_ = -1;
};

// One connection.
class Peer {
public:
    // Takes over `fd`, connected to a library socket that should greet as
    // `peer_type`, and writes the greeting of `own_type`.
    Peer(int fd, int own_type, int peer_type);
    // Connects to the Unix socket at `path` instead.
    Peer(const std::string& path, int own_type, int peer_type);
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer();

    bool open() const { return fd_ >= 0; }
    // Writes all of `bytes` unless the kernel will not take them now (then
    // false, and what was not written never will be: the connection is
    // then no good for messages).
    bool write(const std::string& bytes);
    // Reads what has come (waiting up to `wait_ms` for something) and
    // appends the messages it completes to `out`; false once the library
    // has closed the connection (or it was closed here).
    bool read(std::vector<Message>& out, int wait_ms = 0);
    // Pongs the library sent, in answer to pings.
    uint64_t pongs() const { return pongs_; }
    // The other control frames the library wrote (a reply socket's closing,
    // given back, limit, refused; a request socket's cancel): kind and body.
    std::vector<std::pair<int, uint64_t>>& controls() { return controls_; }
    // The ids of the requests the library (a request socket) cancelled.
    const std::vector<uint32_t>& cancels() const { return cancels_; }
    void close();

private:
    void decode(std::vector<Message>& out);

    int fd_ = -1;
    int peer_type_;
    std::string in_;
    bool greeted_ = false;
    Message current_;
    bool in_message_ = false;
    uint64_t pongs_ = 0;
    std::vector<std::pair<int, uint64_t>> controls_;
    std::vector<uint32_t> cancels_;
};

// ---- the library's side -----------------------------------------------

// Sets an int option; aborts when it is refused.
void set_int(void* socket, int option, int value);
// Receives a whole message on a socket or channel: its first frame as the
// receive time-out allows, the others at once (a message arrives whole).
// 0, or the error of the first frame's receive; aborts on a message cut
// short.
int receive_message(void* handle, std::vector<std::string>& frames);
// Closes a channel and opens another of `socket` in its place.
void* reopen_channel(void* socket, void* channel);
// The descriptors this process holds (-1 when /proc cannot say).
int count_fds();
// Every 256th call, aborts if this process holds more descriptors than at
// the first call (and a few more): what an input did must not stay.
void check_descriptors();

}  // namespace fake
