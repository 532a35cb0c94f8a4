// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// stress_support.cpp - see stress_support.hpp.
#include "stress_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <kro.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace stress {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and turns a passed deadline into 0. A negative number given to
// poll(2) would mean waiting without end.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Deadlines are points on the steady clock, so that several waits in a row can share one bound
// instead of each starting its own.
Clock::time_point after_ms(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Waits for `fd` to become readable; false when time ran out.
bool readable_within(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    // A hang-up or an error on the descriptor also makes poll return 1. The read that follows then
    // reports it, so end of file counts as readable here.
    return n > 0;
}

// Reads up to `n` bytes into `out`, waiting at most until `deadline`.
// Returns what read(2) last returned (0 at end of file, -1 with errno).
ssize_t read_some(int fd, std::string& out, size_t n, Clock::time_point deadline) {
    // Even with 0 ms left the poll still finds bytes that are already there. ETIMEDOUT is set by
    // hand so that a caller can tell running out of time from a failed read.
    if (!readable_within(fd, ms_left(deadline))) {
        errno = ETIMEDOUT;
        return -1;
    }
    char buf[65536];
    ssize_t got;
    do {
        // One call takes at most the 64 KiB of the buffer, and perhaps less than was asked for, so
        // callers that need `n` bytes must loop. The bytes are added to `out`, which is not
        // cleared first.
        got = ::read(fd, buf, n < sizeof buf ? n : sizeof buf);
    } while (got < 0 && errno == EINTR);
    if (got > 0) out.append(buf, static_cast<size_t>(got));
    return got;
}

}  // namespace

// ---- the wire format -----------------------------------------------------

std::string greeting(int type, int version) {
    // Built from a list of characters, not a string literal, as the zero bytes would end a literal
    // early. The result is 8 bytes long.
    return std::string{'\x7f', 'K', 'R', 'O', static_cast<char>(version), static_cast<char>(type),
                       '\0',   '\0'};
}

// The flag byte 4, the kind, then `value` in `body_size` bytes, lowest byte first. control(5, 1 <<
// 30, 8) gives 04 05, then 00 00 00 40 00 00 00 00.
std::string control(int kind, uint64_t value, size_t body_size) {
    std::string c{'\x04', static_cast<char>(kind)};
    for (size_t i = 0; i < body_size; ++i) c += static_cast<char>((value >> (8 * i)) & 0xff);
    return c;
}

// A limit of 1 << 30 adds nothing to the plain greeting. Any other is announced in a control frame
// of kind 5 right after it, whose 8-byte body is the size RawPeer::read_message expects for that
// kind.
std::string reply_greeting(int max_message) {
    std::string g = greeting(reply_type);
    if (max_message == 1 << 30) return g;
    // No limit (-1) announces the implementation's own: 2^62, or half the
    // address space where that is smaller (32-bit systems).
    const uint64_t own = std::min<uint64_t>(uint64_t(1) << 62, SIZE_MAX / 2);
    return g + control(5, max_message < 0 ? own : uint64_t(max_message), 8);
}

// Sizes up to 255 take one length byte; larger ones, or `force_long`, set flag 2 and take eight,
// lowest first. So 255 gives 00 ff, and 256 gives 02 00 01 and six zero bytes.
std::string header(uint64_t size, bool more, bool force_long) {
    std::string h;
    char flags = more ? 1 : 0;
    if (size <= 0xff && !force_long) {
        h += flags;
        h += static_cast<char>(size);
        return h;
    }
    h += static_cast<char>(flags | 2);
    for (int i = 0; i < 8; ++i) h += static_cast<char>(size >> (8 * i));
    return h;
}

// Makes the plain header, then puts the id, and the time left unless it is negative, between its
// flag byte and its length. Size 5, id 7 and 300 ms with no more frames give 18 (8 | 0x10), 07 00
// 00 00, 2c 01 00 00, 05.
std::string first_header(uint64_t size, bool more, bool force_long, uint32_t id,
                         int64_t time_left) {
    std::string h = header(size, more, force_long);
    std::string with_id(1, static_cast<char>(h[0] | 8 | (time_left >= 0 ? 0x10 : 0)));
    for (int i = 0; i < 4; ++i) with_id += static_cast<char>(id >> (8 * i));
    for (int i = 0; time_left >= 0 && i < 4; ++i)
        with_id += static_cast<char>(static_cast<uint64_t>(time_left) >> (8 * i));
    // The flag byte of `h` is dropped, since `with_id` already starts with it and the added bits.
    return with_id + h.substr(1);
}

