// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// channel.hpp - one exchange at a time on a socket: the message being sent,
// the message being received, and the time-outs that bound both.
//
// Every socket has a channel of its own, which its plain sends and receives
// use; kro_channel opens more, so that several requests (on a request
// socket) or several requests being handled (on a reply socket) can be in
// flight at once, each with its own turn.  What decides the turn and where
// a message goes is the socket's pattern (patterns/), which keeps the
// state of each exchange in a channel of its own kind (ReqChannel,
// RepChannel); this base holds what every exchange has.
//
// A channel opened by kro_channel belongs to the caller until kro_close:
// when its socket closes first, the channel is detached (socket() becomes
// nullptr), its waits end with ENOTSOCK, and it holds nothing of the
// socket's any more, so that it can be freed without the socket or its
// context.
//
// Every member is guarded by the context's lock; send and receive take
// that lock by reference and release it only inside the waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/counters.hpp"
#include "event/clock.hpp"
#include "event/loop.hpp"
#include "message/bytes.hpp"
#include "message/frames.hpp"
#include "message/outbox.hpp"
#include "message/shared.hpp"
#include "message/wire.hpp"
#include "transport/transport.hpp"

namespace kro {

class Context;
class Pipe;
class Socket;
using Lock = event::Lock;

// One received frame, valid until the channel's next receive.
struct Frame {
    const uint8_t* data = nullptr;
    size_t size = 0;
    // The frame was read straight into the receiver's buffer: `data` is it.
    bool in_place = false;
};

class Channel {
public:
    explicit Channel(Socket& socket);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    virtual ~Channel();

    // The socket, or nullptr once it has closed.
    Socket* socket() const { return socket_; }
    Context& context() const { return context_; }

    // ---- operations; each returns 0 or an error code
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
    // The options that are the channel's own (time-outs, the more flag,
    // events and their descriptor); EINVAL for another option.
    int set_option(int option, const void* value, size_t length);
    int get_option(int option, void* value, size_t* length);
    // Whether `option` is one a channel has: the time-outs (27, 28), the
    // more flag (13), the event descriptor and events (14, 15), the time
    // left of the request taken last (48), who its last message came from
    // (49 to 53, read only), and the spin of its waits (54).
    static bool own_option(int option) {
        return option == 27 || option == 28 || option == 13 || option == 14 || option == 15 ||
               (option >= 48 && option <= 54);
    }
    // KRO_POLLIN, KRO_POLLOUT and KRO_POLLERR as they stand now.
    int events();
    // Makes the descriptor of KRO_OPTION_FD readable if an event appeared
    // since the last read of KRO_OPTION_EVENTS (or unconditionally).
    void notify_events(bool always = false);

    int send_timeout = -1;
    int receive_timeout = -1;
    // What this channel's exchanges counted (see core/counters.hpp).
    ChannelCounts counts;
    // Microseconds a wait of this channel looks for its event without
    // sleeping before it sleeps (KRO_OPTION_BUSY_POLL); 0: it sleeps at once,
    // unless the option was never set and the wait is on an inproc
    // connection (see wait_spin_us).
    int busy_poll = 0;
    bool busy_poll_set = false;  // the user set KRO_OPTION_BUSY_POLL
    // How long a wait about to begin spins before it sleeps: busy_poll when
    // the user set it; otherwise inproc_spin_us when what the wait is for
    // comes over a link (the connection its message most likely comes from,
    // or, with none standing out, every connection of the socket), else 0.
    int wait_spin_us();
    // The spin of a wait on an inproc connection when KRO_OPTION_BUSY_POLL
    // is not set.  Between two threads the answer comes within a few
    // microseconds, while a sleep costs a thread wake-up each way: a 64 B
    // round trip took 45 to 48 us without a spin, 2.5 to 2.6 us with one of
    // 10, 20, 50 or 100 us alike, and 1.1 to 3.4 us with 5 us (kro_bench
    // --only inproc).  10 us is the shortest that paid every time; a thread
    // waiting with nothing coming spends at most that per wait.
    static constexpr int inproc_spin_us = 10;
    // Who sent the message received last (a reply socket's request, a
    // request socket's reply): the identity of its connection, set by the
    // pattern; nullptr before any.
    std::shared_ptr<const transport::PeerIdentity> peer;
    void set_peer(const std::shared_ptr<transport::PeerIdentity>& identity) {
        if (peer != identity) peer = identity;  // a pointer compared, mostly
    }

