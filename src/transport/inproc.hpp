// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// inproc.hpp - inproc:// endpoints: connections between sockets of this
// process, which carry whole messages (transport/link.hpp).
//
// "inproc://NAME" names a listener in a table of the process's own: any
// name of 1 to max_name bytes.  Binding a name that is bound already fails
// with EADDRINUSE; the name is free again once its listener goes (its
// socket closes, or unbinds it).  A connect to a name nobody has bound
// fails with ECONNREFUSED, which the socket takes for "not there yet" and
// tries again later, as for ipc and tcp.  Sockets of different contexts
// may connect to each other.
//
// A connect makes a link and queues it at the listener, whose descriptor
// then becomes readable; the descriptors handed out by connect and accept
// are the link's wake-up descriptors of its two ends, and Transport::link
// gives the link to the pipe made for one (once).
#pragma once

#include <cstddef>

#include "transport/transport.hpp"

namespace kro::inproc {

constexpr size_t max_name = 256;

const transport::Transport& transport();

}  // namespace kro::inproc
