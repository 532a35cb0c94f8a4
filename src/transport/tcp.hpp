// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tcp.hpp - tcp:// endpoints: TCP connections over IPv4 and IPv6.
//
// An endpoint is "tcp://HOST:PORT", PORT a decimal number up to 65535.
//
// To bind, HOST is "*" (every interface: one IPv6 socket that takes IPv4
// peers too, as IPv4-mapped addresses, where the machine has IPv6, else an
// IPv4 socket on 0.0.0.0), an IPv4 address ("127.0.0.1"), an IPv6 address
// in brackets ("[::1]", "[fe80::1%eth0]"), or a name, resolved at bind: the
// first of its addresses that this machine can bind is bound
// (EADDRNOTAVAIL when it has none; EADDRINUSE when that address's port is
// taken).  PORT 0 lets the system choose.  Listeners set SO_REUSEADDR, so a
// port whose socket closed can be bound again at once, even while its old
// connections are in TIME_WAIT.  The listener's endpoint() is numeric and
// holds the real port: "tcp://127.0.0.1:40123", "tcp://[::1]:40124", and for
// "*" "tcp://[::]:PORT" (the IPv6 socket that takes both) or
// "tcp://0.0.0.0:PORT" (IPv4 only), which a peer on the same machine can
// connect to as is.
//
// To connect, HOST is an address, as above, or a name; "*" and PORT 0 are
// malformed.  connect() takes numeric addresses only.  A name is looked up
// first (start_lookup), on a short-lived thread of its own, so that the
// context is never held up by the resolver: the lookup's descriptor becomes
// readable once the answer is there, which is every address of the name,
// IPv4 and IPv6, in numbers ("127.0.0.1:4000", "[::1]:4000"), for the core
// to connect to each.  A name that does not resolve fails the lookup with
// EHOSTUNREACH (ENOMEM, or the system's errno where the resolver says so)
// and the resolver's own words (gai_strerror).  A lookup dropped while its
// resolver runs (its socket closed) leaves the thread to finish on its own;
// it frees what the lookup shared with it.
//
// Connections set TCP_NODELAY.  Accepted ones are blocking; outgoing ones
// are handed out non-blocking while their connect is in progress (the pipe
// makes them blocking before it first reads them with a wait).
#pragma once

#include "transport/transport.hpp"

namespace kro::tcp {

const transport::Transport& transport();

}  // namespace kro::tcp