// The id and the time left go on the first frame alone; read_message refuses a message that has an
// id on a later frame. No frames give no bytes.
std::string encode(const Frames& frames, uint32_t id, int64_t time_left) {
    std::string out;
    for (size_t i = 0; i < frames.size(); ++i) {
        bool more = i + 1 < frames.size();
        out += i == 0 ? first_header(frames[i].size(), more, false, id, time_left)
                      : header(frames[i].size(), more);
        out += frames[i];
    }
    return out;
}

// ---- this machine --------------------------------------------------------

int count_fds() {
    if (DIR* d = ::opendir("/proc/self/fd")) {
        int n = 0;
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
        // The listing is taken while `d` is open, so it includes one descriptor that is gone again
        // by the time the caller looks.
        return n - 1;  // the directory's own descriptor
    }
    // No descriptor left to list them with: probe each number instead.
    long limit = fd_limit();
    int n = 0;
    // fcntl needs no new descriptor, so this works when the table is full. The cap at 2^20 keeps
    // the loop finite in practice when fd_limit returns LONG_MAX.
    for (long fd = 0; fd < limit && fd < (1 << 20); ++fd)
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++n;
    return n;
}

// Picks lines such as "VmRSS:   1234 kB" out of the status text; atol skips the blanks and stops
// before the unit. If the process is gone no line is read, and the fields keep their initial
// values.
Memory memory_of(pid_t pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = std::atol(line.c_str() + 6);
        if (line.rfind("VmSize:", 0) == 0) m.vm_kb = std::atol(line.c_str() + 7);
        if (line.rfind("VmHWM:", 0) == 0) m.peak_rss_kb = std::atol(line.c_str() + 6);
    }
    return m;
}

long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold blanks and parentheses, so the
    // fields are counted from the last ')'. In "42 (a) b) S 1" the text after it starts at "S",
    // field 3.
    size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(all.substr(close + 2));
    std::string f;
    long long ticks = 0;
    // After the command: state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && (fields >> f); ++i)
        if (i >= 14) ticks += std::atoll(f.c_str());
    // User and system time added up, in clock ticks rather than milliseconds. The -1 above tells a
    // process that could not be read from one that has used no time.
    return ticks;
}

long fd_limit() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    // The soft limit, the one that makes open and accept fail. "Unlimited" is mapped to LONG_MAX
    // because a plain cast could turn it negative.
    return r.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(r.rlim_cur);
}

// ---- processes -----------------------------------------------------------

bool wait_exit(pid_t pid, int timeout_ms, int& status) {
    // A pidfd becomes readable when the process ends, which gives a wait with a time limit that
    // waitpid lacks. It does not reap the process; the waitpid below does.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool in_time = true;
    if (pidfd >= 0) {
        in_time = readable_within(pidfd, timeout_ms);
        ::close(pidfd);
    }
    // Without pidfd_open the wait is bounded by the test's own TIMEOUT.
    if (!in_time) ::kill(pid, SIGKILL);
    // Reached in time or not, so no zombie is left. `pid` must be a child of this process and not
    // yet reaped: until this call its number cannot pass to another process, so the kill above
    // hits the right one. After a time-out, `status` normally shows the SIGKILL.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return in_time;
}

// Returns the child's pid, or -1 when fork fails. A failed exec is not seen here: the child then
// exits with 127. argv[0] must be a path, as execv does not search PATH.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<int>& keep) {
    // execv wants pointers to writable strings, hence the copy. The pointers are collected before
    // the fork, so that the child need not allocate, which is risky after forking a process with
    // threads.
    std::vector<std::string> args = argv;
    std::vector<char*> ptrs;
    for (auto& a : args) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, in which case the death signal would not
    // come. The child has then been given a new parent, and leaves by itself.
    if (::getppid() != parent) ::_exit(1);
    // Clears close-on-exec in the child alone. The parent's copies keep the flag, so a process
    // spawned at the same time does not inherit them and hold a pipe open.
    for (int fd : keep) ::fcntl(fd, F_SETFD, 0);
    ::execv(ptrs[0], ptrs.data());
    ::_exit(127);
}

