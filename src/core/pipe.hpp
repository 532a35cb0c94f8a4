// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// pipe.hpp - one connection: its greeting, queued output and decoded input.
//
// A pipe owns a stream descriptor, registered once in its context's event
// loop; its interest (input, output) is changed only when it changes.  A
// pipe may have a transport stream (TLS), which then does its handshake,
// reads and writes in place of the kernel calls; a pipe without one (ipc,
// tcp) calls the kernel directly, with no indirection on its path.  Every
// read and write is made without waiting, but for the one read_blocking.
// Output is written straight to the kernel when nothing is queued; whatever
// the kernel does not take is queued and flushed as the descriptor becomes
// writable.  Input is read as it arrives, a bounded amount per event, and
// decoded into whole messages; reading pauses while the inbox holds the
// receive high-water mark.  A pipe that fails (peer gone, protocol error) is
// marked dead, leaves the event loop, and is removed by its socket; its
// descriptor closes when the last reference goes.
//
// A pipe may instead be one end of a link within the process (inproc,
// transport/link.hpp), which carries whole messages: no greeting, no
// encoding, no heartbeats.  Its descriptor is then the link's wake-up
// descriptor, watched in the loop like a stream's; messages sent are handed
// to the other end as they are (pipe_link.cpp), and input is taken from
// the link into the inbox, up to the high-water mark.  A link takes whole
// messages only: one frame handed to send, or the frames a channel gathered
// (message/frames.hpp) handed to send_frames; nothing on it is ever encoded
// or decoded.  The patterns see the same pipe either way.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/counters.hpp"
#include "event/clock.hpp"
#include "event/loop.hpp"
#include "event/timers.hpp"
#include "message/bytes.hpp"
#include "message/frames.hpp"
#include "message/outbox.hpp"
#include "message/shared.hpp"
#include "message/wire.hpp"
#include "transport/link.hpp"
#include "transport/stream.hpp"
#include "transport/transport.hpp"

namespace kro {

class Context;
class Socket;
struct Binding;
struct Connector;

// How a connection proves it is alive, in milliseconds (0: not at all).
struct Liveness {
    int heartbeat_interval = 0;  // a ping after this long with nothing received
    int heartbeat_timeout = 0;   // dropped after this long (0: three intervals)
    int handshake_timeout = 0;   // dropped if the greeting takes longer
};

class Pipe final : public event::Handler, public std::enable_shared_from_this<Pipe> {
public:
    // `stream`, when given, carries the connection (its handshake first);
    // `link`, when given, is the link whose end `fd` is.
    Pipe(Context& context, int fd, int own_type, uint64_t max_message, size_t receive_hwm,
         std::unique_ptr<transport::Stream> stream = nullptr,
         std::shared_ptr<transport::Link> link = nullptr);
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe();

