// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// stream.hpp - a connection whose transport does its own reading and
// writing (TLS): a handshake first, then reads and writes, each of which
// may have to wait until the descriptor is readable or writable, whatever
// it was asked to do.  The pipe that owns the connection calls the stream
// instead of the kernel, and maps what it waits for onto its interest in
// the event loop, which knows nothing of streams.  Plain ipc and tcp
// connections have no stream: their pipes call the kernel directly.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kro::transport {

// What an operation that could not go on waits for.
enum class Want : uint8_t { nothing, input, output };

class Stream {
public:
    virtual ~Stream() = default;
    // Moves the handshake on without waiting: 1 once it is done, 0 while it
    // waits (for `want`), -1 when it failed (see reason()).
    virtual int handshake(Want& want) = 0;
    // Reads up to `n` bytes, as recv does: their count, 0 at the peer's
    // orderly end of the stream, or -1 with errno (EAGAIN while it waits,
    // for `want`, which may be output).
    virtual ssize_t read(void* buf, size_t n, Want& want) = 0;
    // Writes the bytes of `iov` in order, as far as it can without waiting:
    // their count, or -1 with errno (EAGAIN while it waits, for `want`).
    // Bytes not counted must be offered again, first and in the same order,
    // by the next write, which may carry more after them: a write may have
    // taken some in without counting them yet.
    virtual ssize_t write(const iovec* iov, int count, Want& want) = 0;
    // Whether input already taken from the kernel waits inside the stream,
    // which the descriptor does not signal.
    virtual bool pending() const = 0;
    // Why the last operation failed, in words.
    virtual std::string reason() const = 0;
    // Once the handshake is done: the subject of the certificate the peer
    // presented and this end verified, in RFC 2253 form, or "" (none asked
    // for, or not verified).
    virtual std::string peer_subject() const { return {}; }
};

// The settings the streams of a bound or connected endpoint are made with
// (the socket's KRO_OPTION_TLS_* options); "" is unset.
struct StreamSettings {
    std::string certificate;
    std::string private_key;
    std::string ca;
    std::string server_name;
    int verify_peer = -1;  // -1: the default of each side
};

// Makes the streams of the connections of one bound or connected endpoint.
class StreamMaker {
public:
    virtual ~StreamMaker() = default;
    // A stream over the connection `fd`, which stays its pipe's to close;
    // nullptr when out of memory.
    virtual std::unique_ptr<Stream> wrap(int fd) = 0;
};

}  // namespace kro::transport
