// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// ipc.hpp - ipc:// endpoints: Unix stream sockets named by a file path, or
// by a name in Linux's abstract namespace.
//
// An endpoint "ipc://PATH" names a Unix stream socket file.  Binding over a
// socket file whose listener is gone replaces it; binding over a live one,
// or over a path that is not a socket, fails with EADDRINUSE and leaves the
// file alone.  A listener removes its file when closed, but only if the file
// is still the one it created.  A bind may ask for the file's permission
// bits, which it then has from the moment it appears.
//
// "ipc://@NAME" names an abstract socket: no file is made, the name goes
// with the socket (with its process, too), and a live name cannot be bound
// twice (EADDRINUSE).  It has no permission bits: any local process in the
// same network namespace may connect.
//
// Paths and names are limited to what a Unix socket address holds: 107
// bytes (ENAMETOOLONG); an empty one is EINVAL.  The listener reports who
// connected (the peer's uid and gid, from the kernel).
#pragma once

#include "transport/transport.hpp"

namespace kro::ipc {

const transport::Transport& transport();

}  // namespace kro::ipc
