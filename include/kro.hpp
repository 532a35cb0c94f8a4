// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// kro.hpp - the C++ interface of libkro, header-only, over the C interface
// of kro.h (whose contracts hold here too: read them there).
//
//   kro::context   a context (kro_ctx_new / kro_ctx_term)
//   kro::socket    a request or reply socket (kro_socket / kro_close)
//   kro::channel   one exchange of a socket, beside its others (kro_channel)
//   kro::frame     a received frame held in the library's storage (kro_msg_t)
//   kro::poll      waiting on several sockets, channels and descriptors
//                  (kro_poll)
//
// The four types own what they hold and are move-only.  A moved-from object
// is empty: it holds nothing, its destructor does nothing, and calls on an
// empty socket fail as calls on a closed one do (ENOTSOCK).  Move assignment
// first releases what the target held.
//
// Lifetimes.  A socket shares its context's C context with the kro::context
// it was made from, and the C context is terminated (kro_ctx_term) when the
// last of them goes: after the kro::context is destroyed its sockets keep
// working, and the last socket's destruction terminates the context.  So a
// context and its sockets may be destroyed in any order, and no destructor
// waits for a socket that is still open.  The last release may wait up to
// the linger time (KRO_OPTION_LINGER) for frames still queued.  To wake calls
// blocked on the context's sockets in other threads, call
// context::terminate(), which returns once every socket of the context is
// closed: never call it from a thread that still holds one of them open.
//
// Errors.  A failed call throws std::system_error whose code() is the value
// of kro_errno() in kro::category() (name "kro", message() from
// kro_strerror); what() names the call and gives that text.  POSIX codes
// compare equal to std::errc values (e.code() == std::errc::invalid_argument)
// and the library's own to kro::errc (e.code() == kro::errc::term).
// Constructors that fail throw.  Calls that cannot fail are noexcept,
// destructors included; no exception ever crosses into the C library, which
// calls no code of this header.
//
// Time-outs.  A time-out is a plain result, never an exception: the receives
// return an empty std::optional and the sends false when the socket's
// receive or send time-out passes (EAGAIN, the only meaning EAGAIN has
// there); kro::poll returns 0.  Time-outs are in std::chrono::milliseconds,
// with kro::forever (-1) waiting for ever.
//
// Turns.  A request socket sends a whole request, then receives its reply;
// a reply socket receives a whole request, then sends its reply.  Out of
// turn is KRO_EFSM (kro::errc::fsm): a receive on a request socket with no
// request waiting for its reply, a send on a reply socket that owes no
// reply, a new message begun in the middle of one.  Two calls that used to
// be out of turn are not: a request socket that sends before its reply
// came abandons that request and starts the new one (a reply to the
// abandoned one is dropped when it comes, never taken for the new one's),
// so after a receive timed out the socket simply sends again; a reply
// socket that receives before it answered gives up the request it owed
// (its client times out or sends again), and then only a receive is in
// turn.  With socket::set_request_resend_interval a request with no reply
// after that long is sent again, to a connection it has not been sent on
// while there is one: a resent request may be handled more than once.
// The same rules hold for each channel.
//
// Channels.  A kro::channel, opened from a socket, is one exchange of it
// with its own turn, so that one socket has many requests in flight at
// once: a request channel's reply reaches that channel whichever peer
// answers; a reply channel takes the next request that no other channel
// has taken, and its reply goes back to the client that asked.  The
// socket's own sends and receives stay one exchange more, as they were.  A
// channel has the socket's sends, receives and frame calls, and the
// options that are its own: its time-outs (a channel starts with its
// socket's, as they are when it is opened), receive_more(), events() and
// fd(); what belongs to the socket (endpoints, its other options) is not
// offered.  Like a socket, a channel shares the C context, so a context,
// its sockets and their channels may be destroyed in any order.  When its
// socket closes first, the channel's calls throw ENOTSOCK, blocked ones in
// other threads included (kro::poll reports event::err for it), and its
// destructor only frees it.
//
// Threads: as in kro.h.  A kro::context may be used from several threads;
// each kro::socket, kro::channel and kro::frame from one thread at a time.
// Different channels of one socket may be used by different threads at the
// same time: a pool of threads serving one reply socket gives each thread
// a channel of its own.
#ifndef KRO_HPP_INCLUDED
#define KRO_HPP_INCLUDED

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "kro.h"

namespace kro {

// ---- Errors ----------------------------------------------------------------

// The library's own error codes, beside the POSIX ones.
enum class errc {
    term = KRO_ETERM,  // the socket's context has been terminated
    fsm = KRO_EFSM,    // out of turn in the request/reply exchange
};

namespace detail {

class error_category final : public std::error_category {
public:
    const char *name() const noexcept override { return "kro"; }
    // kro_strerror's text lives until this thread's next call: copy it now.
    std::string message(int code) const override { return kro_strerror(code); }
    // POSIX codes are std::errc conditions; the library's own stay ours.
    std::error_condition default_error_condition(
        int code) const noexcept override {
        if (code > 0 && code < KRO_ERROR_BASE)
            return {code, std::generic_category()};
        return {code, *this};
    }
};

}  // namespace detail

// The category of every error this header throws.
inline const std::error_category &category() noexcept {
    static const detail::error_category instance;
    return instance;
}

inline std::error_code make_error_code(errc code) noexcept {
    return {static_cast<int>(code), category()};
}

}  // namespace kro