    int fd() const { return fd_; }
    bool dead() const { return dead_; }
    // Marks the pipe dead and takes it out of the event loop.
    void kill();
    // Enters the event loop; false (and dead) when the loop refuses it.
    bool start_watch();
    // Starts the handshake time-out (from now) and heartbeats; heartbeats
    // may be changed later.
    void start_liveness(const Liveness& liveness);
    void set_heartbeats(int interval_ms, int timeout_ms);
    // Whether a timer of the pipe's own must run, so that the pipe cannot be
    // waited for by a plain blocking read.
    bool needs_timers() const { return heartbeat_timer_.armed() || handshake_timer_.armed(); }
    // Whether a stream carries the connection: it may hold input that the
    // descriptor does not signal, so it is never waited for by a plain
    // blocking read either.
    bool has_stream() const { return stream_ != nullptr; }
    // Whether the connection is a link that carries messages (inproc): it
    // has nothing for a blocking read either.
    bool carries_messages() const { return link_ != nullptr; }
    // Brings the registered interest in line with the pipe's state.
    void sync_interest();
    // A read made outside the event loop (a receive reading its likely
    // source, a blocking read) that found input, or not.  After enough of
    // them in a row the pipe leaves the epoll set while no thread waits in
    // the loop: a registered descriptor makes every write to it and every
    // read from it pay for a wake-up callback that nobody needs then.
    void read_outside_loop(bool found_input) {
        if (!found_input) {
            reads_outside_ = 0;
        } else if (++reads_outside_ >= reads_before_unwatch) {
            reads_outside_ = reads_before_unwatch;
            unwatch_if_idle();
        }
    }
    // Enters the epoll set again; done for every such pipe before a thread
    // sleeps in the loop.
    void rewatch();
    // A thread spins on the pipe, reading it again and again without
    // sleeping: a link's end then need not be woken through its descriptor
    // (it is armed again before a thread sleeps).
    void spun_on() {
        if (link_) unwatch_if_idle();
    }
    void on_events(uint32_t events) override;
    // Whether output can no longer be written (the peer went away, or the
    // pipe is dead).  Input already sent by the peer is still read until
    // its end, so that whole messages before the loss are not lost.
    bool broken() const { return broken_ || dead_; }

    // Why the connection failed or was dropped ("" while it has not), and
    // whether that was only the peer's orderly close.  The first reason
    // given stays.
    const std::string& fault() const { return fault_; }
    bool fault_is_close() const { return fault_is_close_; }
    void note_fault(std::string why, bool orderly_close = false) {
        if (!fault_.empty()) return;
        fault_ = std::move(why);
        fault_is_close_ = orderly_close;
    }
    // The same for a peer that broke the wire protocol (garbage, a wrong
    // greeting or socket type, a frame the format does not allow, a message
    // over the size limit).
    void note_protocol_fault(std::string why) {
        if (!fault_.empty()) return;
        note_fault(std::move(why));
        fault_is_protocol_ = true;
    }
    bool fault_is_protocol() const { return fault_is_protocol_; }

