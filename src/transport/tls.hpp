// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tls.hpp - tls+tcp:// endpoints: TCP connections that carry TLS 1.3
// (OpenSSL), with the endpoint grammar of tcp:// (tcp.hpp).
//
// The connections are tcp's; each is wrapped in a stream (tls_stream.hpp)
// whose handshake runs in the event loop, without waiting, before the
// library's greeting.  A bind or a connect makes its TLS context at once
// from the socket's KRO_OPTION_TLS_* settings (StreamSettings), so that a
// file that cannot be read fails with its errno (ENOENT, EACCES, ...) and
// anything else wrong with the settings with EINVAL: a bind without a
// certificate and a key, a file that holds no PEM, a key that does not
// match its certificate, a certificate without its key (or the other way
// round) on a client, a server that verifies its clients without a CA.
//
// Only TLS 1.3 is spoken.  A client verifies the server by default (its
// certificate must be valid for the server name, by default the endpoint's
// host, and chained to the CA, or to the system's trust store when none is
// set); a server asks its clients for certificates only when told to
// (KRO_OPTION_TLS_VERIFY_PEER 1), and then closes those without a valid one
// before reading anything of theirs.  Nothing is resumed: every connection
// makes a full handshake.
#pragma once

#include "transport/transport.hpp"

namespace kro::tls {

const transport::Transport& transport();

}  // namespace kro::tls