template <>
struct std::is_error_code_enum<kro::errc> : std::true_type {};

namespace kro {

namespace detail {

// Throws `code` with `what` ("kro_bind ipc://...") before the library's text.
[[noreturn]] inline void throw_error(int code, const std::string &what) {
    throw std::system_error(code, category(), what);
}

// The last failure of the calling thread; read it before anything else can
// change errno.
[[noreturn]] inline void throw_last_error(const std::string &what) {
    throw_error(kro_errno(), what);
}

// The result of a call that may time out: true when it succeeded (rc >= 0),
// false when it timed out (EAGAIN); any other failure throws.
inline bool done_or_timed_out(int rc, const char *what) {
    if (rc >= 0) return true;
    int code = kro_errno();
    if (code == EAGAIN) return false;
    throw_error(code, what);
}

// A duration as the milliseconds the C interface takes, in an int or a
// long; EINVAL when it does not fit, rather than a value cut short.
template <typename Int>
Int to_ms(std::chrono::milliseconds ms, const std::string &what) {
    if (!std::in_range<Int>(ms.count())) throw_error(EINVAL, what);
    return static_cast<Int>(ms.count());
}

// The C context behind a kro::context and the sockets made from it.  It is
// terminated once: by terminate(), or when the last owner lets it go.  The
// mutex orders socket creation before termination, so that no socket is
// made in a context whose handle is already gone.
class context_core {
public:
    context_core() : handle_(kro_ctx_new()) {
        if (handle_ == nullptr) throw_last_error("kro_ctx_new");
    }
    context_core(const context_core &) = delete;
    context_core &operator=(const context_core &) = delete;
    ~context_core() {
        if (!terminated_) kro_ctx_term(handle_);
    }

    void *handle() const noexcept { return handle_; }

    void *new_socket(int type) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (terminated_) throw_error(KRO_ETERM, "kro_socket");
        void *socket = kro_socket(handle_, type);
        if (socket == nullptr) throw_last_error("kro_socket");
        return socket;
    }

    void set(int option, int value, const char *what) {
        if (kro_ctx_set(handle_, option, value) != 0) throw_last_error(what);
    }

    // kro_ctx_term fails only for a handle that is not a live context,
    // which this one is until here.
    void terminate() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (terminated_) return;
            terminated_ = true;
        }
        kro_ctx_term(handle_);
    }

private:
    void *const handle_;
    std::mutex mutex_;
    bool terminated_ = false;
};

}  // namespace detail

// ---- Values ----------------------------------------------------------------

// The time-out that waits for ever.
inline constexpr std::chrono::milliseconds forever{-1};

enum class socket_type : int {
    request = KRO_SOCKET_REQUEST,
    reply = KRO_SOCKET_REPLY,
};

enum class send_flags : int {
    none = 0,
    more = KRO_SEND_MORE,  // more frames of this message follow
};

// Events of a socket or a descriptor, as kro_poll and KRO_OPTION_EVENTS
// report them; combine them with | and test them with has().
enum class event : short {
    none = 0,
    in = KRO_POLLIN,
    out = KRO_POLLOUT,
    err = KRO_POLLERR,
};

constexpr event operator|(event a, event b) noexcept {
    return static_cast<event>(static_cast<short>(a) | static_cast<short>(b));
}
constexpr event operator&(event a, event b) noexcept {
    return static_cast<event>(static_cast<short>(a) & static_cast<short>(b));
}
constexpr event &operator|=(event &a, event b) noexcept { return a = a | b; }
// True when `set` holds any of the events of `wanted`.
constexpr bool has(event set, event wanted) noexcept {
    return (set & wanted) != event::none;
}

// ---- Contexts --------------------------------------------------------------

class socket;

class context {
public:
    // Creates a context; throws (ENOMEM, EMFILE) when it cannot.
    context() : core_(std::make_shared<detail::context_core>()) {}
    context(const context &) = delete;
    context &operator=(const context &) = delete;
    context(context &&) noexcept = default;
    context &operator=(context &&) noexcept = default;
    // Lets go of the C context: it is terminated now if no socket made from
    // it is still open, else when the last of them closes.
    ~context() = default;

    // Terminates the context now: every call on its sockets and their
    // channels, blocked calls in other threads included, fails with ETERM
    // (kro::errc::term), except closing; new sockets and channels of it
    // fail with ETERM.  Returns once every socket of the context is closed
    // (its channels need not be) and lingering frames are out, so it must
    // be called from a thread that holds none of its sockets open.  Does
    // nothing on an empty context, or when termination has begun already.
    void terminate() noexcept {
        if (core_) core_->terminate();
    }

    // The number of threads of the library's own that keep the context's
    // connections moving (heartbeats, greetings, reconnects, queued
    // output) while none of the application's threads is inside a call:
    // 0 (the default) or 1 (KRO_CONTEXT_IO_THREADS, kro_ctx_set).  Set it
    // before the first socket; throws EINVAL (std::errc::invalid_argument)
    // for another count or once a socket was made, EFAULT once terminated.
    void set_io_threads(int count) {
        if (!core_) detail::throw_error(EFAULT, "kro_ctx_set");
        core_->set(KRO_CONTEXT_IO_THREADS, count, "kro_ctx_set");
    }

