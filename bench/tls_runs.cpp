// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tls_runs.cpp - see tls_runs.hpp.
#include "tls_runs.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "raw_end.hpp"
#include "run_parts.hpp"
#include "test_pki.hpp"

namespace bench {
namespace {

// The certificates, made once, before any child is forked.
struct Certificates {
    // Built by its own initialiser, so the authority exists before the constructor body asks it to
    // issue the server's certificate.
    pki::Authority ca{"bench"};
    pki::Issued server;
    Certificates() {
        pki::Request r;
        // Has to name the address that secure() makes the client check; with another one here, the
        // client's handshake would fail.
        r.addresses = {"127.0.0.1"};
        r.usage = "serverAuth";
        server = ca.issue("server", r);
    }
};

const Certificates& certs() {
    // Built on the first call and kept until the process exits. A child forked after that inherits
    // the same authority and key files, while one forked before it would build its own.
    static const Certificates made;
    return made;
}

// Raw contexts set up as the library sets up its own.
SSL_CTX* raw_context(bool server) {
    const Certificates& c = certs();
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) die("SSL_CTX_new failed");
    // Equal minimum and maximum pin the version, so a handshake either agrees on TLS 1.3 or fails.
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    if (server) {
        // By default OpenSSL's server sends session tickets after a TLS 1.3 handshake, which would
        // add writes to every new connection.
        SSL_CTX_set_num_tickets(ctx, 0);
        if (SSL_CTX_use_certificate_chain_file(ctx, c.server.certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, c.server.key.c_str(), SSL_FILETYPE_PEM) != 1)
            die("raw TLS server: no certificate");
    } else {
        if (SSL_CTX_load_verify_locations(ctx, c.ca.ca_file().c_str(), nullptr) != 1)
            die("raw TLS client: no CA");
        // An OpenSSL client does not verify its peer by default; without this line the CA loaded
        // above would not decide whether the handshake succeeds.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return ctx;
}

// A raw end whose TLS handshake over `fd` is done, as server or client;
// TCP_NODELAY, as the library sets it.
void secure(RawEnd& end, SSL_CTX* ctx, int fd, bool server) {
    // Without this, Nagle's algorithm may hold back a small write until earlier data is
    // acknowledged, and the figure would show that wait.
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        die("TCP_NODELAY: %s", std::strerror(errno));
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Must come before SSL_connect, which verifies during the handshake. The context's settings
    // check only the chain; this adds the match against the address in the certificate.
    if (!server) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    // Only 1 means a completed handshake; 0 and negative results are both failures.
    if ((server ? SSL_accept(ssl) : SSL_connect(ssl)) != 1)
        die("raw TLS handshake failed: %lu", ERR_get_error());
    end.use_tls(ssl);
}

void kro_server_setup(KroEnd& rep) {
    rep.set_text(KRO_OPTION_TLS_CERTIFICATE, certs().server.certificate);
    rep.set_text(KRO_OPTION_TLS_PRIVATE_KEY, certs().server.key);
}

// A libkro echo server in a child, for `rounds` requests; its endpoint.
pid_t kro_tls_server(long rounds, std::string& endpoint) {
    // Port 0 lets the kernel choose a free port, so clients must connect to the string put in
    // `endpoint`, not to this one.
    return spawn_kro_server(
        "tls+tcp://127.0.0.1:0",
        [&](KroEnd& rep) {
            // The child answers exactly `rounds` requests and then leaves the loop, so the caller
            // has to send that many.
            for (long i = 0; i < rounds; ++i) rep.echo_once();
        },
        endpoint, kro_server_setup);
}

// A TCP listener on 127.0.0.1 and its port.
int tcp_listener(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address asks for port 0; bind picks the real port, and getsockname overwrites
    // `addr` with it for the conversion below.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        die("tcp listener: %s", std::strerror(errno));
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

double raw_tls_two_process(const Run& run) {
    // Called for its side effect: the authority must exist before the fork, or parent and child
    // would each make one and the client would reject the server's certificate.
    certs();
    int fds[2];
    make_tcp_pair(fds);
    pid_t server = spawn([&] {
        // Each process keeps only its own end of the pair, so if one dies the other sees the
        // connection close instead of waiting on a copy it holds itself.
        close(fds[0]);
        SSL_CTX* ctx = raw_context(true);
        RawEnd rep(fds[1]);
        secure(rep, ctx, fds[1], true);
        for (long i = 0; i < total_rounds(run); ++i) rep.echo_once();
        return 0;
    });
    close(fds[1]);
    double ns;
    {
        SSL_CTX* ctx = raw_context(false);
        RawEnd req(fds[0]);
        // The handshake is finished before timed_exchange starts, so it is no part of the
        // round-trip figure.
        secure(req, ctx, fds[0], false);
        Payload payload(run.shape, 1);
        ns = timed_exchange(req, no_server_work, payload, run);
        // The SSL object holds its own reference to the context, so this may come before `req`
        // goes out of scope.
        SSL_CTX_free(ctx);
    }
    reap(server, "raw TLS echo server");
    return ns;
}

double kro_tls_two_process(const Run& run) {
    std::string endpoint;
    pid_t server = kro_tls_server(total_rounds(run), endpoint);
    double ns;
    {
        // Declared before `req`, so the socket is destroyed first and its context after it, both
        // before the child is reaped.
        KroContext ctx;
        KroEnd req(ctx, KRO_SOCKET_REQUEST);
        req.set_text(KRO_OPTION_TLS_CA, certs().ca.ca_file());
        req.connect(endpoint);
        Payload payload(run.shape, 1);
        ns = timed_exchange(req, no_server_work, payload, run);
    }
    reap(server, "libkro TLS echo server");
    return ns;
}

double raw_tls_connections(const Run& run) {
    certs();
    int port = 0;
    int listener = tcp_listener(port);
    pid_t server = spawn([&] {
        SSL_CTX* ctx = raw_context(true);
        // Connections are served strictly one after another, matching the client's loop, which
        // opens the next only once the last has had its reply.
        for (long i = 0; i < total_rounds(run); ++i) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) die("accept: %s", std::strerror(errno));
            RawEnd rep(fd);
            secure(rep, ctx, fd, true);
            rep.echo_once();
        }
        return 0;
    });
    close(listener);
    // Shared by all connections, so loading the CA is not timed; each connection still makes a
    // full handshake.
    SSL_CTX* ctx = raw_context(false);
    Payload payload(run.shape, 1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::int64_t start = 0;
    for (long i = 0; i < total_rounds(run); ++i) {
        // With a warm-up of 10 and 100 rounds, the clock starts before connection 10, and
        // connections 10 to 109 are divided by 100.
        if (i == run.warmup) start = now_ns();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            die("connect: %s", std::strerror(errno));
        RawEnd req(fd);
        secure(req, ctx, fd, false);
        exchange(req, no_server_work, payload, static_cast<std::uint64_t>(i), 1, run.full_check);
    }
    // The clock is read before the reaping, so the server's exit is not counted.
    double ns = static_cast<double>(now_ns() - start) / static_cast<double>(run.rounds);
    SSL_CTX_free(ctx);
    reap(server, "raw TLS server");
    return ns;
}

double kro_tls_connections(const Run& run) {
    std::string endpoint;
    pid_t server = kro_tls_server(total_rounds(run), endpoint);
    KroContext ctx;
    Payload payload(run.shape, 1);
    std::int64_t start = 0;
    for (long i = 0; i < total_rounds(run); ++i) {
        if (i == run.warmup) start = now_ns();
        // A new socket in each pass forces a new connection and handshake; the context outlives
        // them all, so its creation stays outside the timing.
        KroEnd req(ctx, KRO_SOCKET_REQUEST);
        // The reply is already in when the socket closes, so there is nothing to linger for.
        req.set_int(KRO_OPTION_LINGER, 0);
        req.set_text(KRO_OPTION_TLS_CA, certs().ca.ca_file());
        req.connect(endpoint);
        exchange(req, no_server_work, payload, static_cast<std::uint64_t>(i), 1, run.full_check);
    }
    double ns = static_cast<double>(now_ns() - start) / static_cast<double>(run.rounds);
    reap(server, "libkro TLS server");
    return ns;
}

}  // namespace bench
