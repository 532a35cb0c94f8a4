// ipc.cpp - ipc:// endpoints over Unix stream sockets.
#include "transport/ipc.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kro::ipc {

namespace {

constexpr char scheme[] = "ipc://";

bool make_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int new_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// Whether a listener answers at `path`.
bool is_live(const sockaddr_un& addr) {
    int fd = new_socket();
    if (fd < 0) return true;  // cannot tell: treat as live, never delete
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::close(fd);
    return rc == 0 || err != ECONNREFUSED;
}

}  // namespace

int parse(const char* endpoint, std::string& path) {
    if (endpoint == nullptr) return EINVAL;
    const char* sep = std::strstr(endpoint, "://");
    if (sep == nullptr || sep == endpoint) return EINVAL;
    if (static_cast<size_t>(sep - endpoint) != std::strlen(scheme) - 3 ||
        std::strncmp(endpoint, scheme, std::strlen(scheme)) != 0)
        return EPROTONOSUPPORT;
    const char* p = endpoint + std::strlen(scheme);
    if (*p == '\0') return EINVAL;
    if (std::strlen(p) >= sizeof(sockaddr_un{}.sun_path)) return ENAMETOOLONG;
    path = p;
    return 0;
}

Listener::~Listener() {
    if (fd_ < 0) return;
    // Remove the file only if it is still ours: another process may have
    // replaced it after this one's listener was found stale.
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
        st.st_ino == ino_)
        ::unlink(path_.c_str());
    ::close(fd_);
}

int Listener::open(const std::string& path) {
    sockaddr_un addr;
    if (!make_address(path, addr)) return ENAMETOOLONG;
    int fd = new_socket();
    if (fd < 0) return errno;
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EADDRINUSE) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && !is_live(addr)) {
            ::unlink(path.c_str());
            rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        } else {
            errno = EADDRINUSE;
        }
    }
    if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    fd_ = fd;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return 0;
}

int Listener::accept() const {
    // Connections are blocking descriptors: every read and write says
    // MSG_DONTWAIT except the one read that is meant to wait.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

int connect(const std::string& path) {
    sockaddr_un addr;
    if (!make_address(path, addr)) return -ENAMETOOLONG;
    int fd = new_socket();
    if (fd < 0) return -errno;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    // Connected without waiting; from now on a blocking descriptor, as an
    // accepted one is.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

}  // namespace kro::ipc
