// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tls_stream.cpp - a TLS connection as a stream: the descriptor's BIO,
// the handshake, reads, writes in pieces of a record, and the words for
// what went wrong.
#include "transport/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kro.h"

namespace kro::tls {

namespace {

using transport::Want;

// The most plaintext one record carries.
constexpr size_t record_size = SSL3_RT_MAX_PLAIN_LENGTH;

// ---- the descriptor's BIO --------------------------------------------------
// OpenSSL's own socket BIO uses read and write: they would wait on the
// blocking descriptors of accepted connections, and raise SIGPIPE when the
// peer is gone.

SocketState* state_of(BIO* bio) { return static_cast<SocketState*>(BIO_get_data(bio)); }

int bio_write(BIO* bio, const char* data, size_t length, size_t* written) {
    BIO_clear_retry_flags(bio);
    SocketState* s = state_of(bio);
    ssize_t n;
    do {
        n = ::send(s->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        *written = static_cast<size_t>(n);
        return 1;
    }
    if (errno == EAGAIN) {
        BIO_set_retry_write(bio);
    } else {
        s->error = errno;
    }
    return 0;
}

int bio_read(BIO* bio, char* data, size_t length, size_t* read) {
    BIO_clear_retry_flags(bio);
    SocketState* s = state_of(bio);
    ssize_t n;
    do {
        n = ::recv(s->fd, data, length, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        *read = static_cast<size_t>(n);
        return 1;
    }
    if (n == 0) {
        s->eof = true;
    } else if (errno == EAGAIN) {
        BIO_set_retry_read(bio);
    } else {
        s->error = errno;
    }
    return 0;
}

long bio_ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;  // nothing is held here
    case BIO_CTRL_EOF:
        return state_of(bio)->eof ? 1 : 0;
    default:
        return 0;
    }
}

// Made once, shared by every connection; nullptr when out of memory.
const BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kro socket");
        if (m != nullptr &&
            (BIO_meth_set_write_ex(m, bio_write) != 1 || BIO_meth_set_read_ex(m, bio_read) != 1 ||
             BIO_meth_set_ctrl(m, bio_ctrl) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// The thread's buffer for gathering a piece, record_size bytes; nullptr
// when out of memory.  On the heap, as the pipe's read buffer is.
uint8_t* gather_buffer() {
    struct Buffer {
        uint8_t* bytes = nullptr;
        ~Buffer() { std::free(bytes); }
    };
    thread_local Buffer buffer;
    if (buffer.bytes == nullptr) buffer.bytes = static_cast<uint8_t*>(std::malloc(record_size));
    return buffer.bytes;  // NOLINT(clang-analyzer-unix.Malloc)
}

// The words for the failure OpenSSL's error queue holds (its first entry,
// the cause), with the reason a certificate was refused, or for an error
// of the descriptor's; then the queue is emptied.
std::string describe(SSL* ssl, int ssl_error, const SocketState& s) {
    std::string text;
    unsigned long code = ERR_peek_error();
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        text = reason != nullptr ? reason : "TLS error";
        if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
            ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
            text += " (";
            text += X509_verify_cert_error_string(SSL_get_verify_result(ssl));
            text += ')';
        }
    } else if (s.error != 0) {
        text = kro_strerror(s.error);  // the thread's own buffer
    } else if (ssl_error == SSL_ERROR_SYSCALL || s.eof) {
        text = "connection closed without a TLS close_notify";
    } else {
        text = "TLS error";
    }
    ERR_clear_error();
    return text;
}

}  // namespace

std::unique_ptr<TlsStream> TlsStream::over(SSL* ssl, int fd) {
    std::unique_ptr<SocketState> state(new (std::nothrow) SocketState);
    const BIO_METHOD* method = socket_method();
    BIO* bio = method != nullptr && state ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl);
        return nullptr;
    }
    state->fd = fd;
    BIO_set_data(bio, state.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);  // one reference, for both ways
    std::unique_ptr<TlsStream> stream(new (std::nothrow) TlsStream(ssl, std::move(state)));
    if (!stream) SSL_free(ssl);
    return stream;
}

