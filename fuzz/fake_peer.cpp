// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fake_peer.cpp - see fake_peer.hpp.
#include "fake_peer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <kro.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake {

namespace {

// Speaks the library's wire format by hand over Unix stream sockets and checks what the library
// writes back. The encoding functions return raw bytes for Peer::write to send; Peer::read gathers
// incoming bytes in in_, and decode cuts them into messages and control frames. A Peer sends its
// greeting on construction, and decode accepts nothing before the other side's. A breach of the
// format ends the process through fail, so callers see well-formed messages. The last functions
// drive the library's own handles and watch for leaked descriptors.
sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// True also on hang-up or error, which poll reports unasked; the recv or accept that follows tells
// them apart. An interrupted wait starts again with the full wait_ms.
bool readable(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, wait_ms);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// The short form holds one byte, so callers must pick the long form above 255. Long form is eight
// bytes, low byte first: 300 becomes 2c 01 and six zeros.
void put_length(std::string& out, uint64_t size, bool long_form) {
    if (!long_form) {
        out += static_cast<char>(size);
        return;
    }
    for (int i = 0; i < 8; ++i) out += static_cast<char>(size >> (8 * i));
}

}  // namespace

void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

void trace(const std::string& what) {
    // The environment is read once, at the first call.
    static const bool on = std::getenv("KRO_FUZZ_TRACE") != nullptr;
    if (on) std::fprintf(stderr, "  %s\n", what.c_str());
}

std::string greeting(int type) {
    return std::string{'\x7f', 'K', 'R', 'O', '\x04', static_cast<char>(type), '\0', '\0'};
}

// Flag bits: 1 more frames follow, 2 eight-byte length, 8 first frame (id follows), 0x10 deadline
// follows. For id 5 and frames "hi", "x" with no deadline: 09, 05 00 00 00, 02, "hi", then 00, 01,
// "x". A negative time_left means no deadline; otherwise its low 32 bits are sent.
std::string encode(uint32_t id, const std::vector<std::string>& frames, bool long_form,
                   int64_t time_left) {
    std::string out;
    for (size_t i = 0; i < frames.size(); ++i) {
        bool long_frame = long_form || frames[i].size() > 255;
        bool deadline = i == 0 && time_left >= 0;
        char flags = static_cast<char>((i + 1 < frames.size() ? 1 : 0) | (long_frame ? 2 : 0) |
                                       (i == 0 ? 8 : 0) | (deadline ? 0x10 : 0));
        out += flags;
        if (i == 0)
            for (int k = 0; k < 4; ++k) out += static_cast<char>(id >> (8 * k));
        if (deadline)
            for (int k = 0; k < 4; ++k)
                out += static_cast<char>(static_cast<uint64_t>(time_left) >> (8 * k));
        put_length(out, frames[i].size(), long_frame);
        out += frames[i];
    }
    return out;
}

std::string ping() { return std::string{'\x04', '\x01'}; }

std::string cancel(uint32_t id) {
    std::string out{'\x04', '\x08'};
    for (int k = 0; k < 4; ++k) out += static_cast<char>(id >> (8 * k));
    return out;
}

// Unlinks the path first, since bind fails with EADDRINUSE on a socket file left by an earlier
// run.
Listener::Listener(const std::string& path) {
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a = address_of(path);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 64) != 0)
        fail("fake listener: " + path + ": " + std::strerror(errno));
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

int Listener::accept(int wait_ms) {
    if (wait_ms > 0 && !readable(fd_, wait_ms)) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

// Takes ownership of fd. A -1 from Listener::accept gives a closed peer, whose read and write
// return false.
Peer::Peer(int fd, int own_type, int peer_type) : fd_(fd), peer_type_(peer_type) {
    if (fd_ >= 0 && !write(greeting(own_type))) close();
}

Peer::Peer(const std::string& path, int own_type, int peer_type) : peer_type_(peer_type) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a = address_of(path);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fail("fake peer: connect " + path + ": " + std::strerror(errno));
    if (!write(greeting(own_type))) close();
}

Peer::~Peer() { close(); }

void Peer::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless: the destructor would otherwise close a number the system may
    // have reused.
    fd_ = -1;
}

// False may come after part of the bytes went out, as when the socket buffer is full; the
// descriptor stays open then. MSG_NOSIGNAL turns a write to a closed connection into an error
// instead of SIGPIPE.
bool Peer::write(const std::string& bytes) {
    if (fd_ < 0) return false;
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// True means still open, not that a message came. On false, out may still have gained messages
// that arrived before the close.
bool Peer::read(std::vector<Message>& out, int wait_ms) {
    if (fd_ < 0) return false;
    if (wait_ms > 0) readable(fd_, wait_ms);
    char buf[65536];
    // Bounds one call to 64 reads of 64 KiB, 4 MiB in all, so a steady sender cannot hold it here.
    for (int round = 0; round < 64; ++round) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            in_.append(buf, static_cast<size_t>(n));
            decode(out);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        close();  // the library closed it (or reset it)
        return false;
    }
    return true;
}

