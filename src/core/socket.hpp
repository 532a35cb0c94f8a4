// socket.hpp - what every socket has: options, time-outs, linger, its
// endpoints and connections, the message being sent and the one being
// received.  The request and reply patterns (patterns/) decide the order of
// sends and receives and where each message goes; they keep the connections
// that are ready in queues of their own, so that no operation scans every
// connection.
//
// Every member is guarded by the context's lock; operations that may wait
// take that lock by reference and release it only inside Context::wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/access.hpp"
#include "core/bytes.hpp"
#include "core/outbox.hpp"
#include "core/peer_error.hpp"
#include "core/pipe.hpp"
#include "core/shared.hpp"
#include "core/tls_options.hpp"
#include "core/wire.hpp"
#include "event/clock.hpp"
#include "event/loop.hpp"
#include "event/timers.hpp"
#include "transport/transport.hpp"

namespace kro {

class Context;
class Socket;
using Lock = std::unique_lock<std::mutex>;

struct Options {
    int send_timeout = -1;
    int receive_timeout = -1;
    int linger = 1000;
    int send_hwm = 1000;
    int receive_hwm = 1000;
    int max_message = 1 << 30;
    int reconnect_interval = 100;
    Liveness liveness = {0, 0, 5000};
};

// A bound endpoint: its listener in the event loop, and the transport that
// tells who its peers are.  Accepting is bounded per event, and paused for a
// while when descriptors run out, so that a pending connection that cannot
// be taken does not make every wait spin.
struct Binding final : event::Handler {
    Binding(Socket& owner_socket, const transport::Transport& t,
            std::unique_ptr<transport::Listener> l);
    void on_events(uint32_t events) override;

    Socket& owner;
    const transport::Transport& transport;
    std::unique_ptr<transport::Listener> listener;
    // The streams of its connections (TLS), or nullptr for plain ones.
    std::shared_ptr<transport::StreamMaker> streams;
    event::Watch watch;
    event::Timer resume;
};

// A connected endpoint: where it goes, its current pipe (if any), the
// attempt under way (while a name is being resolved, its descriptor is
// watched) and the timer of its next attempt.
struct Connector final : event::Handler {
    Connector(Socket& owner_socket, transport::Endpoint ep);
    void on_events(uint32_t events) override;

    Socket& owner;
    transport::Endpoint endpoint;
    std::string text;  // the endpoint as given
    std::shared_ptr<transport::StreamMaker> streams;
    std::shared_ptr<Pipe> pipe;
    std::unique_ptr<transport::Connecting> attempt;
    event::Watch attempt_watch;
    event::Timer retry;
    int last_error = 0;  // of the last attempt that finished
};

// One received frame, valid until the socket's next receive.
struct Frame {
    const uint8_t* data = nullptr;
    size_t size = 0;
    // The frame was read straight into the receiver's buffer: `data` is it.
    bool in_place = false;
};

class Socket {
public:
    Socket(Context& context, int type);
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    virtual ~Socket();

    Context& context() const { return context_; }
    int type() const { return type_; }
    const Options& options() const { return options_; }

    // ---- operations; each returns 0 or an error code
    int bind(const char* endpoint);
    int connect(const char* endpoint);
    // Sends a frame.  `owner`, when given, shares the frame's bytes, which
    // are then queued by reference instead of copied.
    int send(Lock& lock, const void* buffer, size_t length, int flags,
             const Shared* owner = nullptr);
    // Receives the next frame.  `into`/`room`, when given, is the caller's
    // buffer for it: a large first frame of a message is then read straight
    // into it where it can be (frame.in_place), else copied by the caller.
    int receive(Lock& lock, Frame& frame, uint8_t* into = nullptr, size_t room = 0);
    // The bytes of the message being received, shared, for frames handed
    // out without a copy; empty when out of memory.  Valid until
    // frame_consumed() after the message's last frame.
    Shared share_current();
    // Frees a finished message once its last frame has been copied out.
    void frame_consumed();
    int set_option(int option, const void* value, size_t length);
    int get_option(int option, void* value, size_t* length);
    // KRO_POLLIN, KRO_POLLOUT and KRO_POLLERR as they stand now.
    int events();
    // Makes the descriptor of KRO_OPTION_FD readable if an event appeared
    // since the last read of KRO_OPTION_EVENTS (or unconditionally).
    void notify_events(bool always = false);
    // Detaches everything: pipes with queued output are handed to the
    // context to linger, the rest close; endpoint files are removed.
    void shut_down();

    // ---- called as the event loop makes progress
    // Accepts up to a bounded number of pending connections.  While an
    // allow-list is set, a peer it does not admit is closed at once: no
    // pipe, no greeting, nothing of it read.
    void accept_from(Binding& binding);
    // Something happened on one of this socket's pipes: checks its
    // greeting, lets the pattern look at new input and output room, and
    // removes it if it died.
    void pipe_changed(const std::shared_ptr<Pipe>& pipe);
    // Tries a connector again.
    void retry(Connector& connector);
    // The connector's attempt may finish now.
    void finish_connect(Connector& connector);