Stopped::Stopped(pid_t pid) : pid_(pid), ok_(::kill(pid, SIGSTOP) == 0) {}

// Continues the process only if the constructor managed to stop it, so a failed stop sends no
// stray signal.
Stopped::~Stopped() {
    if (ok_) ::kill(pid_, SIGCONT);
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Runs `body` in a forked child. An empty result means success; any other text comes back through
// a pipe and is returned, so a check can crash or change its process without harm to the caller.
std::string run_in_child(const std::function<std::string()>& body, int timeout_ms) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(p[0]);
        std::string result = body();
        size_t at = 0;
        while (at < result.size()) {
            ssize_t n = ::write(p[1], result.data() + at, result.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        ::_exit(result.empty() ? 0 : 1);
    }
    ::close(p[1]);
    // The pipe is drained before the exit is waited for: a child with more to say than the pipe
    // holds would otherwise block in write and not exit. Reading and exit share one deadline.
    std::string said;
    auto deadline = after_ms(timeout_ms);
    while (read_some(p[0], said, 65536, deadline) > 0) {
    }
    ::close(p[0]);
    int status = 0;
    if (!wait_exit(pid, ms_left(deadline), status)) return "child timed out: " + said;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return said;
    // A child that died before it could write anything is described by its status, for example
    // "child killed by signal 11".
    return said.empty() ? "child " + describe_status(status) : said;
}

// ---- a raw connection ----------------------------------------------------

namespace {

// The address of "tcp://ADDRESS:PORT" (numeric), or of a Unix socket path.
bool raw_address(const std::string& where, sockaddr_storage& addr, socklen_t& len) {
    std::memset(&addr, 0, sizeof addr);
    const std::string tcp = "tcp://", ipc = "ipc://";
    if (where.rfind(tcp, 0) == 0) {
        std::string rest = where.substr(tcp.size());
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        std::string host = rest.substr(0, colon), port = rest.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        // Numeric host and port only, so no name lookup can slow a test down or make it depend on
        // the network.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* result = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &result) != 0) return false;
        std::memcpy(&addr, result->ai_addr, result->ai_addrlen);
        len = result->ai_addrlen;
        ::freeaddrinfo(result);
        return true;
    }
    std::string path = where.rfind(ipc, 0) == 0 ? where.substr(ipc.size()) : where;
    auto* un = reinterpret_cast<sockaddr_un*>(&addr);
    un->sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the last zero from the memset above
    // stays as the terminator.
    std::strncpy(un->sun_path, path.c_str(), sizeof un->sun_path - 1);
    len = sizeof(sockaddr_un);
    return true;
}

}  // namespace

RawPeer::RawPeer(const std::string& where) {
    sockaddr_storage addr;
    socklen_t len = 0;
    if (!raw_address(where, addr, len)) return;
    fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Bounds a blocked send at 5 s, so that a server that stops reading cannot hang the test. On
    // Linux the same option bounds connect, so it is set before that call.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) close();
}

// The source is left with -1, so its destructor does not close the descriptor that has moved here.
RawPeer::RawPeer(RawPeer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RawPeer& RawPeer::operator=(RawPeer&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

RawPeer::~RawPeer() { close(); }

// Can be called more than once: the -1 makes later calls, the destructor's among them, do nothing.
void RawPeer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawPeer::send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL turns writing to a closed connection into an error, where SIGPIPE would
        // kill the test. False may come after part of the bytes went out.
        ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Sends without waiting and returns how many bytes the kernel took. Less than bytes.size() means
// that the buffers are full or that the connection failed; the two are not told apart.
size_t RawPeer::send_until_full(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    return at;
}

bool RawPeer::closed_within(int timeout_ms, std::string* got) {
    auto deadline = after_ms(timeout_ms);
    std::string sink;
    for (;;) {
        ssize_t n = read_some(fd_, got ? *got : sink, 65536, deadline);
        // A reset counts as closed too: the kernel sends one when the other end closes with bytes
        // still unread.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) return false;  // time ran out (or the descriptor is bad)
        sink.clear();
    }
}

// Asks for the missing bytes and no more, so what follows them stays in the socket for the next
// call. On time-out, close or error the result is shorter than `n`, and the caller must check its
// size.
std::string RawPeer::read_exactly(size_t n, int timeout_ms) {
    auto deadline = after_ms(timeout_ms);
    std::string out;
    while (out.size() < n && read_some(fd_, out, n - out.size(), deadline) > 0) {
    }
    return out;
}

bool RawPeer::read_message(Frames& frames, uint32_t& id, int timeout_ms, int64_t* time_left) {
    frames.clear();
    if (time_left != nullptr) *time_left = -1;
    auto deadline = after_ms(timeout_ms);
    // Each part gets what is left of the one deadline, so a peer that sends byte by byte cannot
    // stretch the wait. A size of 0 succeeds without reading, which is how empty frames pass.
    auto take = [&](size_t n, std::string& out) {
        out = read_exactly(n, ms_left(deadline));
        return out.size() == n;
    };
    std::string bytes;
    for (bool more = true; more;) {
        if (!take(1, bytes)) return false;
        auto flags = static_cast<uint8_t>(bytes[0]);
        if (flags == 4) {  // a control frame between messages: a ping, a pong, a cancel...
            // A control frame is skipped between messages, but one after the first frame of a
            // message makes the read fail.
            if (!take(1, bytes) || !frames.empty()) return false;
            const auto kind = static_cast<uint8_t>(bytes[0]);
            // The body size depends on the kind: 8 bytes for 5, 4 bytes for 4, 6 and 8, none for
            // others. A wrong size here would make the next body byte be read as a flag byte.
            const size_t body = kind == 5 ? 8 : (kind == 4 || kind == 6 || kind == 8) ? 4 : 0;
            if (body != 0 && !take(body, bytes)) return false;
            continue;
        }
        // 0xe4 covers the bits 0x80, 0x40, 0x20 and 4, which no message frame may have. The id bit
        // must be set on the first frame and on no later one, and a time left needs an id beside
        // it.
        if ((flags & 0xe4) != 0 || ((flags & 8) != 0) != frames.empty() ||
            ((flags & 0x10) != 0 && (flags & 8) == 0))
            return false;
        auto le32 = [&] {
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
            return v;
        };
        if (flags & 8) {
            if (!take(4, bytes)) return false;
            id = le32();
        }
        if (flags & 0x10) {
            if (!take(4, bytes)) return false;
            if (time_left != nullptr) *time_left = le32();
        }
        size_t length_bytes = (flags & 2) ? 8 : 1;
        if (!take(length_bytes, bytes)) return false;
        uint64_t size = 0;
        for (size_t i = 0; i < length_bytes; ++i)
            size |= uint64_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
        // A length above 2^30 is refused at once instead of being waited for until the deadline.
        if (size > (uint64_t(1) << 30) || !take(static_cast<size_t>(size), bytes)) return false;
        frames.push_back(bytes);
        more = (flags & 1) != 0;
    }
    return true;
}

RawListener::RawListener(const std::string& path) {
    sockaddr_storage addr;
    socklen_t len = 0;
    if (!raw_address(path, addr, len)) return;
    fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Binding and listening succeed together or the descriptor is given up; port() then returns 0
    // and accept() an unconnected peer.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawListener::~RawListener() {
    if (fd_ >= 0) ::close(fd_);
}

// Tells which port the kernel chose when the address asked for port 0. A Unix socket, or a
// listener that failed, gives 0.
int RawListener::port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

RawPeer RawListener::accept(int timeout_ms) {
    // Polling first gives accept a time limit. A time-out and a failed accept both return a peer
    // holding -1.
    if (fd_ < 0 || !readable_within(fd_, timeout_ms)) return RawPeer(-1);
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return RawPeer(fd);
}

// ---- a well-behaved client ----------------------------------------------

std::string text_option(void* socket, int option) {
    std::string buf(8192, '\0');
    size_t size = buf.size();
    if (kro_getsockopt(socket, option, buf.data(), &size) != 0) return "(error)";
    // The size that comes back counts the terminating zero, which is cut off here.
    buf.resize(size - 1);
    return buf;
}

// Returns the last text read whether or not `needle` was found, so the caller must check it, and
// can show what was there instead.
std::string wait_peer_error(void* socket, const std::string& needle, int timeout_ms) {
    auto deadline = after_ms(timeout_ms);
    std::string text = text_option(socket, KRO_OPTION_LAST_PEER_ERROR);
    while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        kro_pollitem_t item{socket, -1, KRO_POLLIN, 0};
        kro_poll(&item, 1, 20);
        text = text_option(socket, KRO_OPTION_LAST_PEER_ERROR);
    }
    return text;
}

// Every frame but the last carries KRO_SEND_MORE. Returns 0 or the error code; on an error the
// frames before the failing one have already been handed to the socket.
int send_frames(void* socket, const Frames& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
        int flags = i + 1 < frames.size() ? KRO_SEND_MORE : 0;
        if (kro_send(socket, frames[i].data(), frames[i].size(), flags) < 0) return kro_errno();
    }
    return 0;
}

int recv_frames(void* socket, Frames& frames) {
    frames.clear();
    int more = 1;
    while (more) {
        kro_msg_t msg;
        kro_msg_init(&msg);
        if (kro_msg_recv(&msg, socket, 0) < 0) {
            // The code is saved before the message is closed, as that call could change it.
            int err = kro_errno();
            kro_msg_close(&msg);
            return err;
        }
        frames.emplace_back(static_cast<const char*>(kro_msg_data(&msg)), kro_msg_size(&msg));
        kro_msg_close(&msg);
        size_t size = sizeof more;
        if (kro_getsockopt(socket, KRO_OPTION_RECEIVE_MORE, &more, &size) != 0) return kro_errno();
    }
    return 0;
}

Client::Client(const std::string& endpoint, int timeout_ms) {
    ctx_ = kro_ctx_new();
    if (ctx_ == nullptr) return;
    req_ = kro_socket(ctx_, KRO_SOCKET_REQUEST);
    if (req_ == nullptr) return;
    int zero = 0;
    kro_setsockopt(req_, KRO_OPTION_SEND_TIMEOUT, &timeout_ms, sizeof timeout_ms);
    kro_setsockopt(req_, KRO_OPTION_RECEIVE_TIMEOUT, &timeout_ms, sizeof timeout_ms);
    kro_setsockopt(req_, KRO_OPTION_LINGER, &zero, sizeof zero);
    kro_connect(req_, endpoint.c_str());
}

Client::~Client() {
    // The socket is closed before its context is ended. Either may be null when the constructor
    // gave up early; ask() then answers EFAULT.
    if (req_ != nullptr) kro_close(req_);
    if (ctx_ != nullptr) kro_ctx_term(ctx_);
}

int Client::ask(const Frames& request, Frames& reply) {
    if (req_ == nullptr) return EFAULT;
    if (int err = send_frames(req_, request)) return err;
    return recv_frames(req_, reply);
}

// ---- the server ------------------------------------------------------------

namespace {

// One server loop over `handle` (the socket, or one of its channels);
// `served` counts the ordinary requests of every loop.  0 once a stop
// request was answered (the caller then closes the socket), 1 when the
// socket was closed under it (another loop's stop), else an error.
int serve_on(void* handle, int held_fd, std::atomic<unsigned long>& served) {
    for (;;) {
        Frames request;
        if (int err = recv_frames(handle, request)) {
            if (err == ENOTSOCK) return 1;
            std::fprintf(stderr, "server: receive failed: %s\n", std::strerror(err));
            return 3;
        }
        Frames reply = request;
        // A first frame that starts with byte 1 is a command to the server; load_request's frames
        // start with "client" and so are not taken for one. An unknown command is echoed like a
        // request, but not counted in `served`.
        if (!request.empty() && !request[0].empty() && request[0][0] == '\1') {
            const std::string& what = request[0];
            if (what == "\1stats") {
                Memory m = memory_of(::getpid());
                char text[160];
                std::snprintf(text, sizeof text, "fds=%d rss_kb=%ld vm_kb=%ld served=%lu",
                              count_fds(), m.rss_kb, m.vm_kb, served.load());
                reply = {text};
            } else if (what == "\1stop") {
                // The answer is sent before the loop ends, since the caller closes the socket on
                // return.
                return send_frames(handle, {"bye"}) == 0 ? 0 : 4;
            } else if (what == "\1limit" && request.size() == 2) {
                rlimit r{};
                ::getrlimit(RLIMIT_NOFILE, &r);
                // Changes the soft limit alone and keeps the hard one, so a later "limit" request
                // can raise it again up to that.
                r.rlim_cur = static_cast<rlim_t>(std::atol(request[1].c_str()));
                reply = {::setrlimit(RLIMIT_NOFILE, &r) == 0 ? "ok" : "failed"};
            } else if (what == "\1hold") {
                // Tells the test through the pipe that the request was taken, then keeps it
                // unanswered. This loop does not come back, so the process has to be killed.
                if (::write(held_fd, "h", 1) != 1) return 5;
                for (;;) ::pause();
            }
        } else {
            ++served;
        }
        if (int err = send_frames(handle, reply)) {
            if (err == ENOTSOCK) return 1;
            std::fprintf(stderr, "server: send failed: %s\n", std::strerror(err));
            return 4;
        }
    }
}

}  // namespace

int serve(void* rep, int held_fd, int threads, const std::function<void()>& ready) {
    std::atomic<unsigned long> served{0};
    if (threads <= 0) {
        ready();
        return serve_on(rep, held_fd, served);
    }
    std::vector<void*> channels;
    for (int t = 0; t < threads; ++t) {
        void* c = kro_channel(rep);
        if (c == nullptr) {
            std::fprintf(stderr, "server: kro_channel failed: %s\n", std::strerror(kro_errno()));
            return 2;
        }
        channels.push_back(c);
    }
    // Given its full size before the threads start: each writes its own element, and nothing moves
    // the vector under them.
    std::vector<int> results(channels.size(), 0);
    std::vector<std::thread> pool;
    std::mutex set_mutex;
    std::condition_variable set_cv;
    size_t set = 0;
    for (size_t t = 0; t < channels.size(); ++t) {
        pool.emplace_back([&, t] {
            // A wait on the channel first makes what the thread needs to
            // wait at all (its wake-up descriptor), so that the server's
            // descriptors do not change once it serves.
            kro_pollitem_t item{channels[t], -1, KRO_POLLIN, 0};
            kro_poll(&item, 1, 0);
            {
                std::lock_guard<std::mutex> guard(set_mutex);
                ++set;
            }
            set_cv.notify_all();
            results[t] = serve_on(channels[t], held_fd, served);
            // A stop, or a failure, ends every loop: the socket closes.
            if (results[t] != 1) kro_close(rep);
        });
    }
    {
        std::unique_lock<std::mutex> lock(set_mutex);
        // `ready` must wait for all threads, as the test takes it as the sign that the server's
        // descriptors have settled.
        set_cv.wait(lock, [&] { return set == channels.size(); });
    }
    ready();
    // The threads use the channels, the counter and `results` by reference, so all are joined
    // before any of these is closed or read.
    for (auto& t : pool) t.join();
    for (void* c : channels) kro_close(c);
    // An error from any loop wins; otherwise 0 if one loop answered a stop. Results 1, 0, 1 give
    // 0, and 1, 3, 0 give 3.
    int rc = 1;
    for (int r : results) {
        if (r != 0 && r != 1) return r;
        if (r == 0) rc = 0;
    }
    return rc;
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) kill_now();
    delete control_;
    if (held_fd_ >= 0) ::close(held_fd_);
}

