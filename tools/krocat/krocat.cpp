// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// krocat - libkro from a shell: a request client or a reply server on the
// command line, for scripts and for debugging a service.  For example
//
//   krocat --rep --bind ipc:///tmp/svc --echo
//       answers every request with itself, printing each request it takes;
//   krocat --req --connect ipc:///tmp/svc --data A --data B
//       sends one request of two frames and prints each frame of the reply
//       on its own line.
//
// krocat --help describes every option.  Exit status: 0 when done (or
// stopped by SIGINT or SIGTERM, gracefully: see stop.hpp), 1 when a bind, a
// connect, a send or a receive fails or times out, 2 for bad arguments;
// every error is one line on standard error.  It uses the C interface of
// kro.h alone.  options.cpp reads the command line; this file runs what it
// asks for, on threads of threads.cpp for --threads.
#include <kro.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "failure.hpp"
#include "options.hpp"
#include "stop.hpp"
#include "threads.hpp"

namespace krocat {
namespace {

std::string read_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        runtime_failure("cannot read --file '" + path + "': " + kro_strerror(errno));
    std::string bytes;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error != 0) runtime_failure("cannot read --file '" + path + "': " + kro_strerror(error));
    return bytes;
}

// The library's text for its last error, and a hint where that text alone
// does not say what is wrong with an endpoint.
std::string endpoint_error() {
    int code = kro_errno();
    std::string text = kro_strerror(code);
    if (code == EINVAL)
        text +=
            " (an endpoint is ipc://PATH, tcp://HOST:PORT or tls+tcp://HOST:PORT; a tls+tcp:// "
            "bind needs --tls-cert and --tls-key, a matching pair)";
    if (code == EPROTONOSUPPORT)
        text +=
            " (the transports are ipc://, tcp:// and tls+tcp://, the last unless this "
            "libkro was built without OpenSSL)";
    if (code == ENAMETOOLONG) text += " (an ipc:// path has at most 107 bytes)";
    return text;
}

std::string last_error() { return kro_strerror(kro_errno()); }

// The socket whose last peer error a failure reports (its channels have
// none of their own); set before any thread starts.
void* reported_socket = nullptr;

// Why the socket's last connection failed, as "; last peer error: ...", or
// "" when none did.
std::string peer_error() {
    std::string text(4096, '\0');
    size_t length = text.size();
    if (reported_socket == nullptr ||
        kro_getsockopt(reported_socket, KRO_OPTION_LAST_PEER_ERROR, text.data(), &length) != 0 ||
        length <= 1)
        return "";
    text.resize(length - 1);
    return "; last peer error: " + text;
}

// The context and the socket, closed and terminated on every way out.
class Session {
public:
    explicit Session(int type) {
        context_ = kro_ctx_new();
        if (context_ == nullptr) runtime_failure("cannot create a context: " + last_error());
        socket_ = kro_socket(context_, type);
        if (socket_ == nullptr) runtime_failure("cannot create a socket: " + last_error());
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (socket_ != nullptr) kro_close(socket_);
        if (context_ != nullptr) kro_ctx_term(context_);
    }
    void* socket() const { return socket_; }
    // Closes the socket now: its channels' calls, blocked ones in other
    // threads included, fail from then on.
    void close_socket() {
        if (socket_ != nullptr) kro_close(socket_);
        socket_ = nullptr;
    }

    void set(int option, int value, const char* name) {
        if (kro_setsockopt(socket_, option, &value, sizeof value) != 0)
            runtime_failure(std::string("cannot set ") + name + ": " + last_error());
    }
    void set_text(int option, const std::string& value) {
        if (kro_setsockopt(socket_, option, value.data(), value.size()) != 0)
            runtime_failure("cannot set the TLS option '" + value + "': " + last_error());
    }

private:
    void* context_ = nullptr;
    void* socket_ = nullptr;
};