    const std::vector<std::shared_ptr<Pipe>>& pipes() const { return pipes_; }
    bool has_bindings() const { return !bindings_.empty(); }
    // Whether every connector has its connection.
    bool all_connected() const;

protected:
    // ---- the pattern's rules
    // Whether a send / receive may start now (a new message or its next frame).
    virtual bool can_send() const = 0;
    virtual bool can_receive() const = 0;
    // Where the message being finished goes: sets `pipe`, or `drop` when it
    // is to be discarded; neither means "wait for a peer".
    virtual void route(Pipe*& pipe, bool& drop) = 0;
    // The message was handed to `pipe` (nullptr when dropped).
    virtual void sent(Pipe* pipe) = 0;
    // Takes the next message to deliver into `message`: 0, EAGAIN when none
    // is there yet, or another error.
    virtual int take(wire::Message& message) = 0;
    // Whether to read what has arrived on every connection before the next
    // take, although messages are already waiting: so that messages read in
    // earlier cannot keep newer arrivals waiting for ever.
    virtual bool fresh_input_due() const { return false; }
    // The last frame of the message being received was delivered.
    virtual void received() = 0;
    // A new connection joined the socket.
    virtual void on_attach(const std::shared_ptr<Pipe>& pipe) { (void)pipe; }
    // New whole messages may be in `pipe`'s inbox.
    virtual void on_input(const std::shared_ptr<Pipe>& pipe) { (void)pipe; }
    // `pipe` wrote queued output: it may have room again.
    virtual void on_output(const std::shared_ptr<Pipe>& pipe) { (void)pipe; }
    // `pipe` is about to be removed.
    virtual void on_remove(const std::shared_ptr<Pipe>& pipe) { (void)pipe; }
    // The connection the next message most likely comes from, if one stands
    // out, so that a receive can read it before it waits for every one.
    virtual std::shared_ptr<Pipe> likely_source() const = 0;
    // The peer socket type this pattern talks to.
    virtual int peer_type() const = 0;
    // The pattern's KRO_POLLIN / KRO_POLLOUT / KRO_POLLERR between messages.
    virtual int pattern_events() = 0;

private:
    // The descriptor of KRO_OPTION_FD: an epoll set holding the context's
    // own and an eventfd that notify_events signals.
    struct ExternalFd {
        int epoll = -1;
        int signal = -1;
        int reported = 0;  // the events of the last KRO_OPTION_EVENTS read
        ~ExternalFd();
    };
    // Kept out of get_option's common path, which reads the more flag for
    // every frame received.
    [[gnu::noinline]] int external_fd(int& fd);
    // KRO_OPTION_EVENTS: moves the context on without waiting, then looks.
    [[gnu::noinline]] int read_events();

    // Adds a connection made by accept or connect, sends the greeting and
    // reads what the peer has sent already.
    void attach(const std::shared_ptr<Pipe>& pipe, Connector* connector);
    // Detaches a dead pipe and schedules its connector's retry.
    void remove_pipe(const std::shared_ptr<Pipe>& pipe);
    std::shared_ptr<Pipe> make_pipe(int fd, transport::StreamMaker* streams);
    // Records why `pipe`, about to be removed, failed (LAST_PEER_ERROR).
    void note_pipe_fault(const Pipe& pipe);
    // Whether the peer of a connection accepted on `binding` may stay.
    bool admits(const Binding& binding, int fd) const;
    // Sets one of the access options (see Access).
    int set_access(int option, int value);
    int try_connect(Connector& c);
    // Waits for input, by a plain blocking read of the likely source when
    // nothing else in the context needs the wait, else by Context::wait.
    int wait_for_message(Lock& lock, Deadline deadline, bool first_wait);
    // Reads the likely source without waiting; false when it was not tried.
    bool read_first();
    static constexpr int read_first_skips = 16;
    int skip_read_first_ = 0;

    Context& context_;
    const int type_;
    Options options_;
    Access access_;
    std::vector<std::shared_ptr<Pipe>> pipes_;
    std::vector<std::unique_ptr<Binding>> bindings_;
    std::vector<std::unique_ptr<Connector>> connectors_;

    // Starts the message being sent on a connection now, when it has grown
    // large and one is ready: its frames then go to the kernel as they come.
    // 0 or an error code; the frame is held when no connection is ready.
    int start_early(const uint8_t* data, size_t length, const Shared* owner);
    // Holds a frame of the message being sent back until the message has a
    // connection; false when out of memory.
    bool hold(const uint8_t* data, size_t length, const Shared* owner);
    // Drops the message being sent.
    void abandon_send();

    // Encoded frames held back, of the message being sent: copies in one
    // flat buffer while all are copies (a message of small frames then costs
    // no more than that buffer), and, once a frame is held by reference,
    // everything from then on in an outbox after it.
    Bytes held_;
    Outbox pending_;
    // The connection the message being sent has begun on, once it has.
    std::shared_ptr<Pipe> under_way_;
    bool dropping_ = false;                   // the message being sent goes nowhere
    wire::Message current_;                   // the message being received
    Shared current_shared_;                   // current_.body, once shared
    const uint8_t* current_bytes_ = nullptr;  // where current_.body's bytes are
    size_t current_index_ = 0;                // next frame of current_ to deliver
    size_t current_offset_ = 0;
    bool more_ = false;          // more frames follow the last one delivered
    std::string last_endpoint_;  // of the last bind, as bound
    TlsOptions tls_;
    PeerError peer_error_;
    std::unique_ptr<ExternalFd> external_;
};

}  // namespace kro
