// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// stress_support.hpp - what the hostile-peer, fault and load tests share:
// an echo server in a child process that reports its own descriptors and
// memory, raw connections (Unix or TCP) that send whatever bytes a test
// wants, a well-behaved request client, the wire format spelled out byte by
// byte (so that a raw peer does not lean on the library's own encoder), and
// bounded waits for child processes.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace stress {

using Frames = std::vector<std::string>;

// ---- the wire format, by hand --------------------------------------------

constexpr int request_type = 3;  // KRO_SOCKET_REQUEST
constexpr int reply_type = 4;    // KRO_SOCKET_REPLY

// The 8-byte greeting: 0x7f 'K' 'R' 'O', version, socket type, 0, 0.
std::string greeting(int type, int version = 4);
// What a reply socket whose KRO_OPTION_MAX_MESSAGE_SIZE is `max_message`
// sends first: its greeting, and its limit (control frame 5, 8 bytes
// little-endian; -1 says 2^62) unless that is the default.
std::string reply_greeting(int max_message = 1 << 30);
// A control frame of `kind` with a body of `body_size` bytes holding `value`.
std::string control(int kind, uint64_t value = 0, size_t body_size = 0);
// The header of a message's first frame, announcing `size` payload bytes,
// with the message's request id and, unless `time_left` is -1, a deadline
// field (how long the client waits, in ms): the short form when the size
// fits in one byte (unless `force_long`), the long one otherwise.
std::string first_header(uint64_t size, bool more, bool force_long = false, uint32_t id = 1,
                         int64_t time_left = -1);
// The header of a frame after a message's first (no id).
std::string header(uint64_t size, bool more, bool force_long = false);
// A whole message with request id `id` (and a deadline field, as above):
// each frame's header and payload.
std::string encode(const Frames& frames, uint32_t id = 1, int64_t time_left = -1);

// ---- this machine --------------------------------------------------------

// False under AddressSanitizer, whose quarantine keeps freed memory
// resident for a while: figures of resident memory then say nothing about
// leaks (its own leak check at exit does); and under ThreadSanitizer, whose
// shadow memory adds several bytes for every byte touched.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool memory_figures_meaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool memory_figures_meaningful = false;
#else
constexpr bool memory_figures_meaningful = true;
#endif
#else
constexpr bool memory_figures_meaningful = true;
#endif

// Open descriptors of this process.
int count_fds();
// Resident and virtual size of a process, and the peak of its resident
// size so far, in KiB (0 when unreadable).
struct Memory {
    long rss_kb = 0;
    long vm_kb = 0;
    long peak_rss_kb = 0;
};
Memory memory_of(pid_t pid);
// User plus system CPU time a process has used, in clock ticks.
long long cpu_ticks(pid_t pid);
// The soft descriptor limit of this process.
long fd_limit();

// ---- processes -----------------------------------------------------------

// Forks and execs `argv` (argv[0] is the program's path), keeping open
// across exec only the descriptors in `keep` (the others are close-on-exec
// as every descriptor here is made); the child is killed should this
// process die.  The child's pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<int>& keep = {});
// Waits up to `timeout_ms` for `pid` to end and reaps it; true with its
// status, false (after killing and reaping it) if it was still running.
bool wait_exit(pid_t pid, int timeout_ms, int& status);
// "exited 3", "killed by signal 9", ...
std::string describe_status(int status);

// Keeps process `pid` stopped (SIGSTOP) while it lives, and lets it go on
// (SIGCONT) when it goes.
class Stopped {
public:
    explicit Stopped(pid_t pid);
    ~Stopped();
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    // Whether the process was stopped.
    bool ok() const { return ok_; }

private:
    pid_t pid_;
    bool ok_;
};

// Runs `body` in a forked child and waits up to `timeout_ms` for it.  The
// body returns "" on success or a description of what went wrong, which
// comes back here (anything else - a crash, a time-out - is described too).
std::string run_in_child(const std::function<std::string()>& body, int timeout_ms = 30000);

// ---- a raw connection ----------------------------------------------------

class RawPeer {
public:
    // Connects a plain stream socket: to the Unix socket at `where` (a
    // path, or an "ipc://PATH" endpoint), or over TCP for a
    // "tcp://ADDRESS:PORT" endpoint (a numeric address, IPv6 in brackets).
    // fd() < 0 on failure.
    explicit RawPeer(const std::string& where);
    // Takes over a connected descriptor (from RawListener).
    explicit RawPeer(int fd) : fd_(fd) {}
    RawPeer(RawPeer&& other) noexcept;
    RawPeer& operator=(RawPeer&& other) noexcept;
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer();

    int fd() const { return fd_; }
    // Writes all of `bytes` (bounded by a 5 s send time-out); false when
    // the peer is gone or the time-out struck.
    bool send(const std::string& bytes);
    // Writes as much of `bytes` as the kernel takes without waiting; the
    // count written.
    size_t send_until_full(const std::string& bytes);
    // Reads until the peer closes the connection (end of file or reset)
    // or `timeout_ms` passes; true when it closed.  What was read is added
    // to `got`.
    bool closed_within(int timeout_ms, std::string* got = nullptr);
    // Reads exactly `n` bytes within `timeout_ms`; fewer when the peer
    // closed or time ran out.
    std::string read_exactly(size_t n, int timeout_ms);
    // Reads one whole message (after the greeting), its frames and its
    // request id, within `timeout_ms`; false when it did not come whole or
    // is not the format (a control frame in its way is skipped).  The time
    // left its deadline field carries goes to `time_left` (-1 without one).
    bool read_message(Frames& frames, uint32_t& id, int timeout_ms, int64_t* time_left = nullptr);
    void close();

private:
    int fd_ = -1;
};

