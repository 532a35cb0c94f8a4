// ipc.hpp - ipc:// endpoints: Unix stream sockets named by a file path.
//
// An endpoint "ipc://PATH" names a Unix stream socket file.  Binding over a
// socket file whose listener is gone replaces it; binding over a live one,
// or over a path that is not a socket, fails with EADDRINUSE and leaves the
// file alone.  A listener removes its file when closed, but only if the file
// is still the one it created.  Paths are limited to what a Unix socket
// address holds (107 bytes; ENAMETOOLONG).
#pragma once

#include "transport/transport.hpp"

namespace kro::ipc {

const transport::Transport& transport();

}  // namespace kro::ipc
