// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tls.cpp - tls+tcp:// endpoints: tcp's connections, each wrapped in a TLS
// stream made from the context its bind or connect set up.
#include "transport/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "transport/tcp.hpp"
#include "transport/tls_stream.hpp"

namespace kro::tls {

namespace {

using transport::StreamSettings;

// ---- contexts from the settings ---------------------------------------------

struct ContextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;
using SharedContext = std::shared_ptr<SSL_CTX>;

// 0 when the file at `path` can be opened and read, else the errno.
int readable(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char byte;
    int err = ::read(fd, &byte, 1) < 0 ? errno : 0;
    ::close(fd);
    return err;
}

// An encrypted key would make OpenSSL ask the terminal for its passphrase:
// there is none, and the key does not load.
int no_passphrase(char*, int, int, void*) { return 0; }

// The checks of one file: readable (or its errno), then `load` succeeds
// (else EINVAL: no PEM, or not what it should be).
template <typename Load>
int load_file(const std::string& path, Load load) {
    if (int err = readable(path)) return err;
    return load() == 1 ? 0 : EINVAL;
}

// A TLS 1.3 context for a server (`server`) or a client with `s`: 0, or an
// errno value for settings it cannot use.
int make_context(bool server, const StreamSettings& s, ContextPtr& out) {
    ContextPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) return ENOMEM;
    SSL_CTX* c = ctx.get();
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
    // A write that could not finish is retried from wherever the pipe holds
    // the same bytes, and a write returns after each record it sent.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Records are read ahead, several a system call.
    SSL_CTX_set_read_ahead(c, 1);
    SSL_CTX_set_default_read_buffer_len(c, size_t{64} * 1024);
    SSL_CTX_set_default_passwd_cb(c, no_passphrase);
    if (server) {
        // Sessions are not resumed: no tickets to make and send.
        SSL_CTX_set_num_tickets(c, 0);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    }
    const bool has_cert = !s.certificate.empty(), has_key = !s.private_key.empty();
    if (server && !has_cert && !has_key) return EINVAL;
    // The key first: a certificate loaded after a key that is not its own
    // drops it (and the check below tells), where the other order would
    // fail like a file that holds no key.
    if (has_key) {
        if (int err = load_file(s.private_key, [&] {
                return SSL_CTX_use_PrivateKey_file(c, s.private_key.c_str(), SSL_FILETYPE_PEM);
            }))
            return err;
    }
    if (has_cert) {
        if (int err = load_file(s.certificate, [&] {
                return SSL_CTX_use_certificate_chain_file(c, s.certificate.c_str());
            }))
            return err;
    }
    // Told last, once everything else is known to be usable.
    const bool pair = has_cert == has_key && (!has_cert || SSL_CTX_check_private_key(c) == 1);
    const bool verify = s.verify_peer < 0 ? !server : s.verify_peer == 1;
    if (!s.ca.empty()) {
        if (int err = load_file(
                s.ca, [&] { return SSL_CTX_load_verify_locations(c, s.ca.c_str(), nullptr); }))
            return err;
        if (server && verify) {
            // The CAs a client may choose its certificate by.
            STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.ca.c_str());
            if (names == nullptr) return EINVAL;
            SSL_CTX_set_client_CA_list(c, names);
        }
    } else if (verify) {
        // A server cannot tell good clients without a CA of its own; a
        // client trusts the system's store.
        if (server || SSL_CTX_set_default_verify_paths(c) != 1) return EINVAL;
    }
    SSL_CTX_set_verify(c,
                       !verify  ? SSL_VERIFY_NONE
                       : server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                : SSL_VERIFY_PEER,
                       nullptr);
    if (!pair) return transport::pair_incomplete;
    out = std::move(ctx);
    return 0;
}

// The host of "HOST:PORT" (a bracketed IPv6 address without its brackets
// and zone).
std::string host_of(const std::string& address) {
    if (!address.empty() && address[0] == '[') {
        std::string host = address.substr(1, address.find(']') - 1);
        return host.substr(0, host.find('%'));
    }
    return address.substr(0, address.rfind(':'));
}

bool is_ip_address(const std::string& text) {
    in6_addr a6{};
    in_addr a4{};
    return ::inet_pton(AF_INET6, text.c_str(), &a6) == 1 ||
           ::inet_pton(AF_INET, text.c_str(), &a4) == 1;
}

// ---- contexts made before ---------------------------------------------------------
// A context costs hundreds of microseconds to make (OpenSSL's setup, the CA
// file parsed), more than a handshake's share of a connection: the last few
// made are kept and used again for the same settings while their files
// stay the same (the same file, size, and times of change).

// The settings and what their files are now; "" when a file cannot be
// looked at (make_context then says why).
std::string context_key(bool server, const StreamSettings& s) {
    std::string key = server ? "s" : "c";
    key += std::to_string(s.verify_peer);
    for (const std::string* path : {&s.certificate, &s.private_key, &s.ca}) {
        key += '\0';
        key += *path;
        if (path->empty()) continue;
        struct stat st {};
        if (::stat(path->c_str(), &st) != 0) return "";
        for (long long v :
             {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
              static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
              static_cast<long long>(st.st_mtim.tv_nsec)}) {
            key += ':';
            key += std::to_string(v);
        }
    }
    return key;
}

