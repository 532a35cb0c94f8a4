// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// channel.cpp - the send and receive paths of one exchange, and its own
// options and events.
#include "core/channel.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/context.hpp"
#include "core/peer_error.hpp"
#include "core/pipe.hpp"
#include "core/socket.hpp"
#include "event/ticks.hpp"
#include "event/wakeup.hpp"
#include "kro.h"
#include "message/recycle.hpp"

namespace kro {

namespace {
// The frames of a message are held back until its last one, so that a
// message of small frames leaves in one write.  Once a frame this large
// comes, or this much is held, the message starts on its connection if one
// is ready: from then on its frames go to the kernel as they are sent.
constexpr size_t start_early_at = size_t{64} * 1024;
// Frames of message objects at least this large are held by reference.
constexpr size_t share_at = size_t{4} * 1024;

// Once a call that waited is over, another waiting thread may have to take
// over the loop.
class Leaving {
public:
    explicit Leaving(Context& context) : context_(context) {}
    Leaving(const Leaving&) = delete;
    Leaving& operator=(const Leaving&) = delete;
    ~Leaving() {
        if (waited) context_.leaving();
    }
    bool waited = false;

private:
    Context& context_;
};
}  // namespace

Channel::Channel(Socket& socket) : socket_(&socket), context_(socket.context()) {}

Channel::~Channel() = default;

void Channel::detach() {
    abandon_send(true);
    abandon_receive();
    kept.clear();
    if (socket_ != nullptr) socket_->unwatch_events(*this);
    socket_ = nullptr;
    notify_events(true);  // an event loop outside learns that it is over
}

// ---- sending ---------------------------------------------------------------

void Channel::clear_send() {
    held_.clear();
    if (held_.capacity() > Outbox::coalesce_limit) recycle::give(std::move(held_));
    held_sizes_.clear();
    frames_.clear();
    as_message_ = false;
    if (pending_.empty() && !under_way_ && !dropping_) return;
    pending_.clear();
    under_way_.reset();
    dropping_ = false;
}

void Channel::abandon_send(bool closing) {
    // A connection left in the middle of a message can carry nothing else:
    // its peer would take what follows for the rest of this one.
    if (under_way_ && !closing && under_way_->mid_message()) {
        std::shared_ptr<Pipe> pipe = under_way_;
        pipe->kill();
        if (socket_ != nullptr) socket_->remove_pipe(pipe);
    }
    clear_send();
}

int Channel::start_early(const uint8_t* data, size_t length, const Shared* owner) {
    Pipe* pipe = nullptr;
    bool drop = false;
    socket_->route(*this, pipe, drop);
    if (drop) {
        clear_send();
        dropping_ = true;
        return 0;
    }
    // A link takes whole messages only: the frames wait for the last.
    if (pipe == nullptr || pipe->carries_messages()) return EAGAIN;
    std::shared_ptr<Pipe> keep = pipe->peer_in_process() ? pipe->shared_from_this() : nullptr;
    if (!pipe->send(held_, pending_, data, length, true, out_id, out_time_left, owner)) {
        // Broken before the message began on it: the frame is held, and the
        // last frame routes the message again.
        if (pipe->owner == socket_ && pipe->dead()) socket_->remove_pipe(pipe->shared_from_this());
        return EAGAIN;
    }
    held_sizes_.clear();  // what was held went out
    under_way_ = pipe->shared_from_this();
    return 0;
}

bool Channel::hold(const uint8_t* data, size_t length, bool more, const Shared* owner) {
    try {
        held_sizes_.push_back(length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint8_t header[wire::max_header_size];
    size_t n = held_.empty() && pending_.empty()
                   ? wire::encode_first_header(header, more, length, out_id, out_time_left)
                   : wire::encode_header(header, more, length);
    if (owner != nullptr && length >= share_at) {
        // By reference, after whatever is held already.
        if (!held_.empty() && !pending_.adopt(held_)) return false;
        return pending_.copy(header, n) && pending_.share(*owner, data, length);
    }
    if (!pending_.empty())
        return pending_.copy(header, n, n + length) && pending_.copy(data, length);
    uint8_t* at = held_.grow(n + length);
    if (at == nullptr) return false;
    std::memcpy(at, header, n);
    if (length != 0) std::memcpy(at + n, data, length);
    return true;
}

int Channel::send(Lock& lock, const void* buffer, size_t length, int flags, const Shared* owner) {
    if (socket_ == nullptr) return ENOTSOCK;  // its socket was closed
    const bool more = (flags & KRO_SEND_MORE) != 0;
    if (oversized_) {
        // The rest of a message that no connection could take.
        oversized_ = more;
        return EMSGSIZE;
    }
    if (!sending()) {
        if (int err = socket_->start_send(*this)) return err;
        if (receiving()) abandon_receive();  // the pattern let the rest of it go
        out_charge = 0;
        out_frames_ = 0;
    }
    out_charge += length + (out_frames_++ != 0 ? wire::frame_cost : 0);
    const auto* data = static_cast<const uint8_t*>(buffer);
    if (under_way_ && out_charge > socket_->peer_takes(*under_way_)) {
        // Begun early, the message grew past what its peer takes: the part
        // that went out cannot be called back, so the connection goes with
        // it (as a last resort: a message is started early only once it is
        // large, and never when requests are kept to be sent again).
        abandon_send();
        oversized_ = more;
        return EMSGSIZE;
    }
    if (under_way_ || dropping_) {
        // The message has begun on a connection (or goes nowhere): this frame
        // follows at once.  A connection lost meanwhile takes it along.
        std::shared_ptr<Pipe> pipe = under_way_;
        if (pipe) pipe->send(held_, pending_, data, length, more, out_id, out_time_left, owner);
        if (!more) {
            clear_send();
            socket_->sent(*this, pipe.get());
            // Another channel may wait for this connection to be free.
            context_.loop().notify_senders(socket_);
        }
        return 0;
    }
    if (out_frames_ == 1) as_message_ = holds_as_message(more);
    if (as_message_) return send_as_message(lock, data, length, more);
    if (more) {
        bool large =
            length >= start_early_at || held_.size() + pending_.size() + length >= start_early_at;
        if (large && start_early(data, length, owner) == 0) return 0;
        if (!hold(data, length, true, owner)) {
            // Out of memory: the message is dropped whole, not sent in part.
            clear_send();
            dropping_ = true;
            return ENOMEM;
        }
        return 0;
    }
    if (socket_->keeps_copies()) keep_copy(data, length);
    int err = finish_send(lock, data, length, owner);
    if (err != 0 && err != EMSGSIZE && socket_ != nullptr) {
        // Not sent (it timed out): the last frame is the caller's again.
        if (as_message_) frames_.drop_last();  // gathered on its way to a link
        uncharge(length);
    }
    return err;
}

bool Channel::holds_as_message(bool more) {
    // A message kept to be sent again is sent whole from its frames, to
    // whichever connection it goes, now and later; a message of one frame
    // otherwise goes as it is.
    if (socket_->keeps_sent()) return true;
    if (!more) return false;
    // Encoded, as a byte stream writes it, for a stream that would take it
    // now; else as a message, which a link takes over as it is (and which
    // a stream that takes it after all encodes).
    Pipe* pipe = nullptr;
    bool drop = false;
    socket_->route(*this, pipe, drop);
    return !drop && (pipe == nullptr || pipe->carries_messages());
}

int Channel::send_as_message(Lock& lock, const uint8_t* data, size_t length, bool more) {
    if (!frames_.add(data, length)) {
        // Out of memory: the message is dropped whole, not sent in part.
        clear_send();
        dropping_ = more;
        return ENOMEM;
    }
    if (more) return 0;
    frames_.id = out_id;
    frames_.time_left = out_time_left;
    int err = finish_send(lock, nullptr, 0, nullptr);
    // Not sent (it timed out): the last frame is the caller's again, so
    // that sending it again does not hold it twice.
    if (err != 0 && err != EMSGSIZE && socket_ != nullptr) {
        frames_.drop_last();
        uncharge(length);
    }
    return err;
}

bool Channel::hold_as_message(const uint8_t* data, size_t length) {
    frames_.clear();
    frames_.id = out_id;
    frames_.time_left = out_time_left;  // as the first frame's header was made
    Frames::Reader reader(frames_, held_sizes_);
    bool ok = reader.feed(held_.data(), held_.size());
    while (ok && !pending_.empty()) {
        iovec iov[16];
        size_t total = 0;
        int count = pending_.gather(iov, 16, total);
        for (int i = 0; ok && i < count; ++i)
            ok = reader.feed(static_cast<const uint8_t*>(iov[i].iov_base), iov[i].iov_len);
        pending_.consume(total);
    }
    if (!ok || !frames_.add(data, length)) return false;
    held_.clear();
    pending_.clear();
    held_sizes_.clear();
    as_message_ = true;
    return true;
}

bool Channel::keeps_finished() const {
    return socket_->keeps_sent() ||
           (socket_->keeps_copies() && frames_.encoded_size() <= Socket::keep_copy_max);
}

void Channel::keep_copy(const uint8_t* data, size_t length) {
    kept.clear();
    if (!pending_.empty() || held_.size() + length + wire::max_header_size > Socket::keep_copy_max)
        return;  // too large to copy for nothing, most of the time
    kept.id = out_id;
    kept.time_left = out_time_left;
    Frames::Reader reader(kept, held_sizes_);
    if (!reader.feed(held_.data(), held_.size()) || !kept.add(data, length))
        kept.clear();  // not kept: it cannot be handed on, only lost
}

int Channel::finish_send(Lock& lock, const uint8_t* data, size_t length, const Shared* owner) {
    // Read from the clock before the first wait: a send that does not wait
    // reads no clock.
    Deadline deadline;
    bool timed = false;
    Spin spin;
    int spin_us = -1;  // found at the first wait
    Leaving leaving(context_);
    for (bool waited = false;; waited = true) {
        Pipe* pipe = nullptr;
        bool drop = false;
        socket_->route(*this, pipe, drop);
        if (pipe != nullptr && pipe->carries_messages() && !as_message_ &&
            (!held_.empty() || !pending_.empty()) && !hold_as_message(data, length)) {
            // Held encoded for a stream, it goes to a link after all: as
            // the message it is, which memory did not allow.
            clear_send();
            kept.clear();
            return ENOMEM;
        }
        // Held as a message, its last frame too; kept once sent, perhaps.
        const bool whole = as_message_;
        const bool keep = whole && keeps_finished();
        // With other threads on the socket's channels, a small message's
        // write is made without the lock, so that they go on meanwhile.
        const bool unlocked = pipe != nullptr && !whole && pending_.empty() &&
                              socket_->has_channels() &&
                              pipe->can_send_unlocked(held_.size(), length);
        std::shared_ptr<Pipe> alive = pipe != nullptr && (unlocked || pipe->peer_in_process())
                                          ? pipe->shared_from_this()
                                          : nullptr;
        if (unlocked) socket_->prepare_send(*this, *pipe);
        bool ok = pipe == nullptr ||
                  (unlocked ? pipe->send_unlocked(lock, held_, data, length, out_id, out_time_left)
                   : whole  ? pipe->send_frames(frames_, !keep, &held_)
                           : pipe->send(held_, pending_, data, length, false, out_id, out_time_left,
                                        owner));
        if (socket_ == nullptr) return ENOTSOCK;  // closed while the lock was let go
        if (unlocked && !ok) socket_->unprepare_send(*this);
        if (!ok) {
            // The connection had failed before any of the message went out
            // (its peer is gone): route the message again, which may mean
            // waiting for another peer or for a reconnect.
            if (pipe->owner == socket_ && pipe->dead())
                socket_->remove_pipe(pipe->shared_from_this());
            continue;
        }
        if (drop || pipe != nullptr) {
            // The kept message's buffers, done with, serve the next one.
            if (keep) std::swap(kept, frames_);
            clear_send();
            socket_->sent(*this, pipe);
            return 0;
        }
        if (int err = socket_->unroutable(*this)) {
            // No peer takes it (it is too large for every one): it fails alone.
            clear_send();
            kept.clear();
            return err;
        }
        // A wait past the deadline ends the call, whatever else happens.
        if (!timed) {
            deadline = Deadline::after_ms(send_timeout);
            timed = true;
        } else if (waited && !spin.spinning() && deadline.passed()) {
            return EAGAIN;
        }
        if (spin_us < 0) spin_us = wait_spin_us();
        if (spin.due(spin_us, deadline)) {
            if (int err = context_.pause(lock)) return err;
            if (socket_ == nullptr) return ENOTSOCK;  // closed meanwhile
            context_.poll_now();
            continue;
        }
        leaving.waited = true;
        if (int err = context_.wait(lock, deadline, this, true)) return err;
        if (socket_ == nullptr) return ENOTSOCK;  // closed meanwhile
    }
}

// ---- receiving -------------------------------------------------------------

namespace {
// A receiver's buffer offered to the connection its next message most
// likely comes from, for as long as the receive lasts.
class Offer {
public:
    explicit Offer(Channel& channel) : channel_(channel) {}
    Offer(const Offer&) = delete;
    Offer& operator=(const Offer&) = delete;
    ~Offer() {
        if (!pipe_) return;
        pipe_->withdraw();
        channel_.offer_withdrawn(into_);
        if (Socket* socket = channel_.socket(); socket != nullptr && pipe_->dead())
            socket->pipe_changed(pipe_);
    }
    void make(std::shared_ptr<Pipe> pipe, uint8_t* into, size_t room, uint32_t id, bool any_id) {
        if (!pipe || pipe->dead() || pipe->offered()) return;
        pipe_ = std::move(pipe);
        into_ = into;
        pipe_->offer(into, room, id, any_id);
    }
    bool made() const { return pipe_ != nullptr; }

private:
    Channel& channel_;
    std::shared_ptr<Pipe> pipe_;
    uint8_t* into_ = nullptr;
};
}  // namespace

int Channel::receive(Lock& lock, Frame& frame, uint8_t* into, size_t room) {
    if (socket_ == nullptr) return ENOTSOCK;  // its socket was closed
    if (sending()) return KRO_EFSM;           // in the middle of sending a message
    if (!receiving()) {
        if (int err = socket_->start_receive(*this)) return err;
        if (int err = next_message(lock, into, room)) {
            more_ = false;
            return err;
        }
        current_index_ = 0;
        current_offset_ = 0;
        current_bytes_ = current_.frames();
    }
    frame.size = current_.sizes[current_index_];
    frame.in_place = current_index_ == 0 && current_.first != nullptr;
    if (frame.in_place) {
        frame.data = current_.first;
    } else {
        frame.data = current_bytes_ + current_offset_;
        current_offset_ += frame.size;
    }
    ++current_index_;
    more_ = current_index_ < current_.sizes.size();
    if (!more_) socket_->received(*this);
    return 0;
}

int Channel::next_message(Lock& lock, uint8_t* into, size_t room) {
    Deadline deadline;  // read from the clock before the first wait, as for a send
    bool timed = false;
    bool may_read_first = true;
    bool waited = false;
    Spin spin;
    int spin_us = -1;  // found at the first wait
    uint64_t full_look_at = 0;
    Leaving leaving(context_);
    Offer offer(*this);
    if (socket_->fresh_input_due()) context_.poll_now();
    for (;;) {
        int err = socket_->take(*this, current_);
        if (err != EAGAIN) return err;
        uint32_t id = 0;
        bool any_id = false;
        if (into != nullptr && room >= wire::Decoder::offer_minimum && !offer.made() &&
            socket_->may_offer(*this, id, any_id))
            offer.make(socket_->likely_source(*this), into, room, id, any_id);
        if (may_read_first && read_first()) {
            may_read_first = false;
            continue;
        }
        may_read_first = false;
        if (!timed) {
            deadline = Deadline::after_ms(receive_timeout);
            timed = true;
        } else if (waited && !spin.spinning() && deadline.passed()) {
            if (receive_timeout > 0) socket_->receive_timed_out(*this);
            return EAGAIN;
        }
        if (spin_us < 0) spin_us = wait_spin_us();
        if (spin.due(spin_us, deadline)) {
            // Not a first wait any more: a plain read after the spin is
            // bounded by what is left of the time-out.
            waited = true;
            if ((err = spin_once(lock, full_look_at))) return err;
            continue;
        }
        leaving.waited = true;
        if ((err = socket_->wait_for_message(lock, *this, deadline, !waited))) return err;
        if (socket_ == nullptr) return ENOTSOCK;  // closed meanwhile
        waited = true;
    }
}

int Channel::wait_spin_us() {
    if (busy_poll_set || socket_ == nullptr) return busy_poll;
    if (std::shared_ptr<Pipe> source = socket_->likely_source(*this))
        return source->carries_messages() ? inproc_spin_us : 0;
    const auto& pipes = socket_->pipes();
    bool all_links = !pipes.empty() && std::all_of(pipes.begin(), pipes.end(), [](const auto& p) {
        return p->carries_messages();
    });
    return all_links ? inproc_spin_us : 0;
}

bool Channel::read_first() {
    // When the peer is this thread or quick, the reply is often in the kernel
    // already: one read then saves a wait.  When that read finds nothing,
    // the next receives go straight to the wait for a while.
    if (skip_read_first_ > 0) {
        --skip_read_first_;
        return false;
    }
    int got = read_likely_source();
    if (got < 0) return false;
    if (got == 0) skip_read_first_ = read_first_skips;
    return true;
}

int Channel::read_likely_source(bool spinning) {
    std::shared_ptr<Pipe> pipe = socket_->likely_source(*this);
    if (!pipe || pipe->dead() || pipe->read_blocked || !pipe->wants_input()) return -1;
    if (spinning) pipe->spun_on();
    size_t before = pipe->inbox().size();
    pipe->read_input();
    bool got = pipe->inbox().size() > before;
    // A spin finds nothing most of the time, which says nothing of how
    // the pipe is best read, and changes nothing for its socket to see.
    if (spinning && !got && !pipe->dead()) return 0;
    pipe->read_outside_loop(got);
    socket_->pipe_changed(pipe);
    return got ? 1 : 0;
}

int Channel::spin_once(Lock& lock, uint64_t& full_look_at) {
    if (int err = context_.pause(lock)) return err;
    if (socket_ == nullptr) return ENOTSOCK;  // closed meanwhile
    // Mostly a read of the connection the message most likely comes from
    // (one system call on a stream, none on a link); every few microseconds
    // everything else the context has to do, and always when no connection
    // stands out.
    const uint64_t now = ticks::now();
    if (full_look_at == 0) full_look_at = now + spin_full_look_ticks();
    if (now < full_look_at && read_likely_source(true) >= 0) return 0;
    context_.poll_now();
    full_look_at = ticks::now() + spin_full_look_ticks();
    return 0;
}

uint64_t Channel::spin_full_look_ticks() {
    static const uint64_t ticks = [] {
        const ticks::Rate& r = ticks::rate();
        const double ns = spin_full_look_us * 1000.0;
        return static_cast<uint64_t>(r.counter ? ns / r.ns_per_tick : ns);
    }();
    return ticks;
}

Shared Channel::share_current() {
    if (!current_shared_)
        current_shared_ = current_.shared ? current_.shared : Shared::adopt(current_.body);
    return current_shared_;
}

void Channel::frame_consumed() {
    if (!more_ && current_index_ >= current_.sizes.size() && !current_.sizes.empty())
        abandon_receive();
}

void Channel::abandon_receive() {
    if (current_shared_) {
        current_shared_ = Shared{};  // message objects may still hold it
    } else {
        recycle::give(std::move(current_.body));
    }
    recycle::give(std::move(current_.sizes));
    current_ = wire::Message{};
    current_bytes_ = nullptr;
    current_index_ = current_offset_ = 0;
    more_ = false;
}

// ---- options and events ----------------------------------------------------

static_assert(KRO_OPTION_RECEIVE_TIMEOUT == 27 && KRO_OPTION_SEND_TIMEOUT == 28 &&
                  KRO_OPTION_RECEIVE_MORE == 13 && KRO_OPTION_FD == 14 && KRO_OPTION_EVENTS == 15 &&
                  KRO_OPTION_REQUEST_TIME_LEFT == 48 && KRO_OPTION_PEER_ADDRESS == 49 &&
                  KRO_OPTION_PEER_UID == 50 && KRO_OPTION_PEER_GID == 51 &&
                  KRO_OPTION_PEER_PID == 52 && KRO_OPTION_PEER_CERTIFICATE_SUBJECT == 53 &&
                  KRO_OPTION_BUSY_POLL == 54,
              "Channel::own_option names these options by number");

int Channel::request_time_left(int& ms) const {
    if (socket_ != nullptr && socket_->type() != KRO_SOCKET_REPLY) return EINVAL;
    if (!took_request) return KRO_EFSM;
    if (request_deadline.is_never()) {
        ms = -1;
        return 0;
    }
    ms = request_deadline.timeout_ms();  // rounded up: 0 only once it has passed
    return 0;
}

int Channel::set_option(int option, const void* value, size_t length) {
    if (value == nullptr) return EFAULT;
    if (length != sizeof(int)) return EINVAL;
    int v;
    std::memcpy(&v, value, sizeof v);
    if (option == KRO_OPTION_BUSY_POLL) {
        if (v < 0) return EINVAL;
        busy_poll = v;
        busy_poll_set = true;
        return 0;
    }
    if (option != KRO_OPTION_SEND_TIMEOUT && option != KRO_OPTION_RECEIVE_TIMEOUT) return EINVAL;
    if (v < -1) return EINVAL;
    (option == KRO_OPTION_SEND_TIMEOUT ? send_timeout : receive_timeout) = v;
    return 0;
}

int Channel::get_option(int option, void* value, size_t* length) {
    if (value == nullptr || length == nullptr) return EFAULT;
    if (option == KRO_OPTION_PEER_ADDRESS)
        return copy_string_out(peer ? peer->address : std::string(), value, length);
    if (option == KRO_OPTION_PEER_CERTIFICATE_SUBJECT)
        return copy_string_out(peer ? peer->certificate_subject : std::string(), value, length);
    if (*length < sizeof(int)) return EINVAL;
    int v;
    switch (option) {
    case KRO_OPTION_PEER_UID:
        v = peer ? peer->uid : -1;
        break;
    case KRO_OPTION_PEER_GID:
        v = peer ? peer->gid : -1;
        break;
    case KRO_OPTION_PEER_PID:
        v = peer ? peer->pid : -1;
        break;
    case KRO_OPTION_FD:
        if (int err = external_fd(v)) return err;
        break;
    case KRO_OPTION_EVENTS:
        v = read_events();
        break;
    case KRO_OPTION_RECEIVE_MORE:
        v = more_ ? 1 : 0;
        break;
    case KRO_OPTION_SEND_TIMEOUT:
        v = send_timeout;
        break;
    case KRO_OPTION_RECEIVE_TIMEOUT:
        v = receive_timeout;
        break;
    case KRO_OPTION_BUSY_POLL:
        v = busy_poll;
        break;
    case KRO_OPTION_REQUEST_TIME_LEFT:
        if (int err = request_time_left(v)) return err;
        break;
    default:
        return EINVAL;
    }
    std::memcpy(value, &v, sizeof v);
    *length = sizeof v;
    return 0;
}

int Channel::events() {
    if (socket_ == nullptr) return KRO_POLLERR;
    if (more_) return KRO_POLLIN;  // the next frame of a message is here
    return socket_->channel_events(*this);
}

void Channel::notify_events(bool always) {
    if (!external_) return;
    if (always || (events() & ~external_->reported) != 0) event::signal_wakeup(external_->signal);
}

Channel::ExternalFd::~ExternalFd() {
    if (epoll >= 0) ::close(epoll);
    if (signal >= 0) ::close(signal);
}

int Channel::external_fd(int& fd) {
    if (!external_) {
        auto ext = std::make_unique<ExternalFd>();
        ext->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        ext->signal = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (ext->epoll < 0 || ext->signal < 0) return errno;
        for (int watched : {context_.loop().fd(), ext->signal}) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = watched;
            if (::epoll_ctl(ext->epoll, EPOLL_CTL_ADD, watched, &ev) != 0) return errno;
        }
        // Nobody may sleep in the context's own loop to hear of its
        // connections and timers: they all stay in its epoll set.
        context_.watch_all();
        external_ = std::move(ext);
        socket_->watch_events(*this);
        notify_events();
    }
    fd = external_->epoll;
    return 0;
}

int Channel::read_events() {
    if (external_) event::drain_wakeup(external_->signal);
    context_.poll_now();
    int v = events();
    if (external_) external_->reported = v;
    return v;
}

}  // namespace kro