    // The kro_ctx_new handle, for calls of kro.h; nullptr when empty.  It is
    // invalid once the context is terminated.
    void *handle() const noexcept { return core_ ? core_->handle() : nullptr; }
    explicit operator bool() const noexcept { return core_ != nullptr; }

private:
    friend class socket;
    std::shared_ptr<detail::context_core> core_;
};

// ---- Frames ----------------------------------------------------------------

// A received frame.  Its bytes stay where they are while the frame lives,
// moves included, until it is received into again.  An empty frame (made
// by default, or moved from) has size 0 and data() nullptr.
class frame {
public:
    frame() noexcept = default;
    frame(const frame &) = delete;
    frame &operator=(const frame &) = delete;
    frame(frame &&other) noexcept
        : msg_(std::move(other.msg_)),
          more_(std::exchange(other.more_, false)) {}
    frame &operator=(frame &&other) noexcept {
        if (this != &other) {
            msg_ = std::move(other.msg_);
            more_ = std::exchange(other.more_, false);
        }
        return *this;
    }
    ~frame() = default;

    const std::byte *data() const noexcept {
        return msg_ ? static_cast<const std::byte *>(kro_msg_data(msg_.get()))
                    : nullptr;
    }
    std::size_t size() const noexcept {
        return msg_ ? kro_msg_size(msg_.get()) : 0;
    }
    bool empty() const noexcept { return size() == 0; }
    std::span<const std::byte> bytes() const noexcept {
        return {data(), size()};
    }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char *>(data()), size()};
    }
    // More frames of the same message followed this one when it arrived.
    bool more() const noexcept { return more_; }

    // A frame of `size` bytes in the library's storage, for the caller to
    // fill through buffer() and send without a copy (socket::send(frame&&)).
    // Throws std::system_error (ENOMEM) when the storage cannot be had.
    static frame of_size(std::size_t size) {
        auto msg = std::make_unique<kro_msg_t>();
        if (kro_msg_init_size(msg.get(), size) != 0)
            detail::throw_last_error("kro_msg_init_size");
        frame f;
        f.msg_.reset(msg.release());
        return f;
    }
    // The frame's bytes, to fill before it is sent.
    std::span<std::byte> buffer() noexcept {
        return {
            msg_ ? static_cast<std::byte *>(kro_msg_data(msg_.get())) : nullptr,
            size()};
    }

private:
    friend class socket;

    // kro.h does not say that a kro_msg_t may be moved byte by byte, so a
    // frame keeps its kro_msg_t in a block of its own, which also keeps
    // data() where it is across moves.
    struct closer {
        void operator()(kro_msg_t *msg) const noexcept {
            kro_msg_close(msg);
            delete msg;
        }
    };

    kro_msg_t *storage() {
        if (!msg_) {
            auto msg = std::make_unique<kro_msg_t>();
            kro_msg_init(msg.get());  // never fails for storage of our own
            msg_.reset(msg.release());
        }
        return msg_.get();
    }

    std::unique_ptr<kro_msg_t, closer> msg_;
    bool more_ = false;
};

namespace detail {

// The bytes of one frame to send, from whatever the caller holds it in.
inline std::span<const std::byte> frame_bytes(
    std::span<const std::byte> bytes) noexcept {
    return bytes;
}
inline std::span<const std::byte> frame_bytes(std::string_view text) noexcept {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}
inline std::span<const std::byte> frame_bytes(const frame &f) noexcept {
    return f.bytes();
}

}  // namespace detail

// What a frame to send may be held in: anything that converts to
// std::string_view (std::string, const char *) or to
// std::span<const std::byte> (std::vector<std::byte>, std::array), or a
// received kro::frame.
template <typename T>
concept frame_source = requires(const T &value) {
    detail::frame_bytes(value);
};

// ---- Sockets ---------------------------------------------------------------

class channel;

