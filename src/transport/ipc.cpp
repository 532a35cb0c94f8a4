// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// ipc.cpp - ipc:// endpoints over Unix stream sockets: socket files, and
// names in Linux's abstract namespace ("ipc://@NAME").
#include "transport/ipc.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kro::ipc {

namespace {

// The longest path, and the longest abstract name: sun_path holds a path
// and its NUL, or a NUL and a name.
constexpr size_t max_name = sizeof(sockaddr_un{}.sun_path) - 1;

bool is_abstract(const std::string& address) { return !address.empty() && address[0] == '@'; }

// A Unix socket address and its exact length.  An abstract name's length
// stops at its last byte: the kernel takes every byte of the length as part
// of the name, so trailing NULs would make it another name.
struct Address {
    sockaddr_un sun;
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&sun); }
};

// Fills `out` for a path or "@NAME"; false when it does not fit.
bool make_address(const std::string& address, Address& out) {
    std::memset(&out.sun, 0, sizeof out.sun);
    out.sun.sun_family = AF_UNIX;
    if (is_abstract(address)) {
        size_t n = address.size() - 1;
        if (n > max_name) return false;
        std::memcpy(out.sun.sun_path + 1, address.data() + 1, n);  // after the leading NUL
        out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    } else {
        if (address.size() > max_name) return false;
        std::memcpy(out.sun.sun_path, address.c_str(), address.size() + 1);
        out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    }
    return true;
}

int new_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// Whether a listener answers at the address.
bool is_live(const Address& addr) {
    int fd = new_socket();
    if (fd < 0) return true;  // cannot tell: treat as live, never delete
    int rc = ::connect(fd, addr.get(), addr.length);
    int err = errno;
    ::close(fd);
    return rc == 0 || err != ECONNREFUSED;
}

// Makes `path` name a socket by `place` (a bind, or a link into place),
// which returns 0 or an errno value.  When the path is taken by a socket
// file that nobody answers on (left by a process that died), that file is
// removed and `place` tried once more.  A live endpoint, or a path that is
// not a socket, is left alone: EADDRINUSE.
template <typename Place>
int claim(const std::string& path, const Address& addr, Place place) {
    int err = place();
    if (err != EADDRINUSE && err != EEXIST) return err;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || is_live(addr))
        return EADDRINUSE;
    ::unlink(path.c_str());
    err = place();
    return err == EEXIST ? EADDRINUSE : err;
}