    // ---- output
    // Sends frames of one message: those in `flat` and then `head` (held
    // back until the message had a connection, encoded; taken over, and
    // left empty) and then one frame of
    // `size` bytes at `data` (its header is made here, with the message's
    // request `id` and the `time_left` of its deadline field, -1 for none,
    // when it is the message's first frame), the message's last
    // unless `more`.  The frames of a message go out back to back: nothing
    // else is written on the connection until its last frame.  What the
    // kernel takes at once goes straight from the caller's bytes when
    // nothing is queued before it; the rest is queued, `head`'s chunks as
    // they are, the frame by reference when `owner` shares its bytes, else
    // copied.  A large copy is made in slices, and between slices the
    // kernel is offered what is queued, so that a reader at the other end
    // is not kept waiting while the copy is made.  False when the
    // connection cannot be written and the message has not begun on it:
    // nothing was written then and `flat` and `head` are intact.  A message already
    // under way on a connection that breaks (or runs out of memory, which
    // kills the pipe) is dropped: the peer never sees it whole.  Over a
    // link, only a whole message of one frame (`flat` and `head` empty, not
    // `more`): it is made here and handed over; the frames of a longer one
    // go with send_frames.
    bool send(Bytes& flat, Outbox& head, const uint8_t* data, size_t size, bool more, uint32_t id,
              int64_t time_left, const Shared* owner = nullptr) {
        bool ok = send_frame(flat, head, data, size, more, id, time_left, owner);
        if (!mid_message_ && !deferred_controls_.empty()) queue_deferred_controls();
        return ok;
    }
    // Sends a control frame of `kind` with its body `value` (see
    // wire::encode_control): at once between messages, else right after
    // the last frame of the message under way.  False when out of memory
    // (the pipe is then dead).
    bool send_control(uint8_t kind, uint64_t value = 0);
    // The control frames received and not yet taken (other than pings and
    // pongs), in order; the socket's pattern takes them and clears the list.
    std::vector<wire::Control>& controls() { return decoder_.controls(); }
    // Sends a whole message, encoded, from `size` bytes at `data`, which
    // stay the caller's: what the kernel does not take is copied.  False
    // (nothing written) when the connection cannot be written.  Not in the
    // middle of another message.
    bool send_whole(const uint8_t* data, size_t size);
    // Sends a whole message given as frames (a channel's, or a request kept
    // to be sent again): a link hands them to the other end as a message,
    // taking them over when `take`, else a copy of them, which stay the
    // caller's to be sent again; a byte stream encodes them as it
    // writes them (as send_whole), in `scratch` when given (a buffer of the
    // caller's, whose room is kept for the next message; left empty).
    // False, with nothing sent and the frames intact, when the connection
    // cannot be written.  Not in the middle of another message.
    bool send_frames(Frames& frames, bool take, Bytes* scratch = nullptr);
    // Whether a whole message, `held` encoded bytes and a last frame of
    // `size`, may go with send_unlocked: nothing is queued or being written,
    // no message is under way, and it is small enough that what the kernel
    // does not take is cheap to copy.
    bool can_send_unlocked(size_t held, size_t size) const {
        return out_.empty() && !writing_ && !mid_message_ && !broken() && !stream_ && !link_ &&
               held + size <= unlocked_send_max;
    }
    // Sends that message (`flat` then the frame at `data`, its header made
    // here with `id` and `time_left` if it is the message's first) as send does, but lets
    // go of `lock` for the system call, so that other threads go on
    // meanwhile: a thread that writes to this connection then queues its
    // bytes behind these.  The caller keeps the pipe alive.  False, with
    // nothing written, when the connection cannot be written.
    bool send_unlocked(event::Lock& lock, Bytes& flat, const uint8_t* data, size_t size,
                       uint32_t id, int64_t time_left);
    static constexpr size_t unlocked_send_max = size_t{64} * 1024;
    // Whether a message has begun on the connection and its last frame is
    // still to come.
    bool mid_message() const { return mid_message_; }
    // Whether the other end belongs to this process: a large send then lets
    // the context read it meanwhile (a wait that does not sleep), which may
    // drop connections, this one among them.
    bool peer_in_process() const { return peer_in_process_; }
    // Writes queued bytes while the kernel takes them; false when broken.
    bool flush();
    bool has_output() const { return !out_.empty(); }
    // Whether fewer than `messages` whole messages are queued and not yet
    // handed to the kernel (over a link: not yet taken by the other end),
    // and at most `bytes` bytes are queued in all.  Over a link, a no makes
    // the other end wake this one when it takes some.
    bool queue_below(size_t messages, size_t bytes = SIZE_MAX) const {
        if (link_) return link_->below_mark(end_, messages, bytes);
        return out_.messages() < messages && out_.size() <= bytes;
    }

    // ---- input
    // Reads what the kernel has and decodes it, up to the receive high-water
    // mark unless `even_when_full`; false when the peer is gone or broke the
    // protocol (the pipe is then dead).
    // With `may_let_go` (only the pipe's own event handler, whose caller
    // holds the pipe and looks at nothing else after), the loop's lock is
    // let go for the read when other threads' channels share the socket.
    bool read_input(bool even_when_full = false, bool may_let_go = false);
    // A read that blocks until the peer sends, made without the context's
    // lock by a thread that has marked the pipe `read_blocked`, so that no
    // one else reads it meanwhile, once set_read_timeout has readied the
    // descriptor; its result goes to take_read, under the lock.  Not for
    // large payloads, which are read in place.
    ssize_t read_blocking(uint8_t* buf, size_t n) const;
    bool take_read(const uint8_t* buf, ssize_t n);
    // Readies the descriptor for read_blocking, which needs a blocking one:
    // bounds the read to `ms` milliseconds (-1: no bound), changing the
    // descriptor only when the bound does, and, the first time, clears
    // O_NONBLOCK, which an outgoing connection may still have from its
    // connect (tcp hands it out while the kernel completes it).  False on
    // failure, and while the pipe is still `connecting`.
    bool set_read_timeout(int ms);
    bool in_large_payload() const { return decoder_.payload_remaining() >= scratch_size; }
    // The calling thread's buffer for reads, of scratch_size bytes; nullptr
    // when out of memory.
    static constexpr size_t scratch_size = size_t{64} * 1024;
    static uint8_t* scratch();
    bool read_blocked = false;