// A plain Unix socket listening on `path`, or a TCP one for a
// "tcp://ADDRESS:PORT" endpoint (port 0: the system's choice, see port()),
// for a library socket to connect to: each connection it accepts is a raw
// peer that plays the server.
class RawListener {
public:
    explicit RawListener(const std::string& path);
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;
    ~RawListener();

    int fd() const { return fd_; }
    // The TCP port it listens on (0 for a Unix socket).
    int port() const;
    // The next connection, waiting up to `timeout_ms`; fd() < 0 if none came.
    RawPeer accept(int timeout_ms);

private:
    int fd_ = -1;
};

// ---- a well-behaved client ----------------------------------------------

class Client {
public:
    // A request socket in a context of its own, connected to `endpoint`,
    // with send and receive time-outs of `timeout_ms` as bounds on hangs.
    explicit Client(const std::string& endpoint, int timeout_ms = 5000);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // Sends `request` and receives the reply into `reply`: 0, or the error
    // code of the call that failed.
    int ask(const Frames& request, Frames& reply);
    void* socket() const { return req_; }

private:
    void* ctx_ = nullptr;
    void* req_ = nullptr;
};

// A string option of a socket (KRO_OPTION_LAST_ENDPOINT,
// KRO_OPTION_LAST_PEER_ERROR, ...), "(error)" when it cannot be read.
std::string text_option(void* socket, int option);
// Moves the socket's context on (kro_poll) until its
// KRO_OPTION_LAST_PEER_ERROR holds `needle`, at most `timeout_ms`; returns
// the text it found last.
std::string wait_peer_error(void* socket, const std::string& needle, int timeout_ms = 5000);

// Sends a message frame by frame; 0 or the error code.
int send_frames(void* socket, const Frames& frames);
// Receives a whole message; 0 or the error code.
int recv_frames(void* socket, Frames& frames);

// The server loop of stress_peer: answers requests on the bound reply
// socket `rep` as ServerProcess describes, writing a byte to `held_fd`
// for a held request; on the socket itself, or with `threads` threads on
// a channel each (a stop request then closes the socket, which ends the
// other threads' receives).  `ready` is called once every thread is set to
// serve (what it needs to wait is made), before any request is taken.
// Returns when stopped: 0, or non-zero after a failed call (described on
// standard error).
int serve(
    void* rep, int held_fd, int threads = 0, const std::function<void()>& ready = [] {});

// The request number `seq` of load client `client`: two or three frames,
// different for every pair, mostly small, now and then over 64 KiB.
Frames load_request(int client, int seq);

// ---- an echo server in a child process -----------------------------------

struct ServerConfig {
    // KRO_OPTION_MAX_MESSAGE_SIZE for the reply socket; INT_MIN leaves the
    // default.
    int max_message = INT_MIN;
    // The child's soft descriptor limit; 0 leaves it.
    long fd_limit = 0;
    // Threads serving, each on a channel of the reply socket; 0 serves on
    // the socket itself, on the main thread.
    int threads = 0;
};

// What the server says about itself.
struct ServerStats {
    int fds = -1;              // its open descriptors
    long rss_kb = 0;           // its resident size
    long vm_kb = 0;            // its virtual size
    unsigned long served = 0;  // ordinary requests answered
};

// A reply socket bound to an endpoint in a process of its own: the program
// stress_peer (its path given to the constructor), started afresh with exec
// so that it shares no descriptor or library state with the test.  It
// answers each request with the same frames, except for control requests
// whose first frame starts with "\1": "\1limit" (its second frame the soft
// descriptor limit to set; answered "ok"), "\1stats" (answered with
// ServerStats), "\1stop" (answered; then the server closes its socket,
// terminates its context and exits 0, where a sanitizer also checks it for
// leaks) and "\1hold" (the server reports it on a pipe, then stops dead,
// waiting to be killed).
class ServerProcess {
public:
    explicit ServerProcess(std::string program) : program_(std::move(program)) {}
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess();

    // Forks the server and waits until it is bound; "" or what failed.
    std::string start(const std::string& endpoint, const ServerConfig& config = {});
    pid_t pid() const { return pid_; }
    // The endpoint as bound (KRO_OPTION_LAST_ENDPOINT): with the port the
    // system chose for "tcp://127.0.0.1:0", say.
    const std::string& endpoint() const { return endpoint_; }

    // Asks for the server's figures over a control connection of its own
    // (made on first use and kept, so that it counts among the server's
    // descriptors the same way every time).
    ServerStats stats();
    // Lowers the server's soft descriptor limit now ("\1limit"); true when
    // it did.  Unlike ServerConfig::fd_limit, which applies before the
    // server has run at all, this lets the server first do its work once
    // with descriptors to spare: a sanitizer checking a type for the first
    // time needs a descriptor of its own and takes a refusal for a bad
    // object.
    bool lower_fd_limit(long limit);
    // Asks for figures until the server has at most `fds` descriptors, or
    // `timeout_ms` passes; returns the last figures.
    ServerStats wait_fds_at_most(int fds, int timeout_ms);
    // Waits up to `timeout_ms` for the server to report a held request.
    bool wait_held(int timeout_ms);

    // Stops the server cleanly; "" when it exited 0, else what happened.
    std::string stop();
    // Kills it with SIGKILL and reaps it.
    void kill_now();

private:
    std::string program_;
    pid_t pid_ = -1;
    int held_fd_ = -1;  // read end of the "request held" pipe
    std::string endpoint_;
    Client* control_ = nullptr;
};

}  // namespace stress