// Channels of one socket, each an exchange of its own, closed on every way
// out (before their socket's Session ends).
class Channels {
public:
    Channels(void* socket, int count) {
        handles_.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            void* channel = kro_channel(socket);
            if (channel == nullptr) runtime_failure("cannot open a channel: " + last_error());
            handles_.push_back(channel);
        }
    }
    Channels(const Channels&) = delete;
    Channels& operator=(const Channels&) = delete;
    ~Channels() {
        for (void* channel : handles_) kro_close(channel);
    }
    const std::vector<void*>& handles() const { return handles_; }

private:
    std::vector<void*> handles_;
};

// A received frame in the library's storage, released on every way out.
class Message {
public:
    Message() { kro_msg_init(&msg_); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() { kro_msg_close(&msg_); }
    kro_msg_t* get() { return &msg_; }

private:
    kro_msg_t msg_;
};

using Frames = std::vector<std::string>;

// How a send or a receive that failed is reported: `doing` says what was
// being done, `late` what did not happen in time.
struct Step {
    const char* doing;
    const char* late;
};
constexpr Step kSendRequest{"sending the request", "no server took the request"};
constexpr Step kReceiveReply{"waiting for the reply", "no reply came"};
constexpr Step kReceiveRequest{"waiting for a request", "no request came"};
constexpr Step kSendReply{"sending the reply", "the reply could not be sent"};

[[noreturn]] void step_failed(const Step& step, int timeout) {
    int code = kro_errno();
    if (code == EAGAIN)
        runtime_failure(std::string(step.late) + " within " + std::to_string(timeout) +
                        " ms (--timeout)" + peer_error());
    runtime_failure(std::string("failed ") + step.doing + ": " + kro_strerror(code) + peer_error());
}

// The frames of a message, from the first, received into `msg` already
// when `have_first`.
Frames receive_rest(void* socket, Message& msg, bool have_first, const Step& step, int timeout) {
    Frames frames;
    for (;;) {
        if (!have_first && kro_msg_recv(msg.get(), socket, 0) < 0) step_failed(step, timeout);
        have_first = false;
        size_t size = kro_msg_size(msg.get());
        if (size == 0) {
            frames.emplace_back();
        } else {
            frames.emplace_back(static_cast<const char*>(kro_msg_data(msg.get())), size);
        }
        int more = 0;
        size_t length = sizeof more;
        if (kro_getsockopt(socket, KRO_OPTION_RECEIVE_MORE, &more, &length) != 0)
            runtime_failure(std::string("failed ") + step.doing + ": " + last_error());
        if (more == 0) return frames;
    }
}

Frames receive_message(void* socket, const Step& step, int timeout) {
    Message msg;
    return receive_rest(socket, msg, false, step, timeout);
}

// The end of a wait of --timeout ms (none for -1).
class Deadline {
public:
    explicit Deadline(int timeout)
        : timeout_(timeout),
          at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout)) {}
    int timeout() const { return timeout_; }
    // The milliseconds left, for kro_poll: -1 without a time-out.
    long left() const {
        if (timeout_ < 0) return -1;
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
        return std::max<long>(0, static_cast<long>(left.count()));
    }

private:
    int timeout_;
    std::chrono::steady_clock::time_point at_;
};

// Waits until `handle` (a socket or a channel) has `events` (or an error,
// which the call that follows reports) and returns true, or until a stop is
// asked for and returns false; a stop asked for wins over what is ready.  A
// wait past the deadline fails as the step's own call would (EAGAIN).
bool wait_for(void* handle, short events, const Step& step, const Deadline& deadline) {
    for (;;) {
        kro_pollitem_t items[2] = {{handle, -1, events, 0}, {nullptr, stop_fd(), KRO_POLLIN, 0}};
        int n = kro_poll(items, 2, deadline.left());
        if (n < 0 && kro_errno() == EINTR) continue;
        if (n < 0) step_failed(step, deadline.timeout());
        if (stopping()) return false;
        if (items[0].revents != 0) return true;
        if (n == 0) {
            errno = EAGAIN;
            step_failed(step, deadline.timeout());
        }
    }
}

