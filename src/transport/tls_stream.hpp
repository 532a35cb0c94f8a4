// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tls_stream.hpp - one TLS connection as a transport stream: OpenSSL over a
// descriptor that it reads and writes without waiting and without SIGPIPE.
//
// Writes go in pieces of at most one record (16 KiB): a piece is the head
// of what the pipe offers, taken as it stands when it is that large, else
// gathered into a buffer of the thread's.  OpenSSL requires a write it
// could not finish to be retried with the same bytes; as the pipe offers
// the bytes not counted again, first and in order, the retry's piece is
// the same bytes (from another address, which the write mode allows).
// Reads take records ahead into OpenSSL's buffer; what a read leaves there
// is pending().
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "transport/stream.hpp"

namespace kro::tls {

// What the descriptor's reads and writes left behind, for OpenSSL's
// errors: the peer's end of the stream, or the errno of a failure.
struct SocketState {
    int fd = -1;
    bool eof = false;
    int error = 0;
};

class TlsStream final : public transport::Stream {
public:
    // Takes over `ssl`, whose reads and writes go to `fd`; nullptr when out
    // of memory (`ssl` is then freed).
    static std::unique_ptr<TlsStream> over(SSL* ssl, int fd);
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    // Says goodbye (close_notify) when the connection is still sound, as
    // far as the kernel takes it without waiting.
    ~TlsStream() override;

    int handshake(transport::Want& want) override;
    ssize_t read(void* buf, size_t n, transport::Want& want) override;
    ssize_t write(const iovec* iov, int count, transport::Want& want) override;
    bool pending() const override { return SSL_has_pending(ssl_) == 1; }
    std::string reason() const override { return reason_; }
    std::string peer_subject() const override;

private:
    TlsStream(SSL* ssl, std::unique_ptr<SocketState> state) : ssl_(ssl), state_(std::move(state)) {}
    // What a call that returned `rc` <= 0 means: -1 with errno (EAGAIN and
    // `want` while it waits), or 0 for the peer's orderly end.
    ssize_t outcome(int rc, transport::Want& want);
    // One piece of at most a record from the head of `iov`: OpenSSL's
    // count of it, or what outcome() says.
    ssize_t write_piece(const iovec* iov, int count, int at, size_t offset, transport::Want& want);

    SSL* ssl_;
    std::unique_ptr<SocketState> state_;
    bool failed_ = false;
    std::string reason_;
};

}  // namespace kro::tls