std::string ServerProcess::start(const std::string& endpoint, const ServerConfig& config) {
    endpoint_ = endpoint;
    int ready[2], held[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return "pipe failed";
    if (::pipe2(held, O_CLOEXEC) != 0) return "pipe failed";
    std::vector<std::string> args = {program_,
                                     "server",
                                     endpoint,
                                     std::to_string(ready[1]),
                                     std::to_string(held[1]),
                                     std::to_string(config.max_message),
                                     std::to_string(config.fd_limit),
                                     std::to_string(config.threads)};
    // Only the write ends survive the exec. The parent then closes its own copies, or it would not
    // see the end of the pipe when the server closes or dies.
    pid_ = spawn(args, {ready[1], held[1]});
    if (pid_ < 0) return "fork failed";
    ::close(ready[1]);
    ::close(held[1]);
    if (held_fd_ >= 0) ::close(held_fd_);
    held_fd_ = held[0];
    std::string got;
    auto deadline = after_ms(10000);
    // Reads just the int, as the endpoint's text may already be behind it in the pipe. An early
    // end means the process left before writing it.
    while (got.size() < sizeof(int) &&
           read_some(ready[0], got, sizeof(int) - got.size(), deadline) > 0) {
    }
    if (got.size() != sizeof(int)) {
        ::close(ready[0]);
        int status = 0;
        wait_exit(pid_, 1000, status);
        pid_ = -1;
        return "server did not start: " + describe_status(status);
    }
    int code;
    std::memcpy(&code, got.data(), sizeof code);
    if (code != 0) {
        ::close(ready[0]);
        int status = 0;
        wait_exit(pid_, 5000, status);
        pid_ = -1;
        return "server could not bind: " + std::string(std::strerror(code));
    }
    // Then the endpoint as bound, up to the end of the pipe.
    std::string bound;
    // Ends when the server closes the pipe, which it does once every thread is set, so start()
    // returns with a server that is ready.
    while (read_some(ready[0], bound, 4096, deadline) > 0) {
    }
    ::close(ready[0]);
    if (bound.empty()) return "server did not say where it is bound";
    // The bound endpoint replaces the one asked for, so clients get the real port after a bind to
    // port 0.
    endpoint_ = bound;
    return "";
}

ServerStats ServerProcess::stats() {
    ServerStats s;
    // The client is made on first use and kept, so repeated counts do not each add a connection.
    // stop() and kill_now() drop it.
    if (control_ == nullptr) control_ = new Client(endpoint_);
    Frames reply;
    if (control_->ask({"\1stats"}, reply) != 0 || reply.size() != 1) return s;
    // The format must match the snprintf in serve_on field by field.
    std::sscanf(reply[0].c_str(), "fds=%d rss_kb=%ld vm_kb=%ld served=%lu", &s.fds, &s.rss_kb,
                &s.vm_kb, &s.served);
    return s;
}

bool ServerProcess::lower_fd_limit(long limit) {
    if (control_ == nullptr) control_ = new Client(endpoint_);
    Frames reply;
    return control_->ask({"\1limit", std::to_string(limit)}, reply) == 0 && reply == Frames{"ok"};
}

ServerStats ServerProcess::wait_fds_at_most(int fds, int timeout_ms) {
    auto deadline = after_ms(timeout_ms);
    // A negative count stands for a server that did not answer and is asked again. At the deadline
    // the last figures are returned as they are, so the caller must compare them.
    ServerStats s = stats();
    while ((s.fds < 0 || s.fds > fds) && Clock::now() < deadline) s = stats();
    return s;
}

bool ServerProcess::wait_held(int timeout_ms) {
    std::string got;
    // Takes one byte, which stands for one held request; several held requests need as many calls.
    return read_some(held_fd_, got, 1, after_ms(timeout_ms)) == 1;
}

std::string ServerProcess::stop() {
    if (pid_ <= 0) return "no server";
    if (control_ == nullptr) control_ = new Client(endpoint_);
    Frames reply;
    int err = control_->ask({"\1stop"}, reply);
    delete control_;
    control_ = nullptr;
    int status = 0;
    // Waits for the exit even when the stop request failed, so that the process is reaped, or
    // killed after 10 s, before any error is reported.
    bool in_time = wait_exit(pid_, 10000, status);
    pid_ = -1;
    if (err != 0) return "stop request failed: " + std::string(std::strerror(err));
    if (!in_time) return "server did not exit after stop";
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        return "server " + describe_status(status);
    return "";
}

void ServerProcess::kill_now() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The number is free for another process once reaped. Forgetting it keeps the destructor from
    // sending a signal to a stranger.
    pid_ = -1;
    delete control_;
    control_ = nullptr;
}

// ---- load ------------------------------------------------------------------

Frames load_request(int client, int seq) {
    // A small mixing function, so that sizes and contents differ per pair.
    uint64_t x = (uint64_t(uint32_t(client)) << 32 | uint32_t(seq)) * 0x9e3779b97f4a7c15ull;
    // Each call moves `x` on, so the same client and number give the same frames in any process.
    // The pair 0, 0 starts from 0 and stays there, which gives an empty body.
    auto next = [&x] {
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ull;
        x ^= x >> 32;
        return x;
    };
    Frames frames;
    frames.push_back("client " + std::to_string(client) + " request " + std::to_string(seq));
    // Requests 250, 501 and so on carry 70000 to 70999 bytes, the others 0 to 299, so lengths fall
    // on both sides of the 255 that fits one length byte.
    size_t size = seq % 251 == 250 ? 70000 + next() % 1000 : next() % 300;
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(next());
    frames.push_back(std::move(body));
    // Requests 3, 10, 17 and so on end with an empty frame, which must come back as a frame of its
    // own.
    if (seq % 7 == 3) frames.push_back("");
    return frames;
}

}  // namespace stress