class socket {
public:
    // An empty socket, to be moved into.
    socket() noexcept = default;
    // Creates a socket of `type` in the context.  Throws EINVAL for an
    // unknown type, EFAULT for an empty context, ETERM once it is
    // terminated.
    socket(context &ctx, socket_type type) : core_(ctx.core_) {
        if (!core_) detail::throw_error(EFAULT, "kro_socket");
        handle_ = core_->new_socket(static_cast<int>(type));
    }
    socket(const socket &) = delete;
    socket &operator=(const socket &) = delete;
    socket(socket &&other) noexcept
        : core_(std::move(other.core_)),
          handle_(std::exchange(other.handle_, nullptr)) {}
    socket &operator=(socket &&other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~socket() { close(); }

    // Closes the socket now (as kro_close: queued frames linger, a bound
    // endpoint's file is removed) and lets go of its context; the socket is
    // empty afterwards.  kro_close fails only for a handle that is not a
    // live socket, which this one is until here.
    void close() noexcept {
        if (handle_ != nullptr) kro_close(std::exchange(handle_, nullptr));
        core_.reset();
    }

    // The kro_socket handle, for calls of kro.h; nullptr when empty.
    void *handle() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

    // ---- endpoints

    // Binds to, or connects to, an endpoint of any transport: "ipc://PATH",
    // "ipc://@NAME", "tcp://HOST:PORT" or "tls+tcp://HOST:PORT" (the scheme
    // in any case).  Throws what kro_bind(3) and kro_connect(3) fail with:
    // EINVAL for a malformed endpoint (one with a NUL byte inside too),
    // EPROTONOSUPPORT, ENAMETOOLONG, EADDRINUSE, EADDRNOTAVAIL, ...
    void bind(std::string_view endpoint) {
        attach(&kro_bind, "kro_bind ", endpoint);
    }
    void connect(std::string_view endpoint) {
        attach(&kro_connect, "kro_connect ", endpoint);
    }
    // Stops listening on an endpoint bound before, named as given to bind
    // or as last_endpoint() tells it; its connections stay.  ENOENT for one
    // the socket is not bound to: see kro_unbind.
    void unbind(std::string_view endpoint) {
        attach(&kro_unbind, "kro_unbind ", endpoint);
    }
    // Forgets an endpoint given to connect: its connection is let go as a
    // drained one, and it is not connected again.  ENOENT for one the
    // socket has not connected to: see kro_disconnect.
    void disconnect(std::string_view endpoint) {
        attach(&kro_disconnect, "kro_disconnect ", endpoint);
    }

    // ---- sending: true when sent, false when the send time-out passed

    // One frame; with send_flags::more the frame is held until the
    // message's last frame is sent, and never waits.
    [[nodiscard]] bool send(std::span<const std::byte> bytes,
                            send_flags flags = send_flags::none) {
        return detail::done_or_timed_out(
            kro_send(handle_, bytes.data(), bytes.size(),
                     static_cast<int>(flags)),
            "kro_send");
    }
    [[nodiscard]] bool send(std::string_view text,
                            send_flags flags = send_flags::none) {
        return send(detail::frame_bytes(text), flags);
    }
    [[nodiscard]] bool send(const frame &f,
                            send_flags flags = send_flags::none) {
        return send(f.bytes(), flags);
    }
    // Hands the frame's own storage to the library, without a copy (a frame
    // made by frame::of_size, or one received: a server that forwards or
    // echoes copies nothing).  True when sent: the frame is then empty.
    // False on a time-out, and on an exception, with the frame as it was.
    [[nodiscard]] bool send(frame &&f, send_flags flags = send_flags::none) {
        if (!f.msg_) return send(std::span<const std::byte>{}, flags);
        bool sent = detail::done_or_timed_out(
            kro_msg_send(f.msg_.get(), handle_, static_cast<int>(flags)),
            "kro_msg_send");
        if (sent) f.more_ = false;
        return sent;
    }
    // A whole message of frames handed over without a copy, as send(frame&&)
    // does for each: a received message sent on unchanged, say.  On a
    // time-out (false) the frames not yet sent are left in `frames`.
    [[nodiscard]] bool send_message(std::vector<frame> &&frames) {
        if (frames.empty()) detail::throw_error(EINVAL, "kro_msg_send");
        for (std::size_t i = 0; i < frames.size(); ++i) {
            send_flags flags =
                i + 1 < frames.size() ? send_flags::more : send_flags::none;
            if (!send(std::move(frames[i]), flags)) return false;
        }
        return true;
    }

    // A whole message, one frame per element: std::vector<std::string>, a
    // received std::vector<kro::frame>, {"two", "frames"}, any forward range
    // of frame_source values.  EINVAL for a message without frames.  Only
    // the last frame waits; when it times out (false), the socket still
    // holds the frames before it, as kro_send does, and the message goes out
    // whole when its last frame is sent again with send(): sending the whole
    // message again would send those frames twice.
    template <std::ranges::forward_range Frames>
    requires frame_source<std::ranges::range_reference_t<Frames>>
    [[nodiscard]] bool send_message(Frames &&frames) {
        return send_frames(std::ranges::begin(frames),
                           std::ranges::end(frames));
    }
    [[nodiscard]] bool send_message(
        std::initializer_list<std::string_view> frames) {
        return send_frames(frames.begin(), frames.end());
    }

    // ---- receiving: an empty result when the receive time-out passed

    // The next frame, of any size.
    [[nodiscard]] std::optional<frame> recv() {
        frame f;
        if (!recv(f)) return std::nullopt;
        return f;
    }
    // The next frame into `into`, reusing its storage: true when received,
    // false on a time-out, which leaves `into` as it was.
    [[nodiscard]] bool recv(frame &into) { return receive_frame(into, true); }
    // The next frame into the caller's buffer: at most buffer.size() bytes
    // are stored, and the result is the frame's full size (a larger frame's
    // rest is lost; receive_more() tells whether more frames follow).
    [[nodiscard]] std::optional<std::size_t> recv(std::span<std::byte> buffer) {
        int rc = kro_recv(handle_, buffer.data(), buffer.size(), 0);
        if (!detail::done_or_timed_out(rc, "kro_recv")) return std::nullopt;
        return static_cast<std::size_t>(rc);
    }
    // The next whole message, its frames in order.  A message arrives whole,
    // so only its first frame waits; a failure after the first frame (ETERM
    // from a termination in another thread) throws, and the frames already
    // received are lost.
    [[nodiscard]] std::optional<std::vector<frame>> recv_message() {
        std::vector<frame> frames(1);
        if (!receive_frame(frames.back(), true)) return std::nullopt;
        while (frames.back().more())
            receive_frame(frames.emplace_back(), false);
        return frames;
    }

    // ---- options (kro.h's KRO_OPTION_*)

    void set_receive_timeout(std::chrono::milliseconds timeout) {
        set_ms(KRO_OPTION_RECEIVE_TIMEOUT, timeout, "receive_timeout");
    }
    std::chrono::milliseconds receive_timeout() const {
        return get_ms(KRO_OPTION_RECEIVE_TIMEOUT, "receive_timeout");
    }
    void set_send_timeout(std::chrono::milliseconds timeout) {
        set_ms(KRO_OPTION_SEND_TIMEOUT, timeout, "send_timeout");
    }
    std::chrono::milliseconds send_timeout() const {
        return get_ms(KRO_OPTION_SEND_TIMEOUT, "send_timeout");
    }
    // How long frames still queued at close are kept: kro::forever until
    // delivered, 0 dropped at once.
    void set_linger(std::chrono::milliseconds linger) {
        set_ms(KRO_OPTION_LINGER, linger, "linger");
    }
    std::chrono::milliseconds linger() const {
        return get_ms(KRO_OPTION_LINGER, "linger");
    }
    // High-water marks, in whole messages per connection; at least 1.
    void set_send_hwm(int messages) {
        set_int(KRO_OPTION_SEND_HWM, messages, "send_hwm");
    }
    int send_hwm() const { return get_int(KRO_OPTION_SEND_HWM, "send_hwm"); }
    void set_receive_hwm(int messages) {
        set_int(KRO_OPTION_RECEIVE_HWM, messages, "receive_hwm");
    }
    int receive_hwm() const {
        return get_int(KRO_OPTION_RECEIVE_HWM, "receive_hwm");
    }
    // Largest message accepted from a peer, in bytes; -1 for no limit.
    void set_max_message_size(int bytes) {
        set_int(KRO_OPTION_MAX_MESSAGE_SIZE, bytes, "max_message_size");
    }
    int max_message_size() const {
        return get_int(KRO_OPTION_MAX_MESSAGE_SIZE, "max_message_size");
    }
    void set_reconnect_interval(std::chrono::milliseconds interval) {
        set_ms(KRO_OPTION_RECONNECT_INTERVAL, interval, "reconnect_interval");
    }
    std::chrono::milliseconds reconnect_interval() const {
        return get_ms(KRO_OPTION_RECONNECT_INTERVAL, "reconnect_interval");
    }
    // The longest reconnect wait (see KRO_OPTION_RECONNECT_INTERVAL_MAX):
    // the waits double up to it; 0 keeps them at the interval.
    void set_reconnect_interval_max(std::chrono::milliseconds interval) {
        set_ms(KRO_OPTION_RECONNECT_INTERVAL_MAX, interval,
               "reconnect_interval_max");
    }
    std::chrono::milliseconds reconnect_interval_max() const {
        return get_ms(KRO_OPTION_RECONNECT_INTERVAL_MAX,
                      "reconnect_interval_max");
    }
    // How often the names of connected endpoints are looked up again (see
    // KRO_OPTION_RESOLVE_INTERVAL); 0: only when a connection is lost.
    void set_resolve_interval(std::chrono::milliseconds interval) {
        set_ms(KRO_OPTION_RESOLVE_INTERVAL, interval, "resolve_interval");
    }
    std::chrono::milliseconds resolve_interval() const {
        return get_ms(KRO_OPTION_RESOLVE_INTERVAL, "resolve_interval");
    }

    // Heartbeats (see KRO_OPTION_HEARTBEAT_INTERVAL): a ping after
    // `interval` with nothing received (0 turns them off), a drop after
    // `timeout` of silence (0: three intervals).
    void set_heartbeat_interval(std::chrono::milliseconds interval) {
        set_ms(KRO_OPTION_HEARTBEAT_INTERVAL, interval, "heartbeat_interval");
    }
    std::chrono::milliseconds heartbeat_interval() const {
        return get_ms(KRO_OPTION_HEARTBEAT_INTERVAL, "heartbeat_interval");
    }
    void set_heartbeat_timeout(std::chrono::milliseconds timeout) {
        set_ms(KRO_OPTION_HEARTBEAT_TIMEOUT, timeout, "heartbeat_timeout");
    }
    std::chrono::milliseconds heartbeat_timeout() const {
        return get_ms(KRO_OPTION_HEARTBEAT_TIMEOUT, "heartbeat_timeout");
    }
    // A connection that has not greeted within this is closed; 0 never.
    void set_handshake_timeout(std::chrono::milliseconds timeout) {
        set_ms(KRO_OPTION_HANDSHAKE_TIMEOUT, timeout, "handshake_timeout");
    }
    std::chrono::milliseconds handshake_timeout() const {
        return get_ms(KRO_OPTION_HANDSHAKE_TIMEOUT, "handshake_timeout");
    }

    // The permission bits of the socket file of later ipc binds (0600, say),
    // or -1 for what the umask gives.
    void set_ipc_file_mode(int mode) {
        set_int(KRO_OPTION_IPC_FILE_MODE, mode, "ipc_file_mode");
    }
    int ipc_file_mode() const {
        return get_int(KRO_OPTION_IPC_FILE_MODE, "ipc_file_mode");
    }
    // The peers an ipc endpoint accepts (see KRO_OPTION_ALLOW_UID): each
    // call adds an id to the list; the clear calls empty it.  Write only.
    void allow_uid(int uid) { set_int(KRO_OPTION_ALLOW_UID, uid, "allow_uid"); }
    void allow_gid(int gid) { set_int(KRO_OPTION_ALLOW_GID, gid, "allow_gid"); }
    void clear_allowed_uids() {
        set_int(KRO_OPTION_ALLOW_UID, -1, "allow_uid");
    }
    void clear_allowed_gids() {
        set_int(KRO_OPTION_ALLOW_GID, -1, "allow_gid");
    }
    // A request with no reply after `interval` is sent again, to a
    // connection it has not been sent on while there is one, and one whose
    // connection breaks is sent again at once (see
    // KRO_OPTION_REQUEST_RESEND_INTERVAL): it may be handled twice.
    // 0 (the default) never resends.  A reply socket keeps the value only.
    void set_request_resend_interval(std::chrono::milliseconds interval) {
        set_ms(KRO_OPTION_REQUEST_RESEND_INTERVAL, interval,
               "request_resend_interval");
    }
    std::chrono::milliseconds request_resend_interval() const {
        return get_ms(KRO_OPTION_REQUEST_RESEND_INTERVAL,
                      "request_resend_interval");
    }

    // TLS, for the later binds and connects of tls+tcp:// endpoints (see
    // KRO_OPTION_TLS_*): paths of PEM files, and the name a client checks
    // its server's certificate for; "" clears one.  Set again on a socket
    // with tls+tcp:// endpoints, they renew them: the files are read again
    // and used by the connections made from then on (see kro.h for a
    // certificate and a key renewed at new paths).
    void set_tls_certificate(std::string_view path) {
        set_text(KRO_OPTION_TLS_CERTIFICATE, path, "tls_certificate");
    }
    std::string tls_certificate() const {
        return get_text(KRO_OPTION_TLS_CERTIFICATE, "tls_certificate");
    }
    void set_tls_private_key(std::string_view path) {
        set_text(KRO_OPTION_TLS_PRIVATE_KEY, path, "tls_private_key");
    }
    std::string tls_private_key() const {
        return get_text(KRO_OPTION_TLS_PRIVATE_KEY, "tls_private_key");
    }
    void set_tls_ca(std::string_view path) {
        set_text(KRO_OPTION_TLS_CA, path, "tls_ca");
    }
    std::string tls_ca() const { return get_text(KRO_OPTION_TLS_CA, "tls_ca"); }
    void set_tls_server_name(std::string_view name) {
        set_text(KRO_OPTION_TLS_SERVER_NAME, name, "tls_server_name");
    }
    std::string tls_server_name() const {
        return get_text(KRO_OPTION_TLS_SERVER_NAME, "tls_server_name");
    }
    // Whether the peer's certificate is checked: a client checks its server
    // unless told false (which is unsafe: anyone on the way can pose as the
    // server); a server asks its clients for certificates only when told
    // true.  std::nullopt (the default, and after reset) is each side's
    // default.
    void set_tls_verify_peer(bool verify) {
        set_int(KRO_OPTION_TLS_VERIFY_PEER, verify ? 1 : 0, "tls_verify_peer");
    }
    void reset_tls_verify_peer() {
        set_int(KRO_OPTION_TLS_VERIFY_PEER, -1, "tls_verify_peer");
    }
    std::optional<bool> tls_verify_peer() const {
        int v = get_int(KRO_OPTION_TLS_VERIFY_PEER, "tls_verify_peer");
        if (v < 0) return std::nullopt;
        return v == 1;
    }

    // Options that kro.h gains are wrapped here, each as a typed setter and
    // getter over set_int/get_int (durations through set_ms/get_ms, text
    // through set_text/get_text).

    // Read only: more frames of this message follow the last received.
    bool receive_more() const {
        return get_int(KRO_OPTION_RECEIVE_MORE, "receive_more") != 0;
    }
    // Read only: the endpoint of the last bind as bound, "" before any.
    std::string last_endpoint() const {
        return get_text(KRO_OPTION_LAST_ENDPOINT, "last_endpoint");
    }
    // Read only: why the socket's last connection was refused, failed its
    // handshake or was dropped, after where it went or came from; "" when
    // none was (see KRO_OPTION_LAST_PEER_ERROR).
    std::string last_peer_error() const {
        return get_text(KRO_OPTION_LAST_PEER_ERROR, "last_peer_error");
    }
    // Read only, for the channel's last exchange (the socket's own, on a
    // socket): who sent the request received last (reply socket) or the
    // reply (request socket), see KRO_OPTION_PEER_*.  The peer's address
    // ("tcp://ADDR:PORT", "ipc://PATH"), "" before any.
    std::string peer_address() const {
        return get_text(KRO_OPTION_PEER_ADDRESS, "peer_address");
    }
    // Read only, on a reply socket or channel: how long the client of the
    // request received last still waits for its reply, from the request's
    // arrival (0 once it has passed); std::nullopt when that client waits
    // for ever.  Throws EFSM before any request was received, EINVAL on a
    // request socket (see KRO_OPTION_REQUEST_TIME_LEFT).
    std::optional<std::chrono::milliseconds> request_time_left() const {
        std::chrono::milliseconds left =
            get_ms(KRO_OPTION_REQUEST_TIME_LEFT, "request_time_left");
        if (left.count() < 0) return std::nullopt;
        return left;
    }
    // Over ipc, the peer process's ids; std::nullopt over other transports
    // and before any exchange.
    std::optional<int> peer_uid() const {
        return get_id(KRO_OPTION_PEER_UID, "peer_uid");
    }
    std::optional<int> peer_gid() const {
        return get_id(KRO_OPTION_PEER_GID, "peer_gid");
    }
    std::optional<int> peer_pid() const {
        return get_id(KRO_OPTION_PEER_PID, "peer_pid");
    }
    // Over TLS, the subject of the peer's verified certificate (RFC 2253:
    // "CN=alice,O=Example"), "" without one.
    std::string peer_certificate_subject() const {
        return get_text(KRO_OPTION_PEER_CERTIFICATE_SUBJECT,
                        "peer_certificate_subject");
    }
    // Read only: the descriptor an event loop of the caller's own watches
    // for readability (it belongs to the socket), and the events to handle
    // once it signals: handle them until events() shows none (see
    // KRO_OPTION_FD and KRO_OPTION_EVENTS).
    int fd() const { return get_int(KRO_OPTION_FD, "fd"); }
    event events() const {
        return static_cast<event>(get_int(KRO_OPTION_EVENTS, "events"));
    }

private:
    // A channel is a socket's calls over the channel's handle: it is built
    // as one, with the C context of the socket it was opened from.
    friend class channel;
    socket(std::shared_ptr<detail::context_core> core, void *handle) noexcept
        : core_(std::move(core)), handle_(handle) {}

    void attach(int (*call)(void *, const char *), const char *what,
                std::string_view endpoint) {
        std::string text(endpoint);
        // The C interface would see the text up to the NUL only: another
        // endpoint.  what() is a C string too, so it leaves the text out.
        if (text.find('\0') != std::string::npos)
            detail::throw_error(EINVAL, std::string(what) + "with a NUL byte");
        if (call(handle_, text.c_str()) != 0)
            detail::throw_last_error(what + text);
    }

    // A frame into `into`; a time-out (false) only when `may_time_out`,
    // else EAGAIN throws as any other failure does.
    bool receive_frame(frame &into, bool may_time_out) {
        if (kro_msg_recv(into.storage(), handle_, 0) < 0) {
            int code = kro_errno();
            if (code == EAGAIN && may_time_out) return false;
            detail::throw_error(code, "kro_msg_recv");
        }
        into.more_ = receive_more();
        return true;
    }

    template <typename It, typename End>
    bool send_frames(It it, End end) {
        if (it == end) detail::throw_error(EINVAL, "kro_send: no frames");
        for (;;) {
            It next = std::next(it);
            bool last = next == end;
            // *it may be a temporary: the frame is sent before it goes.
            if (!send(detail::frame_bytes(*it),
                      last ? send_flags::none : send_flags::more))
                return false;
            if (last) return true;
            it = next;
        }
    }

    void set_int(int option, int value, const char *name) {
        if (kro_setsockopt(handle_, option, &value, sizeof value) != 0)
            detail::throw_last_error(std::string("kro_setsockopt ") + name);
    }
    int get_int(int option, const char *name) const {
        int value = 0;
        std::size_t length = sizeof value;
        if (kro_getsockopt(handle_, option, &value, &length) != 0)
            detail::throw_last_error(std::string("kro_getsockopt ") + name);
        return value;
    }
    void set_text(int option, std::string_view text, const char *name) {
        if (kro_setsockopt(handle_, option, text.data(), text.size()) != 0)
            detail::throw_last_error(std::string("kro_setsockopt ") + name);
    }
    std::string get_text(int option, const char *name) const {
        std::string text(256, '\0');
        for (;;) {
            std::size_t length = text.size();
            if (kro_getsockopt(handle_, option, text.data(), &length) == 0) {
                text.resize(length > 0 ? length - 1 : 0);  // less its NUL
                return text;
            }
            int code = kro_errno();
            // EINVAL with a larger length is a buffer too small: the text
            // may have grown since, so ask again with what it said.
            if (code != EINVAL || length <= text.size())
                detail::throw_error(code,
                                    std::string("kro_getsockopt ") + name);
            text.resize(length);
        }
    }
    std::optional<int> get_id(int option, const char *name) const {
        int v = get_int(option, name);
        if (v < 0) return std::nullopt;
        return v;
    }
    void set_ms(int option, std::chrono::milliseconds value, const char *name) {
        set_int(option, detail::to_ms<int>(value, name), name);
    }
    std::chrono::milliseconds get_ms(int option, const char *name) const {
        return std::chrono::milliseconds(get_int(option, name));
    }

    std::shared_ptr<detail::context_core> core_;
    void *handle_ = nullptr;
};

// ---- Channels --------------------------------------------------------------

// One exchange of a request or reply socket, with its own turn and its own
// time-outs (see Channels above).  Its calls are the socket's, with the
// same contracts, on the channel's handle; socket-wide calls (bind,
// connect, the other options) are not offered.  Move-only; a moved-from
// or closed channel is empty, and its calls fail with ENOTSOCK.
class channel : private socket {
public:
    // An empty channel, to be moved into.
    channel() noexcept = default;
    // Opens a channel of `s` (kro_channel).  Throws ENOTSOCK for an empty
    // or closed socket, ETERM once its context is terminated, ENOMEM.
    explicit channel(socket &s) : socket(s.core_, open(s)) {}
    channel(channel &&) noexcept = default;
    channel &operator=(channel &&) noexcept = default;
    // Closes the channel: a request it was waiting for is abandoned, a
    // request it had taken and not answered is given up.
    ~channel() = default;

