// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// tls_runs.hpp - the TLS figures: request/reply round trips over
// tls+tcp:// against raw OpenSSL TLS 1.3 with the same framing (RawEnd over
// TLS: one SSL_write per message, SSL_read until whole), two processes on
// loopback; and new connections (connect, handshake, one request, close)
// one after another against each side's server.  Both sides speak TLS 1.3
// with the same P-256 certificate, made at start by a throwaway authority,
// the client checking the server's certificate for 127.0.0.1, the server
// making no session tickets.
#pragma once

#include "runs.hpp"

namespace bench {

// Nanoseconds per round trip; the server in a forked child.
double raw_tls_two_process(const Run& run);
double kro_tls_two_process(const Run& run);
// Nanoseconds per connection, `run.rounds` connections timed after
// `run.warmup`, each carrying one request of `run.shape` and its reply.
double raw_tls_connections(const Run& run);
double kro_tls_connections(const Run& run);

}  // namespace bench