    // A receiver's buffer for the first frame of the next message (see
    // wire::Decoder::offer), and its end: withdraw() before the buffer goes.
    void offer(uint8_t* buffer, size_t size, uint32_t id, bool any_id) {
        if (!link_) decoder_.offer(buffer, size, id, any_id);  // a link copies nothing in
    }
    bool offered() const { return decoder_.offered(); }
    void withdraw() {
        if (!decoder_.withdraw(inbox_)) fail();
    }

    const std::deque<wire::Message>& inbox() const { return inbox_; }
    // Moves the oldest whole message received into `out`; the inbox must
    // not be empty.
    void pop_message(wire::Message& out) {
        bool was_full = inbox_.size() >= receive_hwm_ || inbox_bytes_ >= input_budget_;
        out = std::move(inbox_.front());
        inbox_.pop_front();
        inbox_bytes_ -= charge(out);
        if (was_full) decode_unread();  // below the mark again, perhaps
    }
    // A request id, and the number of the first message it no longer
    // concerns (wire::Control::messages_before).
    struct Cancel {
        uint32_t id;
        uint64_t before;
        bool operator<(const Cancel& other) const { return id < other.id; }
    };
    // Drops the received messages that `cancels` (sorted by id, one for each
    // id) names and that came before it; the count dropped.  Reading may go
    // on past the high-water mark then, and bring in more messages and
    // control frames.
    size_t drop_requests(const std::vector<Cancel>& cancels);
    // Drops received messages beyond the first `keep`.
    void drop_input(size_t keep = 0) {
        if (inbox_.size() > keep) drop_input_beyond(keep);
    }
    // Whether the pipe may read more: the inbox is under the high-water mark,
    // and the messages in it add up to less than the input budget (twice
    // the size limit), so that a peer cannot make the library hold far more
    // than the limit by sending message after message that nobody takes.
    bool wants_input() const {
        return inbox_.size() < receive_hwm_ && (inbox_bytes_ < input_budget_ || inbox_.empty());
    }
    void set_receive_hwm(size_t hwm);
    // Over a link, the other end is there once its pipe is.
    bool greeted() const { return link_ ? link_->peer_type(end_) >= 0 : decoder_.greeted(); }
    int peer_type() const { return link_ ? link_->peer_type(end_) : decoder_.peer_type(); }
    void set_max_message(uint64_t max) {
        decoder_.set_max_message(max);
        input_budget_ = max > SIZE_MAX / 2 ? SIZE_MAX : static_cast<size_t>(2 * max);
        sync_interest();  // a larger budget may let it read again
    }

