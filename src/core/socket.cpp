// socket.cpp - options, endpoints, connections, and the send and receive
// paths that the patterns share.
#include "core/socket.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/context.hpp"
#include "core/recycle.hpp"
#include "kro.h"

namespace kro {

Socket::Socket(Context& context, int type) : context_(context), type_(type) {}

Socket::~Socket() = default;

// ---- endpoints ---------------------------------------------------------

int Socket::bind(const char* endpoint) {
    std::string path;
    if (int err = ipc::parse(endpoint, path)) return err;
    auto binding = std::make_shared<Binding>();
    if (int err = binding->listener.open(path)) return err;
    binding->owner = this;
    bindings_.push_back(std::move(binding));
    return 0;
}

int Socket::connect(const char* endpoint) {
    std::string path;
    if (int err = ipc::parse(endpoint, path)) return err;
    connectors_.push_back(Connector{std::move(path), nullptr, Deadline{}});
    int index = static_cast<int>(connectors_.size() - 1);
    int err = try_connect(connectors_.back(), index);
    // Nobody listens yet: the connection forms on a later attempt.
    if (err == ENOENT || err == ECONNREFUSED || err == EAGAIN) return 0;
    if (err != 0) connectors_.pop_back();
    return err;
}

int Socket::try_connect(Connector& c, int index) {
    int fd = ipc::connect(c.path);
    if (fd < 0) {
        c.retry_at = Deadline::after_ms(options_.reconnect_interval);
        return -fd;
    }
    std::shared_ptr<Pipe> pipe;
    try {
        pipe = std::make_shared<Pipe>(fd, type_, static_cast<uint64_t>(options_.max_message));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        c.retry_at = Deadline::after_ms(options_.reconnect_interval);
        return ENOMEM;
    }
    c.pipe = pipe;
    attach(std::move(pipe), index);
    return 0;
}

bool Socket::run_connectors(Deadline& next) {
    auto now = Clock::now();
    bool connected = false;
    for (size_t i = 0; i < connectors_.size(); ++i) {
        Connector& c = connectors_[i];
        if (c.pipe) continue;
        if (c.retry_at.passed(now) && try_connect(c, static_cast<int>(i)) == 0) connected = true;
        if (!c.pipe) next = Deadline::earlier(next, c.retry_at);
    }
    return connected;
}

// ---- connections -------------------------------------------------------

void Socket::attach(std::shared_ptr<Pipe> pipe, int connector) {
    pipe->owner = this;
    pipe->connector = connector;
    pipes_.push_back(std::move(pipe));
    // Send our greeting now and take whatever the peer has already sent.
    const std::shared_ptr<Pipe>& added = pipes_.back();
    added->flush();
    added->read_input();
    after_input(std::shared_ptr<Pipe>(added));
}

void Socket::after_input(const std::shared_ptr<Pipe>& pipe) {
    if (!pipe->dead() && pipe->greeted() && pipe->peer_type() != peer_type()) {
        pipe->kill();
        pipe->inbox().clear();  // nothing from a peer of the wrong kind
    }
    if (!pipe->inbox().empty()) on_input(*pipe);
    if (pipe->dead()) remove_pipe(pipe);
}

void Socket::remove_pipe(const std::shared_ptr<Pipe>& pipe) {
    auto it = std::find(pipes_.begin(), pipes_.end(), pipe);
    if (it == pipes_.end()) return;
    if (pipe->owner == this) {
        on_remove(*pipe);
        pipe->kill();
        pipe->owner = nullptr;
        if (pipe->connector >= 0) {
            Connector& c = connectors_[static_cast<size_t>(pipe->connector)];
            c.pipe.reset();
            c.retry_at = Deadline::after_ms(options_.reconnect_interval);
        }
    }
    // Whole messages that arrived before the connection went are still
    // delivered: the pipe stays, dead, until they are taken.
    if (pipe->inbox().empty()) pipes_.erase(it);
    else retired_pipes_ = true;
}

void Socket::sweep_retired() {
    if (!retired_pipes_) return;
    std::erase_if(pipes_, [](const auto& p) { return p->dead() && p->inbox().empty(); });
    retired_pipes_ =
        std::any_of(pipes_.begin(), pipes_.end(), [](const auto& p) { return p->dead(); });
}

bool Socket::wants_input(const Pipe& pipe) const {
    return pipe.inbox().size() < static_cast<size_t>(options_.receive_hwm);
}

void Socket::shut_down() {
    for (auto& b : bindings_) b->owner = nullptr;
    bindings_.clear();  // closes the listeners and removes their files
    for (auto& p : pipes_) {
        p->owner = nullptr;
        if (p->has_output() && !p->dead() && options_.linger != 0) {
            p->linger_until = Deadline::after_ms(options_.linger);
            context_.linger(p);
        } else {
            p->kill();
        }
    }
    pipes_.clear();
    connectors_.clear();
}

// ---- sending and receiving ---------------------------------------------

int Socket::send(Lock& lock, const void* buffer, size_t length, int flags) {
    if (!can_send()) return KRO_EFSM;
    if (flags & KRO_SEND_MORE) {
        uint8_t header[wire::max_header_size];
        size_t n = wire::encode_header(header, true, length);
        if (!pending_.append(header, n) || !pending_.append(buffer, length)) return ENOMEM;
        ++pending_frames_;
        return 0;
    }
    Deadline deadline = Deadline::after_ms(options_.send_timeout);
    for (;;) {
        Pipe* pipe = nullptr;
        bool drop = false;
        route(pipe, drop);
        if (pipe != nullptr && !pipe->send_message(pending_, buffer, length)) {
            // The connection had failed before any of the message went out
            // (its peer is gone): route the message again, which may mean
            // waiting for another peer or for a reconnect.
            bool intact = pending_frames_ == 0 || !pending_.empty();
            if (!intact) {
                pending_frames_ = 0;
                return ENOMEM;
            }
            continue;
        }
        if (drop || pipe != nullptr) {
            pending_.clear();
            pending_frames_ = 0;
            sent(pipe);
            if (pipe != nullptr && pipe->has_output()) context_.wake_others();
            return 0;
        }
        if (int err = context_.wait(lock, deadline)) return err;
    }
}

int Socket::receive(Lock& lock, Frame& frame) {
    if (!can_receive()) return KRO_EFSM;
    if (current_index_ >= current_.sizes.size()) {
        Deadline deadline = Deadline::after_ms(options_.receive_timeout);
        bool may_read_first = true;
        bool first_wait = true;
        for (;;) {
            int err = take(current_);
            if (err == 0) {
                sweep_retired();
                break;
            }
            if (err != EAGAIN) {
                more_ = false;
                return err;
            }
            if (may_read_first && read_first()) {
                may_read_first = false;
                continue;
            }
            may_read_first = false;
            if ((err = wait_for_message(lock, deadline, first_wait))) return err;
            first_wait = false;
        }
        current_index_ = 0;
        current_offset_ = 0;
    }
    frame.data = current_.body.data() + current_offset_;
    frame.size = current_.sizes[current_index_];
    current_offset_ += frame.size;
    ++current_index_;
    more_ = current_index_ < current_.sizes.size();
    if (!more_) received();
    return 0;
}

int Socket::wait_for_message(Lock& lock, Deadline deadline, bool first_wait) {
    // A plain read is bounded by the whole receive time-out, so it serves
    // the first wait of a receive only; later waits have less time left.
    int timeout = options_.receive_timeout;
    if (timeout < 0 || (timeout > 0 && first_wait)) {
        std::shared_ptr<Pipe> pipe = likely_source();
        if (pipe && context_.may_block_reading(*this, *pipe)) {
            if (int err = context_.wait_reading(lock, pipe, timeout)) return err;
            // A read that timed out leaves the deadline passed: the wait
            // below then ends the receive with EAGAIN.
            if (!deadline.passed()) return 0;
        }
    }
    return context_.wait(lock, deadline);
}

bool Socket::read_first() {
    // When the peer is this thread or quick, the reply is often in the kernel
    // already: one read then saves a poll.  When that read finds nothing,
    // the next receives go straight to the wait for a while.
    if (skip_read_first_ > 0) {
        --skip_read_first_;
        return false;
    }
    std::shared_ptr<Pipe> pipe = likely_source();
    if (!pipe || pipe->dead() || pipe->read_blocked || !wants_input(*pipe)) return false;
    size_t before = pipe->inbox().size();
    pipe->read_input();
    bool got = pipe->inbox().size() > before;
    after_input(pipe);
    if (!got) skip_read_first_ = read_first_skips;
    context_.wake_others();
    return true;
}

void Socket::frame_consumed() {
    if (!more_ && current_index_ >= current_.sizes.size()) {
        recycle::give(std::move(current_.body));
        recycle::give(std::move(current_.sizes));
        current_ = wire::Message{};
        current_index_ = current_offset_ = 0;
    }
}

// ---- options -----------------------------------------------------------

int Socket::set_option(int option, const void* value, size_t length) {
    if (value == nullptr) return EFAULT;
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
        (option == KRO_OPTION_SEND_HWM ? options_.send_hwm : options_.receive_hwm) = v;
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
    default:
        return EINVAL;
    }
}

int Socket::get_option(int option, void* value, size_t* length) const {
    if (value == nullptr || length == nullptr) return EFAULT;
    if (*length < sizeof(int)) return EINVAL;
    int v;
    switch (option) {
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
    default:
        return EINVAL;
    }
    std::memcpy(value, &v, sizeof v);
    *length = sizeof v;
    return 0;
}

}  // namespace kro