    // Closes the channel now (as the destructor does) and lets go of the
    // context; the channel is empty afterwards.
    using socket::close;
    // The kro_channel handle, for calls of kro.h; nullptr when empty.
    using socket::handle;
    using socket::operator bool;

    using socket::recv;
    using socket::recv_message;
    using socket::send;
    using socket::send_message;

    using socket::peer_address;
    using socket::peer_certificate_subject;
    using socket::peer_gid;
    using socket::peer_pid;
    using socket::peer_uid;
    using socket::receive_more;
    using socket::receive_timeout;
    using socket::request_time_left;
    using socket::send_timeout;
    using socket::set_receive_timeout;
    using socket::set_send_timeout;
    // The channel's own events (a request channel waiting for its reply
    // reports no event::out, though a send there would abandon that
    // request) and descriptor, as socket::events() and socket::fd().
    using socket::events;
    using socket::fd;

private:
    friend class poll_item;

    static void *open(socket &s) {
        void *handle = kro_channel(s.handle());
        if (handle == nullptr) detail::throw_last_error("kro_channel");
        return handle;
    }
};

// ---- Waiting on several sockets --------------------------------------------

// One thing for kro::poll to wait for: a socket, a channel, or a plain
// descriptor watched as poll(2) does (event::in readable, event::out
// writable).  The socket or channel must stay open until the poll is over.
class poll_item {
public:
    // ENOTSOCK for an empty socket, which kro_poll would take for a
    // descriptor.
    poll_item(const socket &s, event wanted)
        : item_{s.handle(), -1, static_cast<short>(wanted), 0} {
        if (item_.socket == nullptr) detail::throw_error(ENOTSOCK, "kro_poll");
    }
    // A channel's own events: event::in when its receive would not wait,
    // event::out when a send of a new message would not (see
    // channel::events()).  ENOTSOCK for an empty channel.
    poll_item(const channel &c, event wanted)
        : poll_item(static_cast<const socket &>(c), wanted) {}
    poll_item(int fd, event wanted) noexcept
        : item_{nullptr, fd, static_cast<short>(wanted), 0} {}