    // ---- for the socket
    // A message is being sent: frames of it went out or are held.
    bool sending() const {
        return !held_.empty() || !pending_.empty() || !frames_.empty() || under_way_ || dropping_ ||
               oversized_;
    }
    // Frames of the message received last are still to be delivered.
    bool receiving() const { return current_index_ < current_.sizes.size(); }
    // The request id the message being sent carries (set by the pattern
    // when the message begins).
    uint32_t out_id = 0;
    // What the message being sent (or, once sent, the last one) is charged
    // against a peer's size limit so far: its payload, and wire::frame_cost
    // for each frame after the first.
    uint64_t out_charge = 0;
    // How long its client will still wait for the reply, in milliseconds,
    // carried in the message's deadline field; -1 for none (set by the
    // pattern as out_id is).
    int64_t out_time_left = -1;
    // The request taken last (reply side): when its client stops waiting
    // (never, for one that waits for ever), once the channel took one.
    Deadline request_deadline;
    bool took_request = false;
    // The last message sent, whole, while the pattern keeps it to send
    // again (see Socket::keeps_sent and keeps_copies): its frames, with its
    // request id and time left, which any connection sends (a link hands
    // over a copy of them, a stream encodes them).
    Frames kept;
    // Drops the message being sent; if part of it has gone out on a
    // connection already, that connection is dropped too, so that its
    // peer never takes the part for a whole message (unless `linger`: the
    // socket is closing, and the connection lingers with what it holds).
    void abandon_send(bool closing = false);
    // Drops what is left of the message being received.
    void abandon_receive();
    // The socket has closed: lets go of everything of it.
    void detach();
    // The offered buffer at `offered` is about to go (a receive ended):
    // a message kept by the pattern whose first frame lies there must get
    // it back.  See wire::Decoder::offer.
    virtual void offer_withdrawn(const uint8_t* offered) { (void)offered; }

private:
    // The descriptor of KRO_OPTION_FD: an epoll set holding the context's
    // own and an eventfd that notify_events signals.
    struct ExternalFd {
        int epoll = -1;
        int signal = -1;
        int reported = 0;  // the events of the last KRO_OPTION_EVENTS read
        ~ExternalFd();
    };
    [[gnu::noinline]] int external_fd(int& fd);
    [[gnu::noinline]] int read_events();
    // KRO_OPTION_REQUEST_TIME_LEFT: 0 or an error code.
    int request_time_left(int& ms) const;

    // Starts the message being sent on a connection now, when it has grown
    // large and one is ready: its frames then go to the kernel as they come.
    // 0 or an error code; the frame is held when no connection is ready.
    int start_early(const uint8_t* data, size_t length, const Shared* owner);
    // Holds a frame of the message being sent back, encoded, until the
    // message has a connection; false when out of memory.
    bool hold(const uint8_t* data, size_t length, bool more, const Shared* owner);
    // Whether the message beginning now is to be held as frames_ (a
    // message) rather than encoded: kept to be sent again, or of several
    // frames and not on its way to a byte stream.
    bool holds_as_message(bool more);
    // Sends a frame of a message held as frames_: gathers it, and the last
    // one sends the message.
    int send_as_message(Lock& lock, const uint8_t* data, size_t length, bool more);
    // Moves the frames held encoded into frames_, with a last one of
    // `length` bytes at `data`: the message goes to a link after all.
    // False when out of memory.
    bool hold_as_message(const uint8_t* data, size_t length);
    // Sends the last frame of a message: routes it and waits for a peer.
    // When the message is held as frames_, its last frame is there too.
    int finish_send(Lock& lock, const uint8_t* data, size_t length, const Shared* owner);
    // Whether the message finished now is kept once sent, as `kept`: when
    // the pattern keeps messages to send again, or copies of them while
    // they are small.
    bool keeps_finished() const;
    // Copies the message being finished (held frames, and a last one of
    // `length` bytes at `data`) into `kept`, when it is small; else clears it.
    void keep_copy(const uint8_t* data, size_t length);
    // Clears the held frames and the connection the message began on.
    void clear_send();
    // Waits for the next message to deliver, into current_.
    int next_message(Lock& lock, uint8_t* into, size_t room);
    // Reads the likely source without waiting; false when it was not tried.
    bool read_first();
    // Reads the likely source without waiting: 1 when it brought input, 0
    // when not, -1 when there is none to read.  `spinning`: one of many
    // looks of a wait that spins.
    int read_likely_source(bool spinning = false);
    // One look of a receive that spins (busy_poll): 0, or an error code.
    // `full_look_at`: when the spin is next to look at everything the
    // context has to do, not only at the likely source (0: the spin's
    // first look, which sets it).
    int spin_once(Lock& lock, uint64_t& full_look_at);
    // How often, in microseconds of a spin, it looks at everything: a look
    // at the whole event set is a system call, which costs more than a
    // message takes between two threads over a link, so it goes by time
    // rather than by a count of looks, whose cost differs by connection.
    static constexpr unsigned spin_full_look_us = 8;
    static uint64_t spin_full_look_ticks();
    static constexpr int read_first_skips = 16;
    int skip_read_first_ = 0;

    Socket* socket_;
    Context& context_;
    // Encoded frames held back, of the message being sent: copies in one
    // flat buffer while all are copies (a message of small frames then costs
    // no more than that buffer), and, once a frame is held by reference,
    // everything from then on in an outbox after it.
    Bytes held_;
    Outbox pending_;
    std::vector<size_t> held_sizes_;  // of the frames held encoded
    // Or the frames of the message being sent, as a message (see
    // holds_as_message): a link takes them over as they are, a stream
    // encodes them (in held_, empty then).
    Frames frames_;
    bool as_message_ = false;
    // The connection the message being sent has begun on, once it has.
    std::shared_ptr<Pipe> under_way_;
    bool dropping_ = false;   // the message being sent goes nowhere
    bool oversized_ = false;  // it went over its connection's limit: its frames fail
    size_t out_frames_ = 0;   // frames of the message being sent so far
    // Takes back the charge of the frame of `length` bytes counted last,
    // whose send failed and is the caller's again.
    void uncharge(size_t length) {
        out_charge -= length + (out_frames_ > 1 ? wire::frame_cost : 0);
        --out_frames_;
    }
    wire::Message current_;                   // the message being received
    Shared current_shared_;                   // current_.body, once shared
    const uint8_t* current_bytes_ = nullptr;  // where current_.body's bytes are
    size_t current_index_ = 0;                // next frame of current_ to deliver
    size_t current_offset_ = 0;
    bool more_ = false;  // more frames follow the last one delivered
    std::unique_ptr<ExternalFd> external_;
};

}  // namespace kro