// Takes the next request on a server's socket or channel (whose receive
// time-out is 0: the wait is here, where a stop can end it) within
// --timeout: true with the request in `request`, false once a stop is asked
// for.  A request already there is taken without a wait.  Another channel
// may take the request this one was told of; it then waits again.
bool take_request(void* handle, int timeout, Frames& request) {
    Deadline deadline(timeout);
    for (;;) {
        if (stopping()) return false;
        Message msg;
        if (kro_msg_recv(msg.get(), handle, 0) >= 0) {
            request = receive_rest(handle, msg, true, kReceiveRequest, timeout);
            return true;
        }
        if (kro_errno() != EAGAIN) step_failed(kReceiveRequest, timeout);
        if (!wait_for(handle, KRO_POLLIN, kReceiveRequest, deadline)) return false;
    }
}

void send_message(void* socket, const Frames& frames, const Step& step, int timeout) {
    for (size_t i = 0; i < frames.size(); ++i) {
        int flags = i + 1 < frames.size() ? KRO_SEND_MORE : 0;
        if (kro_send(socket, frames[i].data(), frames[i].size(), flags) < 0)
            step_failed(step, timeout);
    }
}

// Prints a message's frames, all together: a server's threads print whole
// requests, one after another.
void print_message(const Frames& frames, Format format) {
    static constexpr char kDigits[] = "0123456789abcdef";
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> lock(one_at_a_time);
    for (const std::string& frame : frames) {
        if (format == Format::hex) {
            std::string line;
            line.reserve(2 * frame.size() + 1);
            for (unsigned char byte : frame) {
                line += kDigits[byte >> 4];
                line += kDigits[byte & 15];
            }
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stdout);
        } else {
            std::fwrite(frame.data(), 1, frame.size(), stdout);
            if (format == Format::text) std::fputc('\n', stdout);
        }
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        runtime_failure(std::string("cannot write to standard output: ") + kro_strerror(errno));
}

// The requests a server may still take: --count of them in all (or no
// end), shared by its threads, each taking one before it receives.
class Quota {
public:
    explicit Quota(long long count) : unlimited_(count < 0), left_(count) {}
    bool take() { return unlimited_ || left_.fetch_sub(1) > 0; }

private:
    const bool unlimited_;
    std::atomic<long long> left_;
};

// Takes requests on `handle` (a socket or a channel) while the quota lasts
// and no stop is asked for: prints each (not with --quiet) and answers it
// with itself (--echo) or with `answer`.  A request taken is answered,
// whatever comes meanwhile.
void serve(void* handle, const Options& options, const Frames& answer, Quota& quota) {
    while (quota.take()) {
        Frames received;
        if (!take_request(handle, options.timeout, received)) return;
        if (!options.quiet) print_message(received, options.format);
        send_message(handle, options.echo ? received : answer, kSendReply, options.timeout);
    }
}

// Sends --count requests over `handles` (the socket, or channels of it),
// request i on handles[i % n], so that at most n are in flight at once,
// and prints their replies in the order of the requests: a reply that
// comes early waits in its channel until those before it are printed.
// Once a stop is asked for, it sends no more, and takes the replies of the
// requests in flight (each within --timeout).
void ask(const std::vector<void*>& handles, const Options& options, const Frames& request) {
    const auto in_flight = static_cast<long long>(handles.size());
    if (in_flight == 0) return;  // run gives at least one
    auto on = [&](long long i) { return handles[static_cast<size_t>(i % in_flight)]; };
    long long sent = 0;
    bool stopped = false;
    for (long long done = 0; done < options.count; ++done) {
        for (; !stopped && sent < options.count && sent - done < in_flight; ++sent) {
            // The wait a send would make for a server, where a stop can end it.
            stopped = !wait_for(on(sent), KRO_POLLOUT, kSendRequest, Deadline(options.timeout));
            if (stopped) break;
            send_message(on(sent), request, kSendRequest, options.timeout);
        }
        if (done == sent) return;  // stopped, and nothing is in flight
        Frames reply = receive_message(on(done), kReceiveReply, options.timeout);
        if (!options.quiet) print_message(reply, options.format);
    }
}