    // The socket this pipe belongs to; nullptr once that socket has closed
    // (a lingering pipe) or the pipe was removed.
    Socket* owner = nullptr;
    // The connector that made this pipe, or nullptr for an accepted one.
    Connector* connector = nullptr;
    // The binding that accepted it, or nullptr; valid while `owner` is set.
    const Binding* binding = nullptr;
    // Where the pipe is in its owner's list of pipes.
    size_t owner_index = 0;
    // Set by the owner's pattern while the pipe is in one of its queues of
    // ready connections.
    bool queued = false;
    // Requests taken from this connection and not yet answered (reply
    // sockets), so that a client cannot make the server hold more of them
    // than the send high-water mark.
    size_t owed = 0;
    // Where a request socket files this connection by the requests in
    // flight on it (patterns/loads.hpp), once it has.
    uint32_t load_slot = UINT32_MAX;
    // The connection takes no new requests (its server is closing, or its
    // address left the name it came from); the socket lets it go once
    // nothing it carries is still owed.  Set through Socket::drain.
    bool draining = false;
    // The largest message the peer takes, charged as the wire format
    // charges it, as far as its socket knows: a reply socket says so in the
    // same write as its greeting, unless its limit is the default, which its
    // client then takes for granted.  Before the greeting nothing is known,
    // and nothing is refused: a send never waits for its peer.
    uint64_t peer_limit = UINT64_MAX;
    bool peer_limit_known = false;
    // While the kernel is still completing an outgoing connection, or its
    // stream's handshake is not done: nothing may be routed to it before it
    // is known to be there, and to be the peer it should be.
    bool connecting = false;
    // Who is at the other end (see transport::PeerIdentity), told by its
    // socket when the connection is made, and completed once the peer
    // greeted (`identified`): the channels whose messages came on it share
    // it from then on, unchanged.
    std::shared_ptr<transport::PeerIdentity> identity;
    bool identified = false;
    // The subject of the certificate of the peer, verified by the stream
    // (TLS), or "".
    std::string peer_subject() const { return stream_ ? stream_->peer_subject() : std::string(); }
    // For lingering pipes of closed sockets: gives up delivering when due.
    event::Timer linger_timer;
    // The connection was made: greeted both ways, and (outgoing) told as
    // connected.  Set by the socket.
    bool announced = false;
    // The endpoint it was accepted on or connected to, as its events name
    // it: kept, as an endpoint taken back leaves its connections.
    std::string origin;
    // Messages and bytes through this connection.  A stream counts its own
    // bytes (records, handshake), added here by settle_counts.
    PipeCounts counts;
    void settle_counts();

private:
    // The kernel calls of the pipe, or its stream's: a write of `iov` and a
    // read that does not wait, as sendmsg and recv return.
    ssize_t write_out(iovec* iov, int count);
    ssize_t read_some(void* buf, size_t n);
    ssize_t write_stream(const iovec* iov, int count);
    ssize_t read_stream(void* buf, size_t n);
    // Moves the stream's handshake on; true once it is done (the greeting
    // then goes out).
    bool secure();
    // The interest of a pipe with a stream: what its handshake, or its last
    // read and write, wait for beside what the pipe wants.
    uint32_t stream_interest();
    // The reason a read failed: the stream's, or the kernel's errno.
    void note_read_fault(ssize_t n);
    // Queues a control frame between messages; false when out of memory.
    bool queue_control(const uint8_t frame[wire::control_size]);
    bool send_frame(Bytes& flat, Outbox& head, const uint8_t* data, size_t size, bool more,
                    uint32_t id, int64_t time_left, const Shared* owner);
    // Queues the control frames held back while a message was under way.
    void queue_deferred_controls();
    // Queues a copy of the frame bytes the kernel did not take, in slices,
    // offering the kernel what is queued after each; false when out of
    // memory (the pipe is then dead).
    bool queue_copy(const uint8_t* p, size_t n);
    // Writes `n` bytes at `p` straight to the kernel, as far as it takes
    // them, when nothing is queued; the count written.
    size_t write_direct(const uint8_t* p, size_t n);
    // For a peer in this process: lets the context read what the kernel
    // holds and writes again, while that makes room; the count written.
    size_t write_reading_here(const uint8_t* p, size_t n);
    // After input was taken in: pauses reading at the high-water mark.
    bool synced();
    // Bytes came from the peer: it is alive; the greeting may be complete;
    // pings are answered.
    void took_bytes() {
        if (heartbeat_interval_ > 0 || handshake_timer_.armed() || decoder_.pings() != 0)
            note_liveness();
    }
    void note_liveness();
    static constexpr int reads_before_unwatch = 16;
    void unwatch_if_idle();
    void drop_input_beyond(size_t keep);
    // Notes when the messages of the inbox from `from` on that carry a
    // deadline arrived (wire::Message::arrived_ns).
    void stamp_arrivals(size_t from);
    // Decodes bytes read from the connection, as many messages as the inbox
    // has room for (all, when `unbounded`); the rest wait in unread_.
    bool take_in(const uint8_t* p, size_t n, bool unbounded);
    // The inbox has room again: decodes what waits in unread_, and reads
    // the connection again.
    void decode_unread();
    // Decodes what waits in unread_, as take_in; false when the pipe failed.
    bool take_unread(bool unbounded);
    // Messages were decoded: the inbox's charge and the peer's liveness.
    void count_delivered();
    // What a message in the inbox counts against the input budget: its
    // payload and a frame's cost for each frame, as the decoder charged it.
    static size_t charge(const wire::Message& m) {
        size_t total = m.sizes.size() * wire::frame_cost;
        for (size_t size : m.sizes) total += size;
        return total;
    }
    void heartbeat_due();
    bool fail();
    bool fail_output();

