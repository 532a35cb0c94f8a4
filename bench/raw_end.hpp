// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// raw_end.hpp - the baseline: multi-frame messages over a plain AF_UNIX
// stream socket, as a competent hand-written program would move them.
//
// Each frame travels as a 4-byte little-endian header (bit 31: more frames
// follow; bits 0-30: length) and its bytes.  A whole message goes out with
// one sendmsg; the reader is buffered (one read fetches as many small frames
// as the kernel holds) and reads large payloads straight into the caller's
// buffer.
//
// A reference variant waits in poll(2) before every read on a non-blocking
// socket, as an event-driven program must; it shows what that way of
// waiting costs on this machine with no other code around it.  Another
// never sleeps: it reads a non-blocking socket again and again until
// something comes, the floor of a round trip between two processes.
#pragma once

#include <cstddef>
#include <vector>

struct ssl_st;  // OpenSSL's SSL

namespace bench {

enum class RawWait {
    block,       // blocking socket: wait inside read and sendmsg
    poll_first,  // non-blocking socket: poll, then read or sendmsg
    spin,        // non-blocking socket: read or sendmsg again at once until it goes
};

struct Frame {
    const void* data;
    size_t size;
};

class RawEnd {
public:
    explicit RawEnd(int fd, RawWait wait = RawWait::block);
    ~RawEnd();
    RawEnd(const RawEnd&) = delete;
    RawEnd& operator=(const RawEnd&) = delete;

    // Sends one message made of `count` frames.
    void send(const Frame* frames, size_t count);
    // Receives one frame into `buffer` (at most `capacity` bytes; a longer
    // frame is fatal); returns its size and sets *more.
    size_t recv(void* buffer, size_t capacity, bool* more);
    // Receives one message and sends its frames back unchanged.
    void echo_once();
    // As send and recv, for the figures whose libkro side fills message
    // objects: each frame is first copied into a send buffer of this end's,
    // as the library's client copies it into a message object; a frame is
    // received into `buffer`, which is returned as where it is.
    void send_filled(const Frame* frames, size_t count);
    Frame recv_view(void* buffer, size_t capacity, bool* more);
    // From now on the messages go over TLS on `ssl` (its handshake done on
    // this end's descriptor; the end frees it): each message written with
    // one SSL_write of its headers and frames gathered into a buffer of the
    // end's, read with SSL_read until whole.  (Built with OpenSSL only.)
    void use_tls(ssl_st* ssl);

private:
    // Over TLS: the same as read_some, and one message written whole.
    size_t tls_read(void* buffer, size_t size);
    void tls_send(const Frame* frames, size_t count);

    size_t begin_frame(bool* more);
    void read_payload(void* buffer, size_t size);
    void fill();
    // Reads at least one byte into `buffer`; dies at end-of-file.
    size_t read_some(void* buffer, size_t size);
    void wait_for(short events);

    int fd_;
    RawWait wait_;
    ssl_st* ssl_ = nullptr;
    std::vector<unsigned char> out_;  // a message gathered for TLS
    std::vector<unsigned char> in_;
    size_t in_pos_ = 0;
    size_t in_end_ = 0;
    std::vector<std::vector<unsigned char>> echo_;
    std::vector<Frame> echo_frames_;
    std::vector<std::vector<unsigned char>> filled_;
    std::vector<Frame> filled_frames_;
};

// Both ends of one raw connection driven by one thread, for frames of any
// size: a message is written to one end as far as the kernel takes it while
// the other end reads what has come, until all of it is across (blocking
// ends would each wait for the other once a frame outgrows the kernel's
// buffer).  Frames as RawEnd sends them; the reader reads straight into the
// buffers it is given, headers through a small buffer of its own.
class RawLink {
public:
    RawLink(int client, int server);  // makes both non-blocking; owns them
    ~RawLink();
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;

    // Moves a message of `count` frames from the client to the server, each
    // frame into the server's buffer of the same index (resized to fit), and
    // back the other way.
    void to_server(const Frame* frames, size_t count,
                   std::vector<std::vector<unsigned char>>& into);
    void to_client(const Frame* frames, size_t count,
                   std::vector<std::vector<unsigned char>>& into);

private:
    void move(int from, int to, const Frame* frames, size_t count,
              std::vector<std::vector<unsigned char>>& into);

    int client_;
    int server_;
};

}  // namespace bench
