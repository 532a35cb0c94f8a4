// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// kro_end.hpp - one libkro socket seen through the same three operations as
// RawEnd, so that a benchmark loop drives either without knowing which.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kro.h"
#include "raw_end.hpp"

namespace bench {

// A context that is terminated when it goes out of scope, with
// `io_threads` threads of its own (KRO_CONTEXT_IO_THREADS).
class KroContext {
public:
    explicit KroContext(int io_threads = 0);
    ~KroContext();
    KroContext(const KroContext&) = delete;
    KroContext& operator=(const KroContext&) = delete;
    void* get() const { return ctx_; }

private:
    void* ctx_;
};

class KroEnd {
public:
    // Makes a socket of `type` in `ctx` with send and receive time-outs long
    // enough for any benchmark and short enough that a lost peer ends the run
    // instead of hanging it.
    KroEnd(const KroContext& ctx, int type);
    ~KroEnd();
    KroEnd(const KroEnd&) = delete;
    KroEnd& operator=(const KroEnd&) = delete;

    // The socket, for calls of its own (kro_channel).
    void* handle() const { return socket_; }

    void bind(const std::string& endpoint);
    // The endpoint of the last bind as bound (the port a tcp:// bind got).
    std::string last_endpoint() const;
    void connect(const std::string& endpoint);
    // Sets a string option (a KRO_OPTION_TLS_* path, say).
    void set_text(int option, const std::string& value);
    void set_int(int option, int value);

    // Plain calls: kro_send from the caller's frames, kro_recv into the
    // caller's buffer.
    void send(const Frame* frames, size_t count);
    size_t recv(void* buffer, size_t capacity, bool* more);
    // Message objects: each frame made with kro_msg_init_size, filled with
    // a copy of `frames` and sent with kro_msg_send; each frame received with
    // kro_msg_recv into a message object kept here until the next receive,
    // its bytes returned (`buffer` is not used).
    void send_filled(const Frame* frames, size_t count);
    Frame recv_view(void* buffer, size_t capacity, bool* more);
    // Receives one message into message objects, sends its frames back and
    // releases them.  Returns the message's size, all frames together.
    size_t echo_once();
    // The same with plain calls: kro_recv into `buffers` (one per frame, each
    // as large as its frame at least) and kro_send from them.
    size_t echo_plain(std::vector<std::vector<unsigned char>>& buffers);
    // The same forwarding message objects: kro_msg_recv, then kro_msg_send
    // of each frame as received.
    size_t echo_forward();

private:
    bool more();
    // Receives a whole message into echo_.
    void receive_all();

    void* socket_;
    std::vector<kro_msg_t> echo_;
    std::vector<Frame> plain_;
    kro_msg_t view_;
};

}  // namespace bench
