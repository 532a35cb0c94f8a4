// ipc.hpp - ipc:// endpoints: parsing, listening, connecting, and the
// endpoint's socket file.
//
// An endpoint "ipc://PATH" names a Unix stream socket file.  Binding over a
// socket file whose listener is gone replaces it; binding over a live one,
// or over a path that is not a socket, fails with EADDRINUSE and leaves the
// file alone.  A listener removes its file when closed, but only if the file
// is still the one it created.
#pragma once

#include <sys/types.h>

#include <string>

namespace kro::ipc {

// Parses an endpoint; 0, or EINVAL (malformed), EPROTONOSUPPORT (another
// transport), ENAMETOOLONG (path too long for a Unix socket).
int parse(const char* endpoint, std::string& path);

// A listening socket and the identity of the file it created.
class Listener {
public:
    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // Creates the socket file and listens; 0 or an errno value.
    int open(const std::string& path);
    int fd() const { return fd_; }
    // Accepts one pending connection: a blocking descriptor, or -errno
    // (-EAGAIN when none is pending).
    int accept() const;

private:
    int fd_ = -1;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Connects a stream socket to `path` without waiting: a blocking
// descriptor once connected, or -errno
// (-ENOENT or -ECONNREFUSED when nobody listens there, -EAGAIN when the
// listener's backlog is full; all three mean "try again later").
int connect(const std::string& path);

}  // namespace kro::ipc
