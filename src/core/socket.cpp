// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// socket.cpp - options, endpoints, connections and channels; the send and
// receive paths are the channels' (channel.cpp).
#include "core/socket.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/context.hpp"
#include "kro.h"
#include "message/recycle.hpp"

namespace kro {

namespace {
constexpr int accept_pause_ms = 100;  // after running out of descriptors
constexpr int accepts_per_event = 32;
constexpr int closing_accepts = 65536;  // more than any listen backlog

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

void Binding::on_events(uint32_t) { owner.accept_from(*this, accepts_per_event); }

Connector::Connector(Socket& owner_socket, transport::Endpoint ep)
    : owner(owner_socket), endpoint(std::move(ep)), retry([this] { owner.retry(*this); }) {}

Socket::Socket(Context& context, int type)
    : context_(context), type_(type), close_timer_([this] { finish_closing(); }) {}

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
        return err == transport::pair_incomplete ? EINVAL : err;
    transport::ListenOptions listen_options;
    listen_options.file_mode = access_.file_mode();
    std::unique_ptr<transport::Listener> listener;
    if (int err = ep.transport->listen_with(ep.address, listen_options, listener)) return err;
    auto binding = std::make_unique<Binding>(*this, *ep.transport, std::move(listener));
    binding->streams = std::move(streams);
    binding->address = std::move(ep.address);
    binding->text = endpoint;
    if (int err = binding->watch.start(context_.loop(), binding->listener->fd(), *binding, EPOLLIN))
        return err;
    last_endpoint_ = binding->listener->endpoint();
    bindings_.push_back(std::move(binding));
    tell(Event::listening, last_endpoint_);
    return 0;
}

int Socket::connect(const char* endpoint) {
    transport::Endpoint ep;
    if (int err = transport::parse(endpoint, false, ep)) return err;
    std::shared_ptr<transport::StreamMaker> streams;
    if (int err = ep.transport->make_streams(ep.address, false, tls_.settings(), streams))
        return err == transport::pair_incomplete ? EINVAL : err;
    if (ep.transport->names_host(ep.address))
        return connect_name(endpoint, std::move(ep), std::move(streams));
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

std::shared_ptr<Pipe> Socket::make_pipe(int fd, const transport::Transport& transport,
                                        transport::StreamMaker* streams) {
    // A link's descriptor is the link's to close, with the link.
    std::shared_ptr<transport::Link> link = transport.link(fd);
    try {
        std::unique_ptr<transport::Stream> stream;
        if (streams != nullptr && !(stream = streams->wrap(fd))) throw std::bad_alloc();
        return std::make_shared<Pipe>(
            context_, fd, type_,
            options_.max_message < 0 ? wire::hard_max_message
                                     : static_cast<uint64_t>(options_.max_message),
            static_cast<size_t>(options_.receive_hwm), std::move(stream), link);
    } catch (const std::bad_alloc&) {
        if (link) {
            link->close(link->end_of(fd));
        } else {
            ::close(fd);
        }
        return nullptr;
    }
}

int Socket::try_connect(Connector& c) {
    bool in_progress = false;
    int fd = c.endpoint.transport->connect(c.endpoint.address, in_progress);
    c.last_error = fd < 0 ? -fd : 0;
    std::shared_ptr<Pipe> pipe =
        fd < 0 ? nullptr : make_pipe(fd, *c.endpoint.transport, c.streams.get());
    if (!pipe) {
        if (fd >= 0) c.last_error = ENOMEM;
        peer_error_.set(c.text, kro_strerror(c.last_error));
        counts_.connect_failures.add();
        tell(Event::connect_failed, c.text, {}, kro_strerror(c.last_error));
        schedule_retry(c);
        return c.last_error;
    }
    // A stream's connection takes requests once its handshake is done.
    pipe->connecting = in_progress || pipe->has_stream();
    c.pipe = pipe;
    attach(pipe, &c);
    context_.wake();  // a new peer may be what a waiter wants
    return 0;
}

void Socket::schedule_retry(Connector& c) {
    if (closing_) return;  // a closing socket connects no more
    c.retry.start_after_ms(
        context_.loop().timers(),
        c.backoff.next(options_.reconnect_interval, options_.reconnect_interval_max));
}

void Socket::retry(Connector& c) {
    if (!c.pipe && !c.retired) try_connect(c);
}

bool Socket::all_connected() const {
    for (const auto& c : connectors_)
        if (!c->pipe || c->pipe->connecting) return false;
    // A name with no address yet has no connection either.
    for (const auto& n : names_)
        if (!has_address(*n)) return false;
    return true;
}

void Socket::accept_from(Binding& binding, int limit) {
    for (int i = 0; i < limit; ++i) {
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
            static const std::string why = "a peer the allow-lists do not admit";
            peer_error_.set(accepted_from(binding.listener->endpoint(), fd), why);
            counts_.refused.add();
            if (telling())
                tell(Event::refused, binding.listener->endpoint(), peer_address(fd), why);
            ::close(fd);
            continue;
        }
        std::shared_ptr<Pipe> pipe = make_pipe(fd, binding.transport, binding.streams.get());
        if (!pipe) return;
        pipe->binding = &binding;
        counts_.accepts.add();
        if (telling()) tell(Event::accepted, binding.listener->endpoint(), peer_address(fd));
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
    pipe->origin = endpoint_of(*pipe);
    identify(*pipe);
    pipe->owner_index = pipes_.size();
    pipes_.push_back(pipe);
    // The pattern's first words follow the greeting in the same write.
    on_attach(pipe);
    // Send our greeting now, take whatever the peer has already sent, and
    // watch the connection from now on.
    pipe->flush();
    pipe->start_liveness(options_.liveness);
    pipe->read_input();
    pipe->start_watch();
    pipe_changed(pipe);
}

void Socket::identify(Pipe& pipe) {
    // Once when attached; again once greeted, when the connection is made
    // and (TLS) its handshake done: an outgoing one may have been still
    // under way at first, with no peer address yet.
    const transport::Transport* t = nullptr;
    const std::string* address = nullptr;
    if (pipe.connector != nullptr) {
        t = pipe.connector->endpoint.transport;
        address = &pipe.connector->endpoint.address;
    } else if (pipe.binding != nullptr) {
        t = &pipe.binding->transport;
        address = &pipe.binding->address;
    }
    if (!pipe.identity) {
        pipe.identity = std::make_shared<transport::PeerIdentity>();
    } else {
        pipe.identified = true;
        pipe.identity->certificate_subject = pipe.peer_subject();
    }
    if (t != nullptr && pipe.identity->address.empty())
        t->identify(pipe.fd(), *address, *pipe.identity);
}

void Socket::pipe_changed(const std::shared_ptr<Pipe>& pipe) {
    if (!pipe->identified && pipe->greeted()) identify(*pipe);
    if (!pipe->dead() && pipe->greeted() && pipe->peer_type() != peer_type()) {
        pipe->note_protocol_fault(
            "a peer of the wrong socket type (" + std::to_string(pipe->peer_type()) +
            "; this socket takes peers of type " + std::to_string(peer_type()) + ")");
        pipe->kill();
        pipe->drop_input();  // nothing from a peer of the wrong kind
    }
    if (!pipe->announced && !pipe->dead() && pipe->greeted() && !pipe->connecting) announce(*pipe);
    // Taken out first: handling them may read more from the pipe (see
    // on_controls) into its own list, which is then taken in turn (the
    // descriptor will not signal what was read already); the storage is
    // given back for the next ones.
    while (!pipe->controls().empty()) {
        std::vector<wire::Control> controls = std::move(pipe->controls());
        pipe->controls().clear();
        if (pipe->peer_type() == peer_type()) on_controls(pipe, controls);
        if (pipe->controls().empty()) {
            controls.clear();
            pipe->controls() = std::move(controls);
            break;
        }
    }
    if (!pipe->inbox().empty()) on_input(pipe);
    if (!pipe->dead()) on_output(pipe);
    if (pipe->dead()) remove_pipe(pipe);
    notify_events();
}

void Socket::notify_events(bool always) {
    for (Channel* channel : event_watchers_) channel->notify_events(always);
}

void Socket::remove_pipe(const std::shared_ptr<Pipe>& pipe) {
    if (pipe->owner != this) return;
    note_pipe_fault(*pipe);
    pipe->settle_counts();
    count_removal(*pipe);
    pipes_gone_.merge(pipe->counts);
    // The pattern keeps the pipe while it holds whole messages that arrived
    // before the connection went: they are still delivered.
    on_remove(pipe);
    pipe->kill();
    pipe->owner = nullptr;
    if (Connector* c = pipe->connector) {
        c->pipe.reset();
        pipe->connector = nullptr;
        if (c->retired) {
            // Drained: the address left its name, and is not tried again.
            c->name->sweep.start_after_ms(context_.loop().timers(), 0);
        } else {
            // A connection whose peer greeted, as a peer of the right kind,
            // was a success: the waits start again from the first.  One
            // that ended before (refused by TLS, say) counts as a failed
            // attempt.
            const bool made = pipe->greeted() && pipe->peer_type() == peer_type();
            if (made) c->backoff.reset();
            schedule_retry(*c);
            // The name may have moved: it is looked up again.
            if (c->name != nullptr && made) resolve(*c->name);
        }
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
    } else if (pipe.identity && !pipe.identity->address.empty()) {
        // Accepted on an endpoint unbound since.
        peer_error_.set("peer " + pipe.identity->address, pipe.fault());
    }
}

void Socket::announce(Pipe& pipe) {
    pipe.announced = true;
    if (pipe.connector == nullptr) return;  // told when it was accepted
    counts_.connects.add();
    tell(Event::connected, endpoint_of(pipe), peer_of(pipe));
}

std::string Socket::endpoint_of(const Pipe& pipe) const {
    if (!pipe.origin.empty()) return pipe.origin;
    if (const Connector* c = pipe.connector) return c->name != nullptr ? c->name->text : c->text;
    if (pipe.binding != nullptr) return pipe.binding->listener->endpoint();
    return {};
}

std::string Socket::peer_of(const Pipe& pipe) const {
    // An address of a name connected to; the peer of an accepted connection.
    if (const Connector* c = pipe.connector) return c->name != nullptr ? c->endpoint.address : "";
    return peer_address(pipe.fd());
}

void Socket::count_removal(const Pipe& pipe) {
    if (pipe.fault_is_protocol()) counts_.protocol_errors.add();
    // Made and then lost; or, accepted, a peer that left at once saying
    // nothing (a probe of the port, say), which is no failure either.
    bool quiet_leaver =
        pipe.connector == nullptr && pipe.fault_is_close() && pipe.counts.bytes_received.get() == 0;
    Event event;
    if (pipe.announced || quiet_leaver) {
        counts_.disconnects.add();
        event = Event::disconnected;
    } else if (pipe.connector != nullptr && !pipe.fault_is_protocol() &&
               pipe.counts.bytes_received.get() == 0) {
        // Nothing ever came back: refused, unreachable, or not made in time.
        counts_.connect_failures.add();
        event = Event::connect_failed;
    } else {
        // A peer of another protocol counts as a protocol error alone.
        if (!pipe.fault_is_protocol()) counts_.handshake_failures.add();
        event = Event::handshake_failed;
    }
    if (telling()) tell(event, endpoint_of(pipe), peer_of(pipe), pipe.fault());
}

void Socket::sum_counts(PipeCounts& pipes, ChannelCounts& channels) const {
    pipes.merge(pipes_gone_);
    for (const auto& p : pipes_) {
        p->settle_counts();
        pipes.merge(p->counts);
    }
    channels.merge(channels_gone_);
    channels.merge(own_->counts);
    for (const Channel* c : channels_) channels.merge(c->counts);
}

uint64_t Socket::connections(const std::string& endpoint) const {
    uint64_t n = 0;
    for (const auto& p : pipes_)
        if (p->announced && !p->dead() && (endpoint.empty() || endpoint_of(*p) == endpoint)) ++n;
    return n;
}

std::vector<std::string> Socket::endpoints() const {
    std::vector<std::string> out;
    for (const auto& b : bindings_) out.push_back(b->listener->endpoint());
    for (const auto& c : connectors_)
        if (c->name == nullptr) out.push_back(c->text);
    for (const auto& n : names_) out.push_back(n->text);  // its addresses' together
    return out;
}

void Socket::shut_down(int linger_ms) {
    monitors_.end_all();
    close_timer_.cancel();
    bindings_.clear();  // closes the listeners and removes their files
    // The exchanges end while their connections are still the socket's, so
    // that requests in flight are cancelled before the connections linger.
    for (Channel* channel : channels_) forget(*channel);
    forget(*own_);
    for (auto& p : pipes_) {
        p->owner = nullptr;
        p->connector = nullptr;
        if (p->has_output() && !p->dead() && linger_ms != 0) {
            context_.linger(p, linger_ms);
        } else {
            p->kill();
        }
    }
    pipes_.clear();
    connectors_.clear();
    names_.clear();  // a lookup under way finishes on its thread alone
    for (Channel* channel : channels_) {
        forget(*channel);
        channel->detach();
    }
    channels_.clear();
    forget(*own_);
    own_->detach();
}

bool Socket::start_closing() {
    if (!closes_gracefully()) return false;
    // A client may have sent requests already on a connection still waiting
    // in a listener's queue (a client sends before it is greeted): closing
    // the listener would reset it and lose them.  What waits is accepted
    // now, before the close begins, and is then told of it and given its
    // requests back as the other connections are (on_closing), in that
    // order.  The queue is bounded by the kernel's backlog.
    for (auto& b : bindings_) accept_from(*b, closing_accepts);
    closing_ = true;
    bindings_.clear();  // the next process may bind the endpoints now
    for (auto& p : pipes_) p->binding = nullptr;
    // A closing socket connects no more, nor looks its names up.
    for (auto& c : connectors_) c->retry.cancel();
    for (auto& n : names_) {
        n->again.cancel();
        n->lookup_watch.stop();
        n->lookup.reset();
    }
    close_bounded_ = options_.linger >= 0;
    if (close_bounded_) {
        close_deadline_ = Clock::now() + std::chrono::milliseconds(options_.linger);
        close_timer_.start(context_.loop().timers(), close_deadline_);
    }
    on_closing();
    return true;
}

void Socket::detach_channel(Channel& channel) {
    forget(channel);
    channel.detach();
    std::erase(channels_, &channel);
}

void Socket::close_done() {
    if (!closing_ || closed_) return;
    close_timer_.start(context_.loop().timers(), Clock::now());
    context_.wake();
}

void Socket::finish_closing() {
    if (!closing_ || closed_) return;
    // What is still queued on the connections has the rest of the linger.
    int linger_ms = -1;
    if (close_bounded_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(close_deadline_ - Clock::now());
        linger_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    closed_ = true;
    shut_down(linger_ms);
    context_.socket_closed();
}

// ---- channels ------------------------------------------------------------

std::unique_ptr<Channel> Socket::open_channel(int& err) {
    try {
        std::unique_ptr<Channel> channel = make_channel();
        channel->send_timeout = own_->send_timeout;
        channel->receive_timeout = own_->receive_timeout;
        channel->busy_poll = own_->busy_poll;
        channel->busy_poll_set = own_->busy_poll_set;
        channels_.push_back(channel.get());
        return channel;
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
        return nullptr;
    }
}

void Socket::close_channel(Channel& channel) {
    forget(channel);
    channels_gone_.merge(channel.counts);
    channel.abandon_send();
    channel.abandon_receive();
    channel.kept.clear();
    unwatch_events(channel);
    std::erase(channels_, &channel);
}

int Socket::wait_for_message(Lock& lock, Channel& channel, Deadline deadline, bool first_wait) {
    // A plain read is bounded by the whole receive time-out, so it serves
    // the first wait of a receive only; later waits have less time left.
    int timeout = channel.receive_timeout;
    if (timeout < 0 || (timeout > 0 && first_wait)) {
        std::shared_ptr<Pipe> pipe = likely_source(channel);
        if (pipe && context_.may_block_reading(*this, *pipe))
            return context_.wait_reading(lock, pipe, timeout);
    }
    return context_.wait(lock, deadline, &channel);
}

// ---- options -----------------------------------------------------------

int Socket::set_option(int option, const void* value, size_t length) {
    if (Channel::own_option(option)) return own_->set_option(option, value, length);
    if (value == nullptr) return EFAULT;
    if (TlsOptions::handles(option)) return set_tls(option, value, length);
    if (length != sizeof(int)) return EINVAL;
    int v;
    std::memcpy(&v, value, sizeof v);
    switch (option) {
    case KRO_OPTION_LINGER:
        if (v < -1) return EINVAL;
        options_.linger = v;
        return 0;
    case KRO_OPTION_REQUEST_RESEND_INTERVAL:
        if (v < 0) return EINVAL;
        options_.resend_interval = v;
        option_changed(option);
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
        option_changed(option);
        return 0;
    }
    case KRO_OPTION_RECONNECT_INTERVAL:
        if (v < 1) return EINVAL;
        options_.reconnect_interval = v;
        return 0;
    case KRO_OPTION_RECONNECT_INTERVAL_MAX:
        if (v < 0) return EINVAL;
        options_.reconnect_interval_max = v;
        return 0;
    case KRO_OPTION_RESOLVE_INTERVAL:
        if (v < 0) return EINVAL;
        options_.resolve_interval = v;
        for (auto& n : names_) schedule_lookup(*n);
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

int Socket::get_option(int option, void* value, size_t* length) {
    if (Channel::own_option(option)) return own_->get_option(option, value, length);
    if (value == nullptr || length == nullptr) return EFAULT;
    if (option == KRO_OPTION_LAST_ENDPOINT) return copy_string_out(last_endpoint_, value, length);
    if (option == KRO_OPTION_LAST_PEER_ERROR)
        return copy_string_out(peer_error_.text(), value, length);
    if (TlsOptions::handles(option)) return tls_.get(option, value, length);
    if (*length < sizeof(int)) return EINVAL;
    int v;
    switch (option) {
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
    case KRO_OPTION_RECONNECT_INTERVAL_MAX:
        v = options_.reconnect_interval_max;
        break;
    case KRO_OPTION_RESOLVE_INTERVAL:
        v = options_.resolve_interval;
        break;
    case KRO_OPTION_REQUEST_RESEND_INTERVAL:
        v = options_.resend_interval;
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