    // ---- over a link (pipe_link.cpp)
    // A message of one frame, made here and handed over.
    bool link_send(const uint8_t* data, size_t size, uint32_t id, int64_t time_left,
                   const Shared* owner);
    bool link_send_frames(Frames& frames, bool take);
    bool link_control(uint8_t kind, uint64_t value);
    // Takes what came over the link, as read_input does (see there);
    // `from_loop`: the descriptor was found readable; `may_end`: a link
    // whose other end has gone ends the pipe now.
    bool link_read(bool unbounded, bool from_loop, bool may_end);
    void link_gone();

    Context& context_;
    event::Watch watch_;
    int fd_;
    size_t receive_hwm_;
    bool dead_ = false;
    bool unwatched_ = false;  // out of the epoll set by read_outside_loop
    int reads_outside_ = 0;   // in a row
    event::Timer handshake_timer_;
    event::Timer heartbeat_timer_;
    int heartbeat_interval_ = 0;
    int heartbeat_timeout_ = 0;  // as it applies: above the interval
    Clock::time_point last_received_;
    Clock::time_point ping_sent_at_;
    bool ping_outstanding_ = false;
    bool broken_ = false;
    int read_timeout_ms_ = -1;  // as set on the descriptor
    bool blocking_ = false;     // O_NONBLOCK known to be clear
    Outbox out_;
    bool mid_message_ = false;
    Bytes deferred_controls_;       // encoded, to follow the message under way
    bool peer_in_process_ = false;  // the other end belongs to this process
    wire::Decoder decoder_;
    std::deque<wire::Message> inbox_;
    size_t inbox_bytes_ = 0;  // charged for the messages in inbox_
    size_t input_budget_;
    // Bytes read beyond what the inbox had room for: at most one read.
    Bytes unread_;
    // A thread is writing to (reading from) the descriptor without the
    // context's lock: nobody else writes (reads) it meanwhile.
    bool writing_ = false;
    bool reading_ = false;
    std::string fault_;
    bool fault_is_close_ = false;
    bool fault_is_protocol_ = false;
    // The link, if any, and which end of it this pipe is.
    std::shared_ptr<transport::Link> link_;
    int end_ = 0;
    uint64_t stream_bytes_read_ = 0;  // of the stream's, in counts already
    uint64_t stream_bytes_written_ = 0;
    // The stream, if any, and what its handshake (while `securing_`), its
    // last read and its last write wait for.
    std::unique_ptr<transport::Stream> stream_;
    bool securing_ = false;
    bool posted_ = false;  // input the stream holds is posted to the loop
    transport::Want handshake_wants_ = transport::Want::input;
    transport::Want read_wants_ = transport::Want::nothing;
    transport::Want write_wants_ = transport::Want::nothing;
};

}  // namespace kro
