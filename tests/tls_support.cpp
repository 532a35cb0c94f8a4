// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tls_support.cpp - certificates, sockets and peers for the TLS tests.
#include "tls_support.hpp"

#include <arpa/inet.h>
#include <kro.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tls_test {

namespace {
// Each result is valid for both loopback addresses as well as its names, so a check by name and
// one by address can both pass unless the caller clears one of them.
pki::Request for_server(std::vector<std::string> names) {
    pki::Request r;
    r.names = std::move(names);
    r.addresses = {"127.0.0.1", "::1"};
    r.usage = "serverAuth";
    return r;
}

// The defaults give a certificate fit for client use. Each argument spoils one property alone, so
// a refusal in a test can have only that cause.
pki::Request for_client(bool expired = false, const std::string& usage = "clientAuth") {
    pki::Request r;
    r.names = {"client.kro.test"};
    r.expired = expired;
    r.usage = usage;
    return r;
}
}  // namespace

Certificates::Certificates() {
    // Raw peers write to connections the library may close first.
    ::signal(SIGPIPE, SIG_IGN);
    server = ca.issue("server", for_server({"server.kro.test", "localhost"}));
    pki::Request other = for_server({"other.kro.test"});
    other.addresses.clear();
    server_other_name = ca.issue("server-other-name", other);
    // Carries a name the good server has too, so only the issuer sets it apart.
    server_other_ca = other_ca.issue("server-other-ca", for_server({"server.kro.test"}));
    client = ca.issue("client", for_client());
    client_other_ca = other_ca.issue("client-other-ca", for_client());
    client_expired = ca.issue("client-expired", for_client(true));
    client_server_only = ca.issue("client-server-only", for_client(false, "serverAuth"));
}

// Built on the first call, and once only even if several threads make that call together.
Certificates& certs() {
    static Certificates* made = new Certificates;  // kept to the end
    return *made;
}

// Gives 0 or the library's error code, read at once after the failing call, so tests can compare
// with EINVAL or ENOENT directly.
int set_int(void* s, int option, int value) {
    return kro_setsockopt(s, option, &value, sizeof value) == 0 ? 0 : kro_errno();
}

int set_text(void* s, int option, const std::string& text) {
    return kro_setsockopt(s, option, text.c_str(), text.size()) == 0 ? 0 : kro_errno();
}

Kro::Kro() : ctx_(kro_ctx_new()) {}

Kro::~Kro() {
    for (void* s : sockets_) kro_close(s);
    kro_ctx_term(ctx_);
}

