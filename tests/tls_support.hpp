// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tls_support.hpp - what the TLS tests share: the certificates they make
// at start (test_pki.hpp), sockets set up for tls+tcp://, an echo server on
// a thread of its own, and a TLS peer written with OpenSSL directly, for
// the tests that need a hand on the records or the connection.
#pragma once

#include <kro.h>
#include <openssl/ssl.h>

#include <string>
#include <thread>
#include <vector>

#include "stress_support.hpp"
#include "test_pki.hpp"

namespace tls_test {

using stress::Frames;

constexpr int bound_ms = 5000;  // upper bound on any one wait

// The certificates of the tests, made on first use.
struct Certificates {
    pki::Authority ca{"test"};
    pki::Authority other_ca{"other"};
    // Servers: for 127.0.0.1, ::1, localhost and server.kro.test.
    pki::Issued server;
    pki::Issued server_other_name;  // for other.kro.test only
    pki::Issued server_other_ca;    // as `server`, signed by other_ca
    // Clients.
    pki::Issued client;
    pki::Issued client_other_ca;
    pki::Issued client_expired;
    pki::Issued client_server_only;  // its usage is serverAuth alone
    Certificates();
};
Certificates& certs();

int set_int(void* s, int option, int value);
int set_text(void* s, int option, const std::string& text);
using stress::text_option;
using stress::wait_peer_error;

// A context and its sockets, each with send and receive time-outs of
// bound_ms and no linger; all closed, and the context terminated, at the
// end.
class Kro {
public:
    Kro();
    Kro(const Kro&) = delete;
    Kro& operator=(const Kro&) = delete;
    ~Kro();
    void* socket(int type);
    void* rep() { return socket(KRO_SOCKET_REPLY); }
    void* req() { return socket(KRO_SOCKET_REQUEST); }
    void* ctx() const { return ctx_; }

private:
    void* ctx_;
    std::vector<void*> sockets_;
};

// Sets a server's certificate and key (and, with `ca`, its clients' CA and
// KRO_OPTION_TLS_VERIFY_PEER `verify`) and binds it to `where`: the
// endpoint as bound, or "" (the errno in kro_errno()).
std::string bind_tls(void* rep, const pki::Issued& issued, const std::string& ca = "",
                     int verify = -1, const std::string& where = "tls+tcp://127.0.0.1:0");
// Sets a client's CA, and its certificate when given; 0 or the errno.
int client_tls(void* req, const std::string& ca, const pki::Issued* cert = nullptr);
// One request and its echo from `rep` on this thread; "" or what failed.
std::string round_trip(void* req, void* rep, const Frames& frames);
// Whether `text` holds `part`.
bool has(const std::string& text, const std::string& part);

// A reply socket on a thread of its own, echoing every request, but for a
// request whose only frame is "\1error", answered with the socket's
// KRO_OPTION_LAST_PEER_ERROR.  Set its socket up, then start().
class EchoThread {
public:
    EchoThread();
    EchoThread(const EchoThread&) = delete;
    EchoThread& operator=(const EchoThread&) = delete;
    // Terminates the context, which ends the thread, and joins it.
    ~EchoThread();
    void* rep() const { return rep_; }
    void start();

private:
    void* ctx_;
    void* rep_;
    std::thread thread_;
};

// Asks an EchoThread's socket for its LAST_PEER_ERROR through `req`.
std::string ask_peer_error(void* req);

// A TLS peer written with OpenSSL directly, over a blocking connection,
// TLS 1.3; every call bounded by bound_ms.
class RawTls {
public:
    RawTls() = default;
    RawTls(RawTls&& other) noexcept;
    RawTls& operator=(RawTls&& other) noexcept;
    RawTls(const RawTls&) = delete;
    RawTls& operator=(const RawTls&) = delete;
    ~RawTls();

    // A client of `endpoint` ("tls+tcp://127.0.0.1:PORT"), trusting `ca`,
    // its handshake done; ok() false on failure.  With `buffered`, what it
    // writes is held until flush(), so that several records go out in one
    // system call.
    static RawTls client(const std::string& endpoint, const std::string& ca, bool buffered = false);
    // A client that speaks TLS 1.2 at most; ok() once its handshake is done.
    static RawTls old_client(const std::string& endpoint, const std::string& ca);
    // The server side of a connection accepted on `listen_fd`, with
    // `issued`'s certificate, its handshake done.
    static RawTls accept(int listen_fd, const pki::Issued& issued);

    bool ok() const { return ssl_ != nullptr; }
    // Writes all of `bytes` (as records of OpenSSL's choosing).
    bool send(const std::string& bytes);
    bool flush();
    // Reads exactly `n` bytes; fewer when the connection ends first.
    std::string read_exactly(size_t n);
    // Asks the peer to update its keys, and updates its own, at the next
    // record it writes.
    bool key_update();
    // Closes the connection without close_notify.
    void drop();
    int fd() const { return fd_; }

private:
    // A handshake over fd_ with ctx_, as the server or the client; ssl_
    // once it is done.
    void handshake(bool server);

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

// The first flight of a TLS 1.3 client (its ClientHello), as bytes.
std::string client_hello();

// A plain TCP listener on 127.0.0.1, port chosen by the system.
int listen_tcp(int& port);

}  // namespace tls_test