// Consumes whole units and leaves an incomplete one at the front of in_ for the next call.
// greeted_, in_message_ and current_ persist, so a message may span several reads.
void Peer::decode(std::vector<Message>& out) {
    size_t at = 0;
    auto take = [&](size_t n) { return in_.size() - at >= n; };
    // Without the cast, a byte from 0x80 up could be sign-extended and spoil the shifts below.
    auto byte = [&](size_t i) { return static_cast<uint8_t>(in_[at + i]); };
    if (!greeted_) {
        if (!take(8)) return;
        std::string expected = greeting(peer_type_);
        if (in_.compare(0, 8, expected) != 0) fail("the library's greeting is not the format");
        greeted_ = true;
        at = 8;
    }
    while (take(1)) {
        uint8_t flags = byte(0);
        auto le32 = [&](size_t from) {
            uint32_t v = 0;
            for (size_t k = 0; k < 4; ++k) v |= uint32_t{byte(from + k)} << (8 * k);
            return v;
        };
        const bool from_request = peer_type_ == request_type;
        if (flags == 4) {  // a control frame
            if (!take(2)) break;
            if (in_message_) fail("the library wrote a control frame inside a message");
            int kind = byte(1);
            // The body each kind has, from the side that may send it.
            size_t body = 0;
            bool from_reply = peer_type_ == reply_type;
            if (kind == 1 || kind == 2) {
                body = 0;
            } else if (kind == 3 && from_reply) {
                body = 0;
            } else if ((kind == 4 || kind == 6) && from_reply) {
                body = 4;
            } else if (kind == 5 && from_reply) {
                body = 8;
            } else if (kind == 8 && !from_reply) {
                body = 4;
            } else {
                fail("the library wrote an unknown control frame");
            }
            if (!take(2 + body)) break;
            uint64_t value = 0;
            for (size_t k = 0; k < body; ++k) value |= uint64_t{byte(2 + k)} << (8 * k);
            // Pings are dropped and pongs counted; a cancel lands in both controls_ and cancels_.
            if (kind == 2) ++pongs_;
            else if (kind != 1) controls_.emplace_back(kind, value);
            if (kind == 8) cancels_.push_back(static_cast<uint32_t>(value));
            at += 2 + body;
            continue;
        }
        const uint8_t known = from_request ? 0x1b : 0x0b;  // a deadline only from a request side
        if ((flags & ~known) != 0) fail("the library wrote a frame with unknown flags");
        bool first = (flags & 8) != 0;
        bool deadline = (flags & 0x10) != 0;
        // The first-frame bit must be set exactly when no message is open, so equal values are an
        // error.
        if (first == in_message_)
            fail(first ? "the library began a message inside another"
                       : "the library wrote a message's first frame without its id");
        if (deadline && !first) fail("the library wrote a deadline on a later frame");
        // With id, deadline and long length, the length starts at 1 + 4 + 4 = 9 and the header is
        // 17 bytes; a plain later frame has a header of 2.
        size_t length_at = 1 + (first ? 4 : 0) + (deadline ? 4 : 0);
        size_t header = length_at + ((flags & 2) ? 8 : 1);
        if (!take(header)) break;
        uint32_t id = first ? le32(1) : 0;
        int64_t time_left = deadline ? le32(5) : -1;
        uint64_t size = 0;
        for (size_t k = 0; k < header - length_at; ++k)
            size |= uint64_t{byte(length_at + k)} << (8 * k);
        // Checked before the payload is awaited, so an absurd length fails at once and header +
        // size cannot overflow.
        if (size > (uint64_t{1} << 30)) fail("the library wrote a frame of over 1 GiB");
        // The header is parsed again next time, so no member may change before this point.
        if (!take(header + size)) break;
        if (first) {
            current_ = Message{};
            current_.id = id;
            current_.time_left = time_left;
        }
        current_.frames.emplace_back(in_, at + header, static_cast<size_t>(size));
        at += header + static_cast<size_t>(size);
        in_message_ = (flags & 1) != 0;
        if (!in_message_) out.push_back(std::move(current_));
    }
    in_.erase(0, at);
}

void set_int(void* socket, int option, int value) {
    if (kro_setsockopt(socket, option, &value, sizeof value) != 0)
        fail("setsockopt " + std::to_string(option) + " refused");
}

// Returns 0 with at least one frame, or the error code with none. Success leaves the handle's
// receive time-out at 0, so a caller that wants to wait must set it again.
int receive_message(void* handle, std::vector<std::string>& frames) {
    frames.clear();
    for (int more = 1; more;) {
        kro_msg_t msg;
        kro_msg_init(&msg);
        if (kro_msg_recv(&msg, handle, 0) < 0) {
            int err = kro_errno();
            kro_msg_close(&msg);
            trace(std::string("  failed: ") + kro_strerror(err));
            if (!frames.empty()) fail("a message was cut short");
            return err;
        }
        frames.emplace_back(static_cast<char*>(kro_msg_data(&msg)), kro_msg_size(&msg));
        kro_msg_close(&msg);
        size_t size = sizeof more;
        kro_getsockopt(handle, KRO_OPTION_RECEIVE_MORE, &more, &size);
        set_int(handle, KRO_OPTION_RECEIVE_TIMEOUT, 0);  // the rest is there already
    }
    trace("  got " + frames[0]);
    return 0;
}

void* reopen_channel(void* socket, void* channel) {
    if (kro_close(channel) != 0) fail("kro_close of a channel");
    void* fresh = kro_channel(socket);
    if (fresh == nullptr) fail("kro_channel");
    return fresh;
}

int count_fds() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    // With descriptors 0, 1 and 2 open, the listing shows four entries and the result is 3.
    return n - 1;  // the directory's own descriptor
}

void check_descriptors() {
    // Taken at the first call, so descriptors opened before it are not counted as growth. With a
    // baseline of 10, 18 passes and 19 fails, tested at each 256th call.
    static int baseline = count_fds();
    static unsigned long calls = 0;
    if (++calls % 256 == 0 && count_fds() > baseline + 8) fail("descriptors pile up across inputs");
}

}  // namespace fake