int run(const Options& options) {
    Frames frames;  // to send: the request, or the reply unless --echo
    for (const FrameSource& source : options.frames)
        frames.push_back(source.from_file ? read_file(source.value) : source.value);

    bool request = options.role == Role::request;
    Session session(request ? KRO_SOCKET_REQUEST : KRO_SOCKET_REPLY);
    void* socket = session.socket();
    if (options.timeout >= 0) {
        session.set(KRO_OPTION_RECEIVE_TIMEOUT, options.timeout, "the receive time-out");
        session.set(KRO_OPTION_SEND_TIMEOUT, options.timeout, "the send time-out");
    }
    // A client has nothing left to deliver once it has its reply, or once it
    // has given up on it; a server keeps the default linger, so that its last
    // reply still goes out as it closes.
    if (request) session.set(KRO_OPTION_LINGER, 0, "the linger");
    if (options.resend > 0)
        session.set(KRO_OPTION_REQUEST_RESEND_INTERVAL, options.resend, "the resend interval");
    for (const TlsSetting& setting : options.tls) session.set_text(setting.option, setting.value);
    if (options.tls_verify >= 0)
        session.set(KRO_OPTION_TLS_VERIFY_PEER, options.tls_verify, "--tls-verify");
    // A server waits for requests in take_request, so that a stop can end
    // the wait; its receives only take what is there.
    if (!request) session.set(KRO_OPTION_RECEIVE_TIMEOUT, 0, "the receive time-out");
    reported_socket = socket;
    catch_stop_signals();
    for (const Endpoint& endpoint : options.endpoints) {
        if (endpoint.bind && kro_bind(socket, endpoint.address.c_str()) != 0)
            runtime_failure("cannot bind '" + endpoint.address + "': " + endpoint_error());
        if (!endpoint.bind && kro_connect(socket, endpoint.address.c_str()) != 0)
            runtime_failure("cannot connect to '" + endpoint.address + "': " + endpoint_error());
    }

    // Channels start with the socket's time-outs, set above.
    if (request) {
        if (options.concurrency == 0) {
            ask({socket}, options, frames);
        } else {
            long long needed = std::min<long long>(options.concurrency, options.count);
            Channels channels(socket, static_cast<int>(needed));
            ask(channels.handles(), options, frames);
        }
        return 0;
    }
    Quota quota(options.count);
    if (options.threads == 0) {
        serve(socket, options, frames, quota);
        return 0;
    }
    Channels channels(socket, options.threads);
    // A failure in one thread closes the socket, which ends the others'
    // waits on its channels.
    run_on_threads(
        channels.handles().size(),
        [&](size_t i) { serve(channels.handles()[i], options, frames, quota); },
        [&] { session.close_socket(); });
    return 0;
}

}  // namespace
}  // namespace krocat

int main(int argc, char** argv) {
    using namespace krocat;
    try {
        Options options;
        switch (parse(argc, argv, options)) {
        case Action::help:
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 ? 0 : kRuntimeFailure;
        case Action::version: {
            int major = 0, minor = 0, patch = 0;
            kro_version(&major, &minor, &patch);
            std::printf("krocat (libkro) %d.%d.%d\n", major, minor, patch);
            return std::fflush(stdout) == 0 ? 0 : kRuntimeFailure;
        }
        case Action::run:
            break;
        }
        return run(options);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "krocat: %s\n", failure.message.c_str());
        return failure.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "krocat: %s\n", e.what());
        return kRuntimeFailure;
    }
}
