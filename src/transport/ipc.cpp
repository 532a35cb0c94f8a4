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

// A listening socket and the identity of the file it created.
class Listener final : public transport::Listener {
public:
    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() override;

    // Creates the socket file and listens; 0 or an errno value.
    int open(const std::string& path);
    int fd() const override { return fd_; }
    int accept() override;
    std::string endpoint() const override { return "ipc://" + path_; }

private:
    int fd_ = -1;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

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

int Listener::accept() {
    // Connections are blocking descriptors: every read and write says
    // MSG_DONTWAIT except the one read that is meant to wait.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

int connect_path(const std::string& path) {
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

class IpcTransport final : public transport::Transport {
public:
    const char* scheme() const override { return "ipc"; }
    int check(const std::string& address, bool) const override {
        if (address.empty()) return EINVAL;
        if (address.size() >= sizeof(sockaddr_un{}.sun_path)) return ENAMETOOLONG;
        return 0;
    }
    int listen(const std::string& address,
               std::unique_ptr<transport::Listener>& out) const override {
        auto listener = std::make_unique<Listener>();
        if (int err = listener->open(address)) return err;
        out = std::move(listener);
        return 0;
    }
    int connect(const std::string& address, bool& in_progress) const override {
        in_progress = false;
        return connect_path(address);
    }
    // Nobody listens there yet, or its backlog is full.
    bool transient(int err) const override {
        return err == ENOENT || err == ECONNREFUSED || err == EAGAIN;
    }
};

}  // namespace

const transport::Transport& transport() {
    static const IpcTransport ipc;
    return ipc;
}

}  // namespace kro::ipc