    // The events the last poll found, event::err included whether or not it
    // was asked for.
    event ready() const noexcept { return static_cast<event>(item_.revents); }

private:
    friend int poll(std::span<poll_item>, std::chrono::milliseconds);
    kro_pollitem_t item_;
};

// Waits until at least one item has an event it asks for (or event::err),
// or for `timeout` (kro::forever: for ever; 0: not at all), keeping every
// context of the sockets moving meanwhile.  Returns how many items are
// ready, each item's ready() telling which events: 0 when the time-out
// passed.  A channel whose socket closed is ready with event::err.
// Throws ENOTSOCK for a socket or channel no longer open, ETERM for a
// terminated context, EINTR when a signal arrived.
inline int poll(std::span<poll_item> items,
                std::chrono::milliseconds timeout = forever) {
    if (!std::in_range<int>(items.size()))
        detail::throw_error(EINVAL, "kro_poll");
    long timeout_ms = detail::to_ms<long>(timeout, "kro_poll");
    // kro_poll takes kro_pollitem_t in a row: copy a few into an array of
    // our own, more into the heap.
    std::array<kro_pollitem_t, 16> few;
    std::vector<kro_pollitem_t> many;
    kro_pollitem_t *c_items = few.data();
    if (items.size() > few.size()) {
        many.resize(items.size());
        c_items = many.data();
    }
    for (std::size_t i = 0; i < items.size(); ++i) c_items[i] = items[i].item_;
    int ready = kro_poll(c_items, static_cast<int>(items.size()), timeout_ms);
    if (ready < 0) detail::throw_last_error("kro_poll");
    for (std::size_t i = 0; i < items.size(); ++i)
        items[i].item_.revents = c_items[i].revents;
    return ready;
}

}  // namespace kro

#endif  // KRO_HPP_INCLUDED
