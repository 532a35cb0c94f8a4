// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// channel.cpp - one exchange of a socket: made, detached from its socket,
// its own options and events.  Its send path is in channel_send.cpp, its
// receive path in channel_receive.cpp.
#include "core/channel.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/context.hpp"
#include "core/peer_error.hpp"
#include "core/pipe.hpp"
#include "core/socket.hpp"
#include "event/wakeup.hpp"
#include "kro.h"

namespace kro {

// The context is kept beside the socket because detach() clears socket_, while context() goes on
// returning this reference.
Channel::Channel(Socket& socket) : socket_(&socket), context_(socket.context()) {}

Channel::~Channel() = default;

// Called when the socket closes. The unfinished send and receive are dropped while socket_ is
// still set, and unwatching needs it too. Only then is the pointer cleared, so whoever is woken by
// the final signal finds KRO_POLLERR in events().
void Channel::detach() {
    abandon_send(true);
    abandon_receive();
    kept.clear();
    if (socket_ != nullptr) socket_->unwatch_events(*this);
    socket_ = nullptr;
    notify_events(true);  // an event loop outside learns that it is over
}

// ---- options and events ----------------------------------------------------

static_assert(KRO_OPTION_RECEIVE_TIMEOUT == 27 && KRO_OPTION_SEND_TIMEOUT == 28 &&
                  KRO_OPTION_RECEIVE_MORE == 13 && KRO_OPTION_FD == 14 && KRO_OPTION_EVENTS == 15 &&
                  KRO_OPTION_REQUEST_TIME_LEFT == 48 && KRO_OPTION_PEER_ADDRESS == 49 &&
                  KRO_OPTION_PEER_UID == 50 && KRO_OPTION_PEER_GID == 51 &&
                  KRO_OPTION_PEER_PID == 52 && KRO_OPTION_PEER_CERTIFICATE_SUBJECT == 53 &&
                  KRO_OPTION_BUSY_POLL == 54,
              "Channel::own_option names these options by number");

// Fails with KRO_EFSM until a request has been taken, and leaves `ms` alone on error. Once the
// socket is gone its type can no longer be asked, so only took_request decides. A client that
// waits for ever reads as -1.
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
        // Tells an explicit 0 from the default 0: the first makes even a wait on an inproc
        // connection sleep at once, the second lets it spin briefly.
        busy_poll_set = true;
        return 0;
    }
    // The channel's other options can only be read, so setting one ends here with EINVAL.
    if (option != KRO_OPTION_SEND_TIMEOUT && option != KRO_OPTION_RECEIVE_TIMEOUT) return EINVAL;
    if (v < -1) return EINVAL;
    (option == KRO_OPTION_SEND_TIMEOUT ? send_timeout : receive_timeout) = v;
    return 0;
}

int Channel::get_option(int option, void* value, size_t* length) {
    if (value == nullptr || length == nullptr) return EFAULT;
    // The two strings are answered ahead of the int size check, as their length follows the text.
    // Without a peer they are empty, and the numeric ids below are -1.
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
        // An error returns before the copy at the end, so the caller's value and length stay as
        // they were.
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

// The order matters: a detached channel has no socket to ask, and in the middle of a message only
// KRO_POLLIN is reported, whatever the socket could do.
int Channel::events() {
    if (socket_ == nullptr) return KRO_POLLERR;
    if (more_) return KRO_POLLIN;  // the next frame of a message is here
    return socket_->channel_events(*this);
}

void Channel::notify_events(bool always) {
    if (!external_) return;
    // Signals only for bits the last read did not report. With KRO_POLLIN reported, KRO_POLLIN |
    // KRO_POLLOUT now gives a signal for the new bit; the reverse change, an event going away,
    // gives none.
    if (always || (events() & ~external_->reported) != 0) event::signal_wakeup(external_->signal);
}

// Either descriptor may still be -1 when external_fd() gave up halfway.
Channel::ExternalFd::~ExternalFd() {
    if (epoll >= 0) ::close(epoll);
    if (signal >= 0) ::close(signal);
}

// Builds the descriptor on first request and returns the same one afterwards. It is an epoll set
// that turns readable when either the context's loop or the eventfd does, so one descriptor covers
// both network input and events noticed inside the library.
int Channel::external_fd(int& fd) {
    if (!external_) {
        auto ext = std::make_unique<ExternalFd>();
        ext->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        ext->signal = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        // The return value takes errno before `ext` is destroyed, so closing the descriptors
        // cannot change the error. As external_ is still unset, a later call starts afresh.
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
        // Needs external_ in place, or it would do nothing. `reported` is still 0 here, so events
        // that already stand signal at once instead of going unnoticed until the next change.
        notify_events();
    }
    fd = external_->epoll;
    return 0;
}

// Drains the signal first, so one raised while poll_now() moves the context on stays pending.
// Storing the result in `reported` sets the base that notify_events() compares with, so this must
// be what the caller is told.
int Channel::read_events() {
    if (external_) event::drain_wakeup(external_->signal);
    context_.poll_now();
    int v = events();
    if (external_) external_->reported = v;
    return v;
}

}  // namespace kro
