// socket.cpp - options, endpoints, connections, and the send and receive
// paths that the patterns share.
#include "core/socket.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/context.hpp"
#include "core/recycle.hpp"
#include "event/wakeup.hpp"
#include "kro.h"

namespace kro {

namespace {
constexpr int accept_pause_ms = 100;  // after running out of descriptors
constexpr int accepts_per_event = 32;

// Whether the transport's listeners can tell who connected.
bool knows_peers(const transport::Transport& t) {
    uid_t uid = 0;
    gid_t gid = 0;
    return t.peer_credentials(-1, uid, gid) == 0;
}
}  // namespace

Binding::Binding(Socket& owner_socket, const transport::Transport& t,
                 std::unique_ptr<transport::Listener> l)
    : owner(owner_socket),
      transport(t),
      listener(std::move(l)),
      resume([this] { watch.set(EPOLLIN); }) {}

void Binding::on_events(uint32_t) { owner.accept_from(*this); }

Connector::Connector(Socket& owner_socket, transport::Endpoint ep)
    : owner(owner_socket), endpoint(std::move(ep)), retry([this] { owner.retry(*this); }) {}

void Connector::on_events(uint32_t) { owner.finish_connect(*this); }

Socket::Socket(Context& context, int type) : context_(context), type_(type) {}

Socket::~Socket() = default;

// ---- endpoints ---------------------------------------------------------

int Socket::bind(const char* endpoint) {
    transport::Endpoint ep;
    if (int err = transport::parse(endpoint, true, ep)) return err;
    // An allow-list that could not be enforced on this endpoint would let
    // everyone in: refuse the bind instead.
    if (access_.restricted() && !knows_peers(*ep.transport)) return EINVAL;
    std::shared_ptr<transport::StreamMaker> streams;
    if (int err = ep.transport->make_streams(ep.address, true, tls_.settings(), streams))
        return err;
    transport::ListenOptions listen_options;
    listen_options.file_mode = access_.file_mode();
    std::unique_ptr<transport::Listener> listener;
    if (int err = ep.transport->listen_with(ep.address, listen_options, listener)) return err;
    auto binding = std::make_unique<Binding>(*this, *ep.transport, std::move(listener));
    binding->streams = std::move(streams);
    if (int err = binding->watch.start(context_.loop(), binding->listener->fd(), *binding, EPOLLIN))
        return err;
    last_endpoint_ = binding->listener->endpoint();
    bindings_.push_back(std::move(binding));
    return 0;
}

int Socket::connect(const char* endpoint) {
    transport::Endpoint ep;
    if (int err = transport::parse(endpoint, false, ep)) return err;
    std::shared_ptr<transport::StreamMaker> streams;
    if (int err = ep.transport->make_streams(ep.address, false, tls_.settings(), streams))
        return err;
    connectors_.push_back(std::make_unique<Connector>(*this, std::move(ep)));
    Connector& c = *connectors_.back();
    c.text = endpoint;
    c.streams = std::move(streams);
    int err = try_connect(c);
    // Nobody listens yet: the connection forms on a later attempt.
    if (err != 0 && !c.endpoint.transport->transient(err)) {
        connectors_.pop_back();
        return err;
    }
    return 0;
}

std::shared_ptr<Pipe> Socket::make_pipe(int fd, transport::StreamMaker* streams) {
    try {
        std::unique_ptr<transport::Stream> stream;
        if (streams != nullptr && !(stream = streams->wrap(fd))) throw std::bad_alloc();
        return std::make_shared<Pipe>(context_, fd, type_,
                                      options_.max_message < 0
                                          ? wire::hard_max_message
                                          : static_cast<uint64_t>(options_.max_message),
                                      static_cast<size_t>(options_.receive_hwm), std::move(stream));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return nullptr;
    }
}

int Socket::try_connect(Connector& c) {
    c.attempt = c.endpoint.transport->start_connect(c.endpoint.address);
    if (!c.attempt) {
        c.retry.start_after_ms(context_.loop().timers(), options_.reconnect_interval);
        return ENOMEM;
    }
    int wait_fd = c.attempt->wait_fd();
    if (wait_fd < 0) {
        finish_connect(c);
        return c.pipe ? 0 : c.last_error;
    }
    if (int err = c.attempt_watch.start(context_.loop(), wait_fd, c, EPOLLIN)) {
        c.attempt.reset();
        c.retry.start_after_ms(context_.loop().timers(), options_.reconnect_interval);
        return err;
    }
    return 0;  // pending: finish_connect runs when the descriptor is ready
}

void Socket::finish_connect(Connector& c) {
    c.attempt_watch.stop();
    bool in_progress = false;
    int fd = c.attempt ? c.attempt->finish(in_progress) : -ENOMEM;
    // Kept while its connection is being made, should that one fail with
    // another address of the name left to try (see remove_pipe).
    if (fd < 0 || !in_progress || !c.attempt->more()) c.attempt.reset();
    c.last_error = fd < 0 ? -fd : 0;
    std::shared_ptr<Pipe> pipe = fd < 0 ? nullptr : make_pipe(fd, c.streams.get());
    if (!pipe) {
        if (fd >= 0) c.last_error = ENOMEM;
        peer_error_.set(c.text, kro_strerror(c.last_error));
        c.retry.start_after_ms(context_.loop().timers(), options_.reconnect_interval);
        return;
    }
    // A stream's connection takes requests once its handshake is done.
    pipe->connecting = in_progress || pipe->has_stream();
    c.pipe = pipe;
    attach(pipe, &c);
    context_.wake();  // a new peer may be what a waiter wants
}

void Socket::retry(Connector& c) {
    if (c.pipe) return;
    if (!c.attempt) {
        try_connect(c);
    } else if (!c.attempt_watch.active()) {
        finish_connect(c);  // the name's next address
    }
}

bool Socket::all_connected() const {
    for (const auto& c : connectors_)
        if (!c->pipe || c->pipe->connecting) return false;
    return true;
}

void Socket::accept_from(Binding& binding) {
    for (int i = 0; i < accepts_per_event; ++i) {
        int fd = binding.listener->accept();
        if (fd == -EAGAIN || fd == -EINTR || fd == -ECONNABORTED) return;
        if (fd < 0) {
            // Out of descriptors or memory: leave the connection pending in
            // the kernel and look again a little later.
            binding.watch.set(0);
            binding.resume.start_after_ms(context_.loop().timers(), accept_pause_ms);
            return;
        }
        if (!admits(binding, fd)) {
            peer_error_.set(accepted_from(binding.listener->endpoint(), fd),
                            "a peer the allow-lists do not admit");
            ::close(fd);
            continue;
        }
        std::shared_ptr<Pipe> pipe = make_pipe(fd, binding.streams.get());
        if (!pipe) return;
        pipe->binding = &binding;
        attach(pipe, nullptr);
    }
}

bool Socket::admits(const Binding& binding, int fd) const {
    if (!access_.restricted()) return true;
    uid_t uid = 0;
    gid_t gid = 0;
    // A peer whose ids cannot be read is not admitted either.
    return binding.transport.peer_credentials(fd, uid, gid) == 0 && access_.admits(uid, gid);
}

// ---- connections -------------------------------------------------------

void Socket::attach(const std::shared_ptr<Pipe>& pipe, Connector* connector) {
    pipe->owner = this;
    pipe->connector = connector;
    pipe->owner_index = pipes_.size();
    pipes_.push_back(pipe);
    // Send our greeting now, take whatever the peer has already sent, and
    // watch the connection from now on.
    pipe->flush();
    pipe->start_liveness(options_.liveness);
    pipe->read_input();
    pipe->start_watch();
    on_attach(pipe);
    pipe_changed(pipe);
}

void Socket::pipe_changed(const std::shared_ptr<Pipe>& pipe) {
    if (!pipe->dead() && pipe->greeted() && pipe->peer_type() != peer_type()) {
        pipe->note_fault("a peer of the wrong socket type (" + std::to_string(pipe->peer_type()) +
                         "; this socket takes peers of type " + std::to_string(peer_type()) + ")");
        pipe->kill();
        pipe->drop_input();  // nothing from a peer of the wrong kind
    }
    if (!pipe->inbox().empty()) on_input(pipe);
    if (!pipe->dead()) on_output(pipe);
    if (pipe->dead()) remove_pipe(pipe);
    notify_events();
}

void Socket::remove_pipe(const std::shared_ptr<Pipe>& pipe) {
    if (pipe->owner != this) return;
    note_pipe_fault(*pipe);
    // The pattern keeps the pipe while it holds whole messages that arrived
    // before the connection went: they are still delivered.
    on_remove(pipe);
    pipe->kill();
    pipe->owner = nullptr;
    if (Connector* c = pipe->connector) {
        c->pipe.reset();
        // A connection that failed before it was made (refused, or not made
        // within the handshake time-out) goes on to the name's next address
        // at once; the name is resolved again only once every one failed.
        bool next_address = pipe->connecting && c->attempt && c->attempt->more();
        if (!next_address) c->attempt.reset();
        c->retry.start_after_ms(context_.loop().timers(),
                                next_address ? 0 : options_.reconnect_interval);
        pipe->connector = nullptr;
    }
    size_t at = pipe->owner_index;
    if (at < pipes_.size() && pipes_[at] == pipe) {
        pipes_[at] = std::move(pipes_.back());
        pipes_[at]->owner_index = at;
        pipes_.pop_back();
    }
}

void Socket::note_pipe_fault(const Pipe& pipe) {
    // A client that leaves is no fault of a server's; a server that closes
    // is worth telling a client.
    if (pipe.fault().empty() || (pipe.fault_is_close() && pipe.connector == nullptr)) return;
    if (pipe.connector != nullptr) {
        peer_error_.set(pipe.connector->text, pipe.fault());
    } else if (pipe.binding != nullptr) {
        peer_error_.set(accepted_from(pipe.binding->listener->endpoint(), pipe.fd()), pipe.fault());
    }
}

void Socket::shut_down() {
    bindings_.clear();  // closes the listeners and removes their files
    for (auto& p : pipes_) {
        p->owner = nullptr;
        p->connector = nullptr;
        if (p->has_output() && !p->dead() && options_.linger != 0) {
            context_.linger(p, options_.linger);
        } else {
            p->kill();
        }
    }
    pipes_.clear();
    connectors_.clear();
    abandon_send();
}

// ---- sending and receiving ---------------------------------------------

namespace {
// The frames of a message are held back until its last one, so that a
// message of small frames leaves in one write.  Once a frame this large
// comes, or this much is held, the message starts on its connection if one
// is ready: from then on its frames go to the kernel as they are sent.
constexpr size_t start_early_at = size_t{64} * 1024;
// Frames of message objects at least this large are held by reference.
constexpr size_t share_at = size_t{4} * 1024;
}  // namespace

void Socket::abandon_send() {
    held_.clear();
    if (held_.capacity() > Outbox::coalesce_limit) recycle::give(std::move(held_));
    if (pending_.empty() && !under_way_ && !dropping_) return;
    pending_.clear();
    under_way_.reset();
    dropping_ = false;
}

int Socket::start_early(const uint8_t* data, size_t length, const Shared* owner) {
    Pipe* pipe = nullptr;
    bool drop = false;
    route(pipe, drop);
    if (drop) {
        abandon_send();
        dropping_ = true;
        return 0;
    }
    if (pipe == nullptr) return EAGAIN;
    std::shared_ptr<Pipe> keep = pipe->peer_in_process() ? pipe->shared_from_this() : nullptr;
    if (!pipe->send(held_, pending_, data, length, true, owner)) {
        // Broken before the message began on it: the frame is held, and the
        // last frame routes the message again.
        if (pipe->owner == this && pipe->dead()) remove_pipe(pipe->shared_from_this());
        return EAGAIN;
    }
    under_way_ = pipe->shared_from_this();
    return 0;
}

bool Socket::hold(const uint8_t* data, size_t length, const Shared* owner) {
    uint8_t header[wire::max_header_size];
    size_t n = wire::encode_header(header, true, length);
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

int Socket::send(Lock& lock, const void* buffer, size_t length, int flags, const Shared* owner) {
    if (!can_send()) return KRO_EFSM;
    const auto* data = static_cast<const uint8_t*>(buffer);
    const bool more = (flags & KRO_SEND_MORE) != 0;
    if (under_way_ || dropping_) {
        // The message has begun on a connection (or goes nowhere): this frame
        // follows at once.  A connection lost meanwhile takes it along.
        std::shared_ptr<Pipe> pipe = under_way_;
        if (pipe) pipe->send(held_, pending_, data, length, more, owner);
        if (!more) {
            abandon_send();
            sent(pipe.get());
        }
        return 0;
    }
    if (more) {
        bool large =
            length >= start_early_at || held_.size() + pending_.size() + length >= start_early_at;
        if (large && start_early(data, length, owner) == 0) return 0;
        if (!hold(data, length, owner)) {
            // Out of memory: the message is dropped whole, not sent in part.
            abandon_send();
            dropping_ = true;
            return ENOMEM;
        }
        return 0;
    }
    // Read from the clock before the first wait: a send that does not wait
    // reads no clock.
    Deadline deadline;
    bool timed = false;
    for (bool waited = false;; waited = true) {
        Pipe* pipe = nullptr;
        bool drop = false;
        route(pipe, drop);
        std::shared_ptr<Pipe> keep =
            pipe != nullptr && pipe->peer_in_process() ? pipe->shared_from_this() : nullptr;
        if (pipe != nullptr && !pipe->send(held_, pending_, data, length, false, owner)) {
            // The connection had failed before any of the message went out
            // (its peer is gone): route the message again, which may mean
            // waiting for another peer or for a reconnect.
            if (pipe->owner == this && pipe->dead()) remove_pipe(pipe->shared_from_this());
            continue;
        }
        if (drop || pipe != nullptr) {
            abandon_send();
            sent(pipe);
            return 0;
        }
        // A wait past the deadline ends the call, whatever else happens.
        if (!timed) {
            deadline = Deadline::after_ms(options_.send_timeout);
            timed = true;
        } else if (waited && deadline.passed()) {
            return EAGAIN;
        }
        if (int err = context_.wait(lock, deadline)) return err;
    }
}

namespace {
// A receiver's buffer offered to the connection its next message most
// likely comes from, for as long as the receive lasts.
class Offer {
public:
    explicit Offer(Socket& socket) : socket_(socket) {}
    Offer(const Offer&) = delete;
    Offer& operator=(const Offer&) = delete;
    ~Offer() {
        if (!pipe_) return;
        pipe_->withdraw();
        if (pipe_->dead()) socket_.pipe_changed(pipe_);
    }
    void make(std::shared_ptr<Pipe> pipe, uint8_t* into, size_t room) {
        if (!pipe || pipe->dead()) return;
        pipe_ = std::move(pipe);
        pipe_->offer(into, room);
    }
    bool made() const { return pipe_ != nullptr; }

private:
    Socket& socket_;
    std::shared_ptr<Pipe> pipe_;
};
}  // namespace

int Socket::receive(Lock& lock, Frame& frame, uint8_t* into, size_t room) {
    if (!can_receive()) return KRO_EFSM;
    if (current_index_ >= current_.sizes.size()) {
        Deadline deadline;  // read from the clock before the first wait, as for a send
        bool timed = false;
        bool may_read_first = true;
        bool waited = false;
        Offer offer(*this);
        if (fresh_input_due()) context_.poll_now();
        for (;;) {
            int err = take(current_);
            if (err == 0) break;
            if (err != EAGAIN) {
                more_ = false;
                return err;
            }
            if (into != nullptr && room >= wire::Decoder::offer_minimum && !offer.made())
                offer.make(likely_source(), into, room);
            if (may_read_first && read_first()) {
                may_read_first = false;
                continue;
            }
            may_read_first = false;
            if (!timed) {
                deadline = Deadline::after_ms(options_.receive_timeout);
                timed = true;
            } else if (waited && deadline.passed()) {
                return EAGAIN;
            }
            if ((err = wait_for_message(lock, deadline, !waited))) return err;
            waited = true;
        }
        current_index_ = 0;
        current_offset_ = 0;
        current_bytes_ = current_.body.data();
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
    if (!more_) received();
    return 0;
}

Shared Socket::share_current() {
    if (!current_shared_) current_shared_ = Shared::adopt(current_.body);
    return current_shared_;
}

int Socket::wait_for_message(Lock& lock, Deadline deadline, bool first_wait) {
    // A plain read is bounded by the whole receive time-out, so it serves
    // the first wait of a receive only; later waits have less time left.
    int timeout = options_.receive_timeout;
    if (timeout < 0 || (timeout > 0 && first_wait)) {
        std::shared_ptr<Pipe> pipe = likely_source();
        if (pipe && context_.may_block_reading(*this, *pipe))
            return context_.wait_reading(lock, pipe, timeout);
    }
    return context_.wait(lock, deadline);
}

bool Socket::read_first() {
    // When the peer is this thread or quick, the reply is often in the kernel
    // already: one read then saves a wait.  When that read finds nothing,
    // the next receives go straight to the wait for a while.
    if (skip_read_first_ > 0) {
        --skip_read_first_;
        return false;
    }
    std::shared_ptr<Pipe> pipe = likely_source();
    if (!pipe || pipe->dead() || pipe->read_blocked || !pipe->wants_input()) return false;
    size_t before = pipe->inbox().size();
    pipe->read_input();
    bool got = pipe->inbox().size() > before;
    pipe->read_outside_loop(got);
    pipe_changed(pipe);
    if (!got) skip_read_first_ = read_first_skips;
    return true;
}

void Socket::frame_consumed() {
    if (!more_ && current_index_ >= current_.sizes.size()) {
        if (current_shared_) {
            current_shared_ = Shared{};  // message objects may still hold it
        } else {
            recycle::give(std::move(current_.body));
        }
        recycle::give(std::move(current_.sizes));
        current_ = wire::Message{};
        current_bytes_ = nullptr;
        current_index_ = current_offset_ = 0;
    }
}

// ---- options -----------------------------------------------------------

int Socket::set_option(int option, const void* value, size_t length) {
    if (value == nullptr) return EFAULT;
    if (TlsOptions::handles(option)) return tls_.set(option, value, length);
    if (length != sizeof(int)) return EINVAL;
    int v;
    std::memcpy(&v, value, sizeof v);
    switch (option) {
    case KRO_OPTION_SEND_TIMEOUT:
    case KRO_OPTION_RECEIVE_TIMEOUT:
    case KRO_OPTION_LINGER:
        if (v < -1) return EINVAL;
        (option == KRO_OPTION_SEND_TIMEOUT      ? options_.send_timeout
         : option == KRO_OPTION_RECEIVE_TIMEOUT ? options_.receive_timeout
                                                : options_.linger) = v;
        return 0;
    case KRO_OPTION_SEND_HWM:
    case KRO_OPTION_RECEIVE_HWM:
        if (v < 1) return EINVAL;
        if (option == KRO_OPTION_SEND_HWM) {
            options_.send_hwm = v;
        } else {
            options_.receive_hwm = v;
            for (auto& p : pipes_) p->set_receive_hwm(static_cast<size_t>(v));
        }
        return 0;
    case KRO_OPTION_MAX_MESSAGE_SIZE: {
        if (v < -1) return EINVAL;
        options_.max_message = v;
        uint64_t max = v < 0 ? wire::hard_max_message : static_cast<uint64_t>(v);
        for (auto& p : pipes_) p->set_max_message(max);
        return 0;
    }
    case KRO_OPTION_RECONNECT_INTERVAL:
        if (v < 1) return EINVAL;
        options_.reconnect_interval = v;
        return 0;
    case KRO_OPTION_HEARTBEAT_INTERVAL:
    case KRO_OPTION_HEARTBEAT_TIMEOUT: {
        if (v < 0) return EINVAL;
        Liveness& l = options_.liveness;
        (option == KRO_OPTION_HEARTBEAT_INTERVAL ? l.heartbeat_interval : l.heartbeat_timeout) = v;
        for (auto& p : pipes_) p->set_heartbeats(l.heartbeat_interval, l.heartbeat_timeout);
        return 0;
    }
    case KRO_OPTION_HANDSHAKE_TIMEOUT:
        if (v < 0) return EINVAL;
        options_.liveness.handshake_timeout = v;
        return 0;
    case KRO_OPTION_IPC_FILE_MODE:
    case KRO_OPTION_ALLOW_UID:
    case KRO_OPTION_ALLOW_GID:
        return set_access(option, v);
    default:
        return EINVAL;
    }
}

int Socket::set_access(int option, int value) {
    // A list and an endpoint that cannot tell who its peers are never go
    // together: the bind is refused while a list is set, and so is a list
    // while such an endpoint is bound.  Clearing a list is always allowed.
    bool adds = option != KRO_OPTION_IPC_FILE_MODE && value >= 0;
    for (const auto& b : bindings_)
        if (adds && !knows_peers(b->transport)) return EINVAL;
    return access_.set(option, value);
}

// ---- events ----------------------------------------------------------------

int Socket::events() {
    if (more_) return KRO_POLLIN;  // the next frame of a message is here
    return pattern_events();
}

void Socket::notify_events(bool always) {
    if (!external_) return;
    if (always || (events() & ~external_->reported) != 0) event::signal_wakeup(external_->signal);
}

Socket::ExternalFd::~ExternalFd() {
    if (epoll >= 0) ::close(epoll);
    if (signal >= 0) ::close(signal);
}

int Socket::external_fd(int& fd) {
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
        notify_events();
    }
    fd = external_->epoll;
    return 0;
}

int Socket::read_events() {
    if (external_) event::drain_wakeup(external_->signal);
    context_.poll_now();
    int v = events();
    if (external_) external_->reported = v;
    return v;
}

int Socket::get_option(int option, void* value, size_t* length) {
    if (value == nullptr || length == nullptr) return EFAULT;
    if (option == KRO_OPTION_LAST_ENDPOINT) return copy_string_out(last_endpoint_, value, length);
    if (option == KRO_OPTION_LAST_PEER_ERROR)
        return copy_string_out(peer_error_.text(), value, length);
    if (TlsOptions::handles(option)) return tls_.get(option, value, length);
    if (*length < sizeof(int)) return EINVAL;
    int v;
    switch (option) {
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
        v = options_.send_timeout;
        break;
    case KRO_OPTION_RECEIVE_TIMEOUT:
        v = options_.receive_timeout;
        break;
    case KRO_OPTION_LINGER:
        v = options_.linger;
        break;
    case KRO_OPTION_SEND_HWM:
        v = options_.send_hwm;
        break;
    case KRO_OPTION_RECEIVE_HWM:
        v = options_.receive_hwm;
        break;
    case KRO_OPTION_MAX_MESSAGE_SIZE:
        v = options_.max_message;
        break;
    case KRO_OPTION_RECONNECT_INTERVAL:
        v = options_.reconnect_interval;
        break;
    case KRO_OPTION_HEARTBEAT_INTERVAL:
        v = options_.liveness.heartbeat_interval;
        break;
    case KRO_OPTION_HEARTBEAT_TIMEOUT:
        v = options_.liveness.heartbeat_timeout;
        break;
    case KRO_OPTION_HANDSHAKE_TIMEOUT:
        v = options_.liveness.handshake_timeout;
        break;
    case KRO_OPTION_IPC_FILE_MODE:
        v = access_.file_mode();
        break;
    default:
        return EINVAL;
    }
    std::memcpy(value, &v, sizeof v);
    *length = sizeof v;
    return 0;
}

}  // namespace kro