// A directory only this user may enter, made beside a socket file's path,
// and the socket made in it; both are removed when it goes.  It is held by
// an O_PATH descriptor, which every *at call below takes as its directory
// and which needs no permission on the directory itself.
class PrivateDir {
public:
    PrivateDir() = default;
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    ~PrivateDir() {
        if (fd_ < 0) return;
        if (ours_) {
            ::unlinkat(fd_, entry, 0);
            ::rmdir(path_.c_str());
        }
        ::close(fd_);
    }
    // Makes the directory in the directory of `path`: 0 or an errno value.
    int make(const std::string& path) {
        size_t slash = path.rfind('/');
        path_ = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                ".kro-XXXXXX";
        if (::mkdtemp(path_.data()) == nullptr) return errno;  // 0700, less the umask's bits
        fd_ = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) {
            int err = errno;
            ::rmdir(path_.c_str());  // removes only an empty directory, never a link
            return err;
        }
        // It must be the directory just made: no other user (root aside)
        // can make one owned by this user, or widen its bits.
        struct stat st;
        if (::fstat(fd_, &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
            return EACCES;
        ours_ = true;
        // A umask that takes the owner's own bits leaves a directory its
        // owner cannot use: give them back, through the descriptor's entry
        // in /proc (the path could have been swapped since).
        if ((st.st_mode & 0700) != 0700 && ::chmod(in_proc().c_str(), 0700) != 0) return errno;
        return 0;
    }
    int fd() const { return fd_; }
    // The address of the socket's entry in the directory.  When the
    // directory's own path leaves no room, the entry is reached through
    // the directory's descriptor in /proc, a path of fixed, short length.
    bool entry_address(Address& out) const {
        std::string direct = path_ + "/" + entry;
        if (make_address(direct, out)) return true;
        return make_address(in_proc() + "/" + entry, out);
    }
    static constexpr const char* entry = "s";

private:
    std::string in_proc() const { return "/proc/self/fd/" + std::to_string(fd_); }

    std::string path_;
    int fd_ = -1;
    bool ours_ = false;  // fd_ is the directory made here: remove it
};

// Binds `fd` to the socket file `path` with exactly the permission bits
// `mode`, and listens.  The socket is made in a private directory beside
// the path (the umask applies there, and nobody else can reach it), given
// its mode, set listening, and only then hard-linked into place: the path
// never names it with other bits than asked, and the chmod applies to a
// file no other user can swap for another.  The process's umask is left
// alone: it is shared by every thread.  Records the file's identity.
int bind_with_mode(int fd, const std::string& path, const Address& addr, int mode, dev_t& dev,
                   ino_t& ino) {
    PrivateDir dir;
    if (int err = dir.make(path)) return err;
    Address entry;
    if (!dir.entry_address(entry)) return ENAMETOOLONG;
    struct stat st;
    if (::bind(fd, entry.get(), entry.length) != 0 ||
        ::fchmodat(dir.fd(), PrivateDir::entry, static_cast<mode_t>(mode), 0) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::fstatat(dir.fd(), PrivateDir::entry, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    int err = claim(path, addr, [&] {
        return ::linkat(dir.fd(), PrivateDir::entry, AT_FDCWD, path.c_str(), 0) == 0 ? 0 : errno;
    });
    if (err != 0) return err;
    dev = st.st_dev;
    ino = st.st_ino;
    return 0;
}

// A listening socket and, for a socket file, the identity of the file it
// created.
class Listener final : public transport::Listener {
public:
    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() override;

    // Binds the address and listens; 0 or an errno value.
    int open(const std::string& address, int file_mode);
    int fd() const override { return fd_; }
    int accept() override;
    std::string endpoint() const override { return "ipc://" + address_; }

private:
    int bind_file(int fd, const Address& addr, int file_mode);

    int fd_ = -1;
    std::string address_;  // a path, or "@NAME"
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

Listener::~Listener() {
    if (fd_ < 0) return;
    // Remove the file only if it is still ours: another process may have
    // replaced it after this one's listener was found stale.  An abstract
    // name has no file: it goes with the socket.
    struct stat st;
    if (!is_abstract(address_) && ::lstat(address_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == dev_ && st.st_ino == ino_)
        ::unlink(address_.c_str());
    ::close(fd_);
}

// An abstract name needs no file, so no mode either; the kernel refuses a
// second bind of a live name (EADDRINUSE).
int bind_abstract(int fd, const Address& addr) {
    if (::bind(fd, addr.get(), addr.length) != 0 || ::listen(fd, SOMAXCONN) != 0) return errno;
    return 0;
}

int Listener::bind_file(int fd, const Address& addr, int file_mode) {
    if (file_mode >= 0) return bind_with_mode(fd, address_, addr, file_mode, dev_, ino_);
    int err =
        claim(address_, addr, [&] { return ::bind(fd, addr.get(), addr.length) == 0 ? 0 : errno; });
    if (err != 0) return err;
    struct stat st;
    if (::listen(fd, SOMAXCONN) != 0 || ::lstat(address_.c_str(), &st) != 0) return errno;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return 0;
}

int Listener::open(const std::string& address, int file_mode) {
    Address addr;
    if (!make_address(address, addr)) return ENAMETOOLONG;
    int fd = new_socket();
    if (fd < 0) return errno;
    address_ = address;
    int err = is_abstract(address) ? bind_abstract(fd, addr) : bind_file(fd, addr, file_mode);
    if (err != 0) {
        ::close(fd);
        return err;
    }
    fd_ = fd;
    return 0;
}

int Listener::accept() {
    // Connections are blocking descriptors: every read and write says
    // MSG_DONTWAIT except the one read that is meant to wait.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

int connect_address(const std::string& address) {
    Address addr;
    if (!make_address(address, addr)) return -ENAMETOOLONG;
    int fd = new_socket();
    if (fd < 0) return -errno;
    if (::connect(fd, addr.get(), addr.length) != 0) {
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
        bool abstract = is_abstract(address);
        size_t name = abstract ? address.size() - 1 : address.size();
        if (name == 0) return EINVAL;
        if (name > max_name) return ENAMETOOLONG;
        return 0;
    }
    int listen(const std::string& address,
               std::unique_ptr<transport::Listener>& out) const override {
        return listen_with(address, transport::ListenOptions{}, out);
    }
    int listen_with(const std::string& address, const transport::ListenOptions& options,
                    std::unique_ptr<transport::Listener>& out) const override {
        auto listener = std::make_unique<Listener>();
        if (int err = listener->open(address, options.file_mode)) return err;
        out = std::move(listener);
        return 0;
    }
    int connect(const std::string& address, bool& in_progress) const override {
        in_progress = false;
        return connect_address(address);
    }
    // Nobody listens there yet, or its backlog is full.
    bool transient(int err) const override {
        return err == ENOENT || err == ECONNREFUSED || err == EAGAIN;
    }
    // The kernel records who connected, as of the connect call.
    int peer_credentials(int fd, uid_t& uid, gid_t& gid) const override {
        if (fd < 0) return 0;
        ucred cred{};
        socklen_t length = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return errno;
        uid = cred.uid;
        gid = cred.gid;
        return 0;
    }
    // A client's Unix socket has no name: both ends are told by the
    // endpoint's.  The ids are the peer's as of its connect (a client's)
    // or its listen (a server's).
    void identify(int fd, const std::string& address, transport::PeerIdentity& out) const override {
        out.address = "ipc://" + address;
        ucred cred{};
        socklen_t length = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return;
        out.uid = static_cast<int>(cred.uid);
        out.gid = static_cast<int>(cred.gid);
        out.pid = static_cast<int>(cred.pid);
    }
};

}  // namespace

const transport::Transport& transport() {
    static const IpcTransport ipc;
    return ipc;
}

}  // namespace kro::ipc