class ContextCache {
public:
    SharedContext find(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [k, ctx] : kept_)
            if (k == key) return ctx;
        return nullptr;
    }
    void keep(const std::string& key, const SharedContext& ctx) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.size() >= limit) kept_.erase(kept_.begin());
        kept_.emplace_back(key, ctx);
    }

private:
    static constexpr size_t limit = 8;
    std::mutex mutex_;
    std::vector<std::pair<std::string, SharedContext>> kept_;
};

// Never destroyed: sockets may make streams until the process ends.
ContextCache& cache() {
    static ContextCache* kept = new ContextCache;
    return *kept;
}

// A context for the settings: one kept, or one made (and kept); 0 or an
// errno value.
int context_for(bool server, const StreamSettings& s, SharedContext& out) {
    std::string key = context_key(server, s);
    if (!key.empty() && (out = cache().find(key))) return 0;
    ContextPtr made;
    int err = make_context(server, s, made);
    ERR_clear_error();
    if (err != 0) return err;
    out = SharedContext(made.release(), ContextFree());
    if (!key.empty()) cache().keep(key, out);
    return 0;
}

// ---- streams -------------------------------------------------------------------

class Maker final : public transport::StreamMaker {
public:
    Maker(SharedContext ctx, bool server, bool verify, std::string name)
        : ctx_(std::move(ctx)), server_(server), verify_(verify), name_(std::move(name)) {
        name_is_ip_ = is_ip_address(name_);
    }

    std::unique_ptr<transport::Stream> wrap(int fd) override {
        SSL* ssl = SSL_new(ctx_.get());
        if (ssl == nullptr) {
            ERR_clear_error();
            return nullptr;
        }
        bool ok = true;
        if (server_) {
            SSL_set_accept_state(ssl);
        } else {
            SSL_set_connect_state(ssl);
            // The name goes out for servers that serve several (not an
            // address: SNI carries names only), and the certificate must
            // be valid for it, or for the address.
            if (!name_is_ip_) ok = SSL_set_tlsext_host_name(ssl, name_.c_str()) == 1;
            if (ok && verify_)
                ok = name_is_ip_
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name_.c_str()) == 1
                         : SSL_set1_host(ssl, name_.c_str()) == 1;
        }
        if (!ok) {
            SSL_free(ssl);
            ERR_clear_error();
            return nullptr;
        }
        return TlsStream::over(ssl, fd);
    }

private:
    SharedContext ctx_;
    bool server_;
    bool verify_;
    std::string name_;
    bool name_is_ip_ = false;
};

// ---- the transport -------------------------------------------------------------

// tcp's listener, named as a tls+tcp:// endpoint.
class Listener final : public transport::Listener {
public:
    explicit Listener(std::unique_ptr<transport::Listener> tcp) : tcp_(std::move(tcp)) {}
    int fd() const override { return tcp_->fd(); }
    int accept() override { return tcp_->accept(); }
    std::string endpoint() const override { return "tls+" + tcp_->endpoint(); }

private:
    std::unique_ptr<transport::Listener> tcp_;
};

class TlsTransport final : public transport::Transport {
public:
    const char* scheme() const override { return "tls+tcp"; }
    int check(const std::string& address, bool for_bind) const override {
        return tcp().check(address, for_bind);
    }
    int listen(const std::string& address,
               std::unique_ptr<transport::Listener>& out) const override {
        std::unique_ptr<transport::Listener> inner;
        if (int err = tcp().listen(address, inner)) return err;
        try {
            out = std::make_unique<Listener>(std::move(inner));
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        return 0;
    }
    int connect(const std::string& address, bool& in_progress) const override {
        return tcp().connect(address, in_progress);
    }
    bool transient(int err) const override { return tcp().transient(err); }
    void identify(int fd, const std::string& address, transport::PeerIdentity& out) const override {
        tcp().identify(fd, address, out);
        if (!out.address.empty()) out.address.insert(0, "tls+");
    }
    bool names_host(const std::string& address) const override { return tcp().names_host(address); }
    int start_lookup(const std::string& address,
                     std::unique_ptr<transport::Lookup>& out) const override {
        return tcp().start_lookup(address, out);
    }
    int make_streams(const std::string& address, bool for_bind, const StreamSettings& settings,
                     std::shared_ptr<transport::StreamMaker>& out) const override {
        SharedContext ctx;
        try {
            if (int err = context_for(for_bind, settings, ctx)) return err;
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        const bool verify = settings.verify_peer < 0 ? !for_bind : settings.verify_peer == 1;
        std::string name = settings.server_name.empty() ? host_of(address) : settings.server_name;
        try {
            out = std::make_shared<Maker>(std::move(ctx), for_bind, verify, std::move(name));
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        return 0;
    }

private:
    static const transport::Transport& tcp() { return kro::tcp::transport(); }
};

}  // namespace

const transport::Transport& transport() {
    static const TlsTransport tls;
    return tls;
}

}  // namespace kro::tls