void* Kro::socket(int type) {
    void* s = kro_socket(ctx_, type);
    // A failed socket is not recorded, so the destructor has only real ones to close.
    if (s == nullptr) return nullptr;
    // Both time-outs turn a peer that never answers into an error after bound_ms, which
    // round_trip() relies on since it plays both ends on one thread.
    set_int(s, KRO_OPTION_SEND_TIMEOUT, bound_ms);
    set_int(s, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
    set_int(s, KRO_OPTION_LINGER, 0);
    sockets_.push_back(s);
    return s;
}

// Gives the endpoint really bound, or "" when any option or the bind itself fails. The CA comes
// after the complete pair: a bound socket refuses it with EINVAL while it holds half of a new
// pair.
std::string bind_tls(void* rep, const pki::Issued& issued, const std::string& ca, int verify,
                     const std::string& where) {
    if (set_text(rep, KRO_OPTION_TLS_CERTIFICATE, issued.certificate) != 0 ||
        set_text(rep, KRO_OPTION_TLS_PRIVATE_KEY, issued.key) != 0 ||
        set_text(rep, KRO_OPTION_TLS_CA, ca) != 0 ||
        set_int(rep, KRO_OPTION_TLS_VERIFY_PEER, verify) != 0)
        return "";
    if (kro_bind(rep, where.c_str()) != 0) return "";
    // Read back from the socket because `where` may leave the port open; clients need the actual
    // one.
    return text_option(rep, KRO_OPTION_LAST_ENDPOINT);
}

// The CA is set before the certificate and key, never between them, so the call also works on a
// socket with endpoints. Without `cert` the client has no certificate to present.
int client_tls(void* req, const std::string& ca, const pki::Issued* cert) {
    if (int err = set_text(req, KRO_OPTION_TLS_CA, ca)) return err;
    if (cert == nullptr) return 0;
    if (int err = set_text(req, KRO_OPTION_TLS_CERTIFICATE, cert->certificate)) return err;
    return set_text(req, KRO_OPTION_TLS_PRIVATE_KEY, cert->key);
}

// Returns "" on success, otherwise the step that failed. The steps run in strict turn on the
// calling thread, so `rep` must not be served by another thread meanwhile.
std::string round_trip(void* req, void* rep, const Frames& frames) {
    if (int err = stress::send_frames(req, frames))
        return std::string("send: ") + kro_strerror(err);
    Frames got;
    if (int err = stress::recv_frames(rep, got))
        return std::string("server receive: ") + kro_strerror(err);
    if (got != frames) return "the server got other frames";
    if (int err = stress::send_frames(rep, got))
        return std::string("server send: ") + kro_strerror(err);
    if (int err = stress::recv_frames(req, got))
        return std::string("receive: ") + kro_strerror(err);
    return got == frames ? "" : "the reply differs";
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ---- an echo server on a thread ----------------------------------------------

EchoThread::EchoThread() : ctx_(kro_ctx_new()), rep_(kro_socket(ctx_, KRO_SOCKET_REPLY)) {
    set_int(rep_, KRO_OPTION_LINGER, 0);
}

// Until this call the socket is the caller's to set up and bind; from here on the thread uses it
// and closes it when its loop ends.
void EchoThread::start() {
    thread_ = std::thread([this] {
        Frames frames;
        while (stress::recv_frames(rep_, frames) == 0) {
            // A request of this single frame (byte 1, then "error") is answered with the server's
            // last peer error; all others are echoed unchanged. ask_peer_error() is the asking
            // side.
            if (frames == Frames{"\1error"})
                frames = {text_option(rep_, KRO_OPTION_LAST_PEER_ERROR)};
            if (stress::send_frames(rep_, frames) != 0) break;
        }
        kro_close(rep_);
    });
}

EchoThread::~EchoThread() {
    // Never started, there is no thread to close the socket, so it is closed here. A thread that
    // left its loop early is still joinable, which prevents a second close.
    if (!thread_.joinable()) kro_close(rep_);
    kro_ctx_term(ctx_);  // wakes the thread, which closes the socket
    if (thread_.joinable()) thread_.join();
}

std::string ask_peer_error(void* req) {
    Frames reply;
    if (stress::send_frames(req, {"\1error"}) != 0 || stress::recv_frames(req, reply) != 0 ||
        reply.size() != 1)
        return "(no answer)";
    return reply[0];
}

// ---- a TLS peer of OpenSSL's own ---------------------------------------------

namespace {
// A TCP connection to "tls+tcp://ADDRESS:PORT" (IPv4), with time-outs on
// its reads and writes; -1 on failure.
int connect_tcp(const std::string& endpoint) {
    size_t colon = endpoint.rfind(':');
    std::string host =
        endpoint.substr(std::strlen("tls+tcp://"), colon - std::strlen("tls+tcp://"));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(std::atoi(endpoint.c_str() + colon + 1)));
    // Takes numeric IPv4 only: a name such as "localhost" gives -1.
    if (::inet_pton(AF_INET, host.c_str(), &sin.sin_addr) != 1) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void bound_io(int fd) {
    // Whole seconds: 2500 ms would become 2 s. bound_ms must be at least 1000, as a zero timeval
    // means no time-out.
    timeval tv{bound_ms / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

SSL_CTX* raw_context(bool server) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // Reads go on past records without application data, such as key updates, instead of returning
    // early.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    return ctx;
}
}  // namespace

RawTls::RawTls(RawTls&& other) noexcept : ctx_(other.ctx_), ssl_(other.ssl_), fd_(other.fd_) {
    other.ctx_ = nullptr;
    other.ssl_ = nullptr;
    other.fd_ = -1;
}

// Swapping hands the old connection to `other`, whose destructor releases it.
RawTls& RawTls::operator=(RawTls&& other) noexcept {
    std::swap(ctx_, other.ctx_);
    std::swap(ssl_, other.ssl_);
    std::swap(fd_, other.fd_);
    return *this;
}

RawTls::~RawTls() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    // The SSL objects do not own the descriptor, so it is closed separately.
    if (fd_ >= 0) ::close(fd_);
    ERR_clear_error();
}

RawTls RawTls::old_client(const std::string& endpoint, const std::string& ca) {
    RawTls t;
    t.fd_ = connect_tcp(endpoint);
    if (t.fd_ < 0) return t;
    bound_io(t.fd_);
    // Not raw_context(), whose minimum of TLS 1.3 would leave no version under this maximum. No
    // verify mode is set, so the server's certificate cannot be what fails the handshake.
    t.ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(t.ctx_, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(t.ctx_, ca.c_str(), nullptr);
    t.handshake(false);
    return t;
}

// Runs a client against memory buffers instead of a socket and returns the bytes it would send
// first.
std::string client_hello() {
    SSL_CTX* ctx = raw_context(false);
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);  // waits for the server's answer: the hello is out
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    // Copied before SSL_free(), which frees the buffer `data` points into.
    std::string hello(data, static_cast<size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return hello;
}

RawTls RawTls::client(const std::string& endpoint, const std::string& ca, bool buffered) {
    RawTls t;
    t.fd_ = connect_tcp(endpoint);
    if (t.fd_ < 0) return t;
    bound_io(t.fd_);
    t.ctx_ = raw_context(false);
    SSL_CTX_load_verify_locations(t.ctx_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(t.ctx_, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(t.ctx_);
    BIO* sock = BIO_new_socket(t.fd_, BIO_NOCLOSE);
    BIO* out = sock;
    if (buffered) {
        // Writes pile up in a buffer large enough for several records.
        out = BIO_new(BIO_f_buffer());
        // 1,048,576 bytes: a record holds at most 16,384 of plaintext, so some 63 full ones fit
        // before anything must go out. flush() sends them together.
        BIO_set_write_buffer_size(out, 1 << 20);
        BIO_push(out, sock);
        // The socket BIO is both the read side and the end of the write chain. SSL_free() releases
        // each side, so it needs a second reference.
        BIO_up_ref(sock);
    }
    SSL_set_bio(ssl, sock, out);
    // The name is checked though the connection goes to an address, so the server's certificate
    // must list localhost.
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) != 1 || (buffered && BIO_flush(out) != 1)) {
        SSL_free(ssl);
        return t;
    }
    t.ssl_ = ssl;
    return t;
}

RawTls RawTls::accept(int listen_fd, const pki::Issued& issued) {
    RawTls t;
    pollfd p{listen_fd, POLLIN, 0};
    // Waits at most bound_ms for a connection, where accept4() alone could block for good.
    if (::poll(&p, 1, bound_ms) != 1) return t;
    t.fd_ = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (t.fd_ < 0) return t;
    bound_io(t.fd_);
    t.ctx_ = raw_context(true);
    SSL_CTX_use_certificate_chain_file(t.ctx_, issued.certificate.c_str());
    SSL_CTX_use_PrivateKey_file(t.ctx_, issued.key.c_str(), SSL_FILETYPE_PEM);
    // A TLS 1.3 server otherwise sends session tickets after the handshake, records the test did
    // not ask for.
    SSL_CTX_set_num_tickets(t.ctx_, 0);
    t.handshake(true);
    return t;
}

// Needs ctx_ and fd_ set. ssl_ is stored only on success, so a null ssl_ tells callers the
// handshake failed.
void RawTls::handshake(bool server) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd_);
    if ((server ? SSL_accept(ssl) : SSL_connect(ssl)) != 1) {
        SSL_free(ssl);
        return;
    }
    ssl_ = ssl;
}

bool RawTls::send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = 0;
        if (SSL_write_ex(ssl_, bytes.data() + at, bytes.size() - at, &n) != 1) return false;
        at += n;
    }
    return true;
}

bool RawTls::flush() { return BIO_flush(SSL_get_wbio(ssl_)) == 1; }

// Returns fewer bytes when the peer closes, fails or times out: asked for 10 with 4 received, it
// gives those 4.
std::string RawTls::read_exactly(size_t n) {
    std::string got(n, '\0');
    size_t have = 0;
    while (have < n) {
        size_t r = 0;
        if (SSL_read_ex(ssl_, got.data() + have, n - have, &r) != 1) break;
        have += r;
    }
    got.resize(have);
    return got;
}

// Only schedules the update, which goes out with the next write; the peer is asked to change its
// keys too.
bool RawTls::key_update() { return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1; }

// Closes without a TLS close_notify, so the peer sees the connection cut off. The -1 keeps the
// destructor from closing the descriptor twice.
void RawTls::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Binds port 0 on loopback, so the system picks a free port, read back by getsockname(). `port` is
// left alone on failure.
int listen_tcp(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(sin.sin_port);
    return fd;
}

}  // namespace tls_test
