// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// transport.hpp - the one narrow interface behind which every transport
// sits: parse an endpoint, listen, accept, connect.  Adding a transport is
// adding a file that implements it and a line in transport.cpp.
//
// Connections are stream sockets handed out as blocking descriptors (or
// descriptors whose connect is still in progress): the library reads and
// writes them with MSG_DONTWAIT, but for the one read that is meant to wait
// (an outgoing one may still be non-blocking from its connect: the pipe
// clears O_NONBLOCK before that read).  A transport within the process
// (inproc) hands out instead the wake-up descriptor of one end of a link
// that carries whole messages (link.hpp), and the link for it.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "transport/stream.hpp"

namespace kro::transport {

class Link;

// Who is at the other end of a connection, as the connection was made.
struct PeerIdentity {
    // Where the peer is: "tcp://ADDR:PORT" (an IPv6 address in brackets),
    // "tls+tcp://ADDR:PORT", or for ipc the endpoint's own "ipc://PATH" or
    // "ipc://@NAME" (a Unix socket's client has no name of its own); ""
    // when it cannot be told.
    std::string address;
    // The peer process's ids as the kernel recorded them (ipc), else -1.
    int uid = -1;
    int gid = -1;
    int pid = -1;
    // The subject of the peer's verified certificate (TLS), in RFC 2253
    // form, or "".
    std::string certificate_subject;
};

// make_streams' answer for settings whose certificate and private key make
// no pair (one without the other, or a key that is not the certificate's),
// all else being usable: told to users as EINVAL, but a socket renewing its
// files may hold such a half until the other comes (see Socket::set_tls).
constexpr int pair_incomplete = EKEYREJECTED;

// A listening socket.
class Listener {
public:
    virtual ~Listener() = default;
    virtual int fd() const = 0;
    // Accepts one pending connection: its descriptor, or -errno (-EAGAIN
    // when none is pending).
    virtual int accept() = 0;
    // The endpoint as bound, in a form a peer can connect to (with the port
    // the system chose, for instance).
    virtual std::string endpoint() const = 0;
};

// A lookup of the host name of an endpoint to connect to, under way on a
// thread of its own, so that nothing of the context waits for the resolver.
class Lookup {
public:
    virtual ~Lookup() = default;
    // A descriptor that becomes readable once the answer is there.
    virtual int wait_fd() const = 0;
    // The answer, once wait_fd() is readable: 0 with `addresses` set to
    // what the name resolves to, each an address of this transport that
    // names no host ("127.0.0.1:4000", "[::1]:4000"), in the resolver's
    // order and without repeats; or an errno value, with `why` the
    // resolver's own words where it has any beside the errno.
    virtual int finish(std::vector<std::string>& addresses, std::string& why) = 0;
};

// What a bind asks of its listener beside the address.
struct ListenOptions {
    // Permission bits for a socket file the listener makes (0 to 0777), or
    // -1 for what the umask gives.  Transports that make no file ignore it.
    int file_mode = -1;
};

class Transport {
public:
    virtual ~Transport() = default;
    // "ipc", "tcp": what comes before "://".
    virtual const char* scheme() const = 0;
    // Checks the address (what follows "://") of an endpoint to bind or to
    // connect: 0, or EINVAL, ENAMETOOLONG and the like.
    virtual int check(const std::string& address, bool for_bind) const = 0;
    // Listens on the address; 0 or an errno value.
    virtual int listen(const std::string& address, std::unique_ptr<Listener>& out) const = 0;
    // Listens with options; transports that have no use for them leave
    // this to the plain listen above.
    virtual int listen_with(const std::string& address, const ListenOptions& options,
                            std::unique_ptr<Listener>& out) const {
        (void)options;
        return listen(address, out);
    }
    // Starts a connection to the address: its descriptor, or -errno.  Sets
    // `in_progress` when the kernel is still completing it: the descriptor
    // becomes writable once connected, or reports an error.
    virtual int connect(const std::string& address, bool& in_progress) const = 0;
    // Whether a connect error only means "not there yet: try again later".
    virtual bool transient(int err) const = 0;
    // Whether an address to connect to names a host that a lookup must
    // resolve first (a name, not a literal address).
    virtual bool names_host(const std::string& address) const {
        (void)address;
        return false;
    }
    // Starts a lookup of the host an address names: 0 with `out` set, or an
    // errno value (EAGAIN when no thread could be had for now).
    virtual int start_lookup(const std::string& address, std::unique_ptr<Lookup>& out) const {
        (void)address;
        (void)out;
        return EINVAL;
    }
    // The maker of the streams of the connections of an endpoint to bind
    // (`for_bind`) or to connect, made with `settings`: 0 with `out` set, or
    // with `out` empty for a transport whose connections are plain (the
    // default), or an errno value for settings it cannot use, so that a
    // bind or a connect fails at once rather than on the wire
    // (pair_incomplete for a certificate and a key that make no pair).
    virtual int make_streams(const std::string& address, bool for_bind,
                             const StreamSettings& settings,
                             std::shared_ptr<StreamMaker>& out) const {
        (void)address;
        (void)for_bind;
        (void)settings;
        out.reset();
        return 0;
    }
    // The link whose end a descriptor handed out by this transport's connect
    // or accept is, taken over by the caller (the pipe made for it), once;
    // nullptr for a transport of byte streams.  The descriptor is then the
    // link's, not the caller's to close.
    virtual std::shared_ptr<Link> link(int fd) const {
        (void)fd;
        return nullptr;
    }
    // Who is at the other end of a connection accepted by one of this
    // transport's listeners: 0 with the peer's user and group ids, or an
    // errno value.  A transport that cannot tell returns ENOTSUP, for any
    // descriptor; fd -1 asks only whether the transport can tell (0 or
    // ENOTSUP), so that a bind can refuse rules it could not enforce.
    virtual int peer_credentials(int fd, uid_t& uid, gid_t& gid) const {
        (void)fd;
        (void)uid;
        (void)gid;
        return ENOTSUP;
    }
    // Fills in the address and ids of the peer of the connection `fd`,
    // made on the endpoint whose address (what follows "scheme://") is
    // `address`.  The default tells nothing.
    virtual void identify(int fd, const std::string& address, PeerIdentity& out) const {
        (void)fd;
        (void)address;
        (void)out;
    }
};

// A parsed endpoint.
struct Endpoint {
    const Transport* transport = nullptr;
    std::string address;  // what follows "scheme://"
};

// Parses "scheme://address": 0, EINVAL when malformed (NULL, no "://"),
// EPROTONOSUPPORT for an unknown scheme, or the transport's own check.
int parse(const char* endpoint, bool for_bind, Endpoint& out);

}  // namespace kro::transport