TlsStream::~TlsStream() {
    if (!failed_ && SSL_is_init_finished(ssl_)) {
        (void)SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    SSL_free(ssl_);
}

ssize_t TlsStream::outcome(int rc, Want& want) {
    int error = SSL_get_error(ssl_, rc);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        want = Want::input;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        want = Want::output;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        reason_ = "connection closed by the peer";
        ERR_clear_error();
        return 0;
    default:
        // Said once, in OpenSSL's words; every failure sets errno itself,
        // so that a stale EAGAIN is never taken for a wait.
        failed_ = true;
        if (reason_.empty()) reason_ = describe(ssl_, error, *state_);
        errno = state_->error != 0 ? state_->error : ECONNRESET;
        return -1;
    }
}

int TlsStream::handshake(Want& want) {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return 1;
    ssize_t r = outcome(rc, want);
    if (r < 0 && errno == EAGAIN) return 0;
    if (r == 0) reason_ = "connection closed during the TLS handshake";
    failed_ = true;
    return -1;
}

std::string TlsStream::peer_subject() const {
    // Only a certificate this end asked for and verified names anyone.
    X509* cert = SSL_get0_peer_certificate(ssl_);
    if (cert == nullptr || (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) == 0 ||
        SSL_get_verify_result(ssl_) != X509_V_OK)
        return {};
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr) {
        ERR_clear_error();
        return {};
    }
    std::string text;
    if (X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
        char* data = nullptr;
        long n = BIO_get_mem_data(out, &data);
        if (n > 0 && data != nullptr) text.assign(data, static_cast<size_t>(n));
    }
    BIO_free(out);
    ERR_clear_error();
    return text;
}

ssize_t TlsStream::read(void* buf, size_t n, Want& want) {
    if (failed_) {
        errno = ECONNRESET;
        return -1;
    }
    ERR_clear_error();
    int got = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (got > 0) return got;
    return outcome(got, want);
}

ssize_t TlsStream::write_piece(const iovec* iov, int count, int at, size_t offset, Want& want) {
    const auto* head = static_cast<const uint8_t*>(iov[at].iov_base) + offset;
    size_t length = iov[at].iov_len - offset;
    if (length >= record_size) {
        length = record_size;
    } else {
        uint8_t* buffer = gather_buffer();
        if (buffer == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        length = 0;
        for (int i = at; i < count && length < record_size; ++i) {
            size_t from = i == at ? offset : 0;
            size_t take = std::min(iov[i].iov_len - from, record_size - length);
            std::memcpy(buffer + length, static_cast<const uint8_t*>(iov[i].iov_base) + from, take);
            length += take;
        }
        head = buffer;
    }
    ERR_clear_error();
    int n = SSL_write(ssl_, head, static_cast<int>(length));
    return n > 0 ? n : outcome(n, want);
}

ssize_t TlsStream::write(const iovec* iov, int count, Want& want) {
    if (failed_) {
        errno = EPIPE;
        return -1;
    }
    size_t total = 0;
    int at = 0;
    size_t offset = 0;
    for (;;) {
        while (at < count && offset == iov[at].iov_len) {
            ++at;
            offset = 0;
        }
        if (at == count) return static_cast<ssize_t>(total);
        ssize_t n = write_piece(iov, count, at, offset, want);
        // What went before counts; the failure or the wait shows again on
        // the next write, which starts where this one stopped.
        if (n == 0) {  // the peer ended the stream: nothing more goes out
            errno = EPIPE;
            n = -1;
        }
        if (n < 0) return total > 0 ? static_cast<ssize_t>(total) : n;
        total += static_cast<size_t>(n);
        // Past the bytes written, in the list.
        auto left = static_cast<size_t>(n);
        while (left > 0) {
            size_t here = std::min(left, iov[at].iov_len - offset);
            offset += here;
            left -= here;
            if (offset == iov[at].iov_len && left > 0) {
                ++at;
                offset = 0;
            }
        }
    }
}

}  // namespace kro::tls
