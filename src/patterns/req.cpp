// req.cpp - the request pattern.
#include "patterns/req.hpp"

#include <cerrno>

#include "kro.h"

namespace kro {

ReqSocket::ReqSocket(Context& context) : Socket(context, KRO_SOCKET_REQUEST) {}

int ReqSocket::peer_type() const { return KRO_SOCKET_REPLY; }

bool ReqSocket::can_send() const { return state_ == State::ready; }

bool ReqSocket::can_receive() const { return state_ != State::ready; }

void ReqSocket::route(Pipe*& pipe, bool& drop) {
    drop = false;
    const auto& all = pipes();
    // The next connection in turn that has room under its high-water mark.
    for (size_t i = 0; i < all.size(); ++i) {
        Pipe& p = *all[(next_ + i) % all.size()];
        if (!p.broken() && p.queued_messages() < static_cast<size_t>(options().send_hwm)) {
            next_ = (next_ + i + 1) % all.size();
            pipe = &p;
            return;
        }
    }
    pipe = nullptr;  // wait for a peer, or for room
}

void ReqSocket::sent(Pipe* pipe) {
    for (auto& p : pipes())
        if (p.get() == pipe) asked_ = p;
    asked_lost_ = !asked_ || asked_->dead();
    if (asked_) asked_->inbox().clear();  // nothing before this request is a reply to it
    state_ = State::awaiting;
}

int ReqSocket::take(wire::Message& message) {
    if (state_ == State::receiving) return EAGAIN;  // not reached: frames are left
    if (asked_ && !asked_->inbox().empty()) {
        message = std::move(asked_->inbox().front());
        asked_->inbox().pop_front();
        asked_.reset();
        state_ = State::receiving;
        return 0;
    }
    if (asked_lost_ || !asked_ || asked_->dead()) {
        asked_.reset();
        asked_lost_ = false;
        state_ = State::ready;
        return ECONNRESET;
    }
    return EAGAIN;
}

void ReqSocket::received() { state_ = State::ready; }

void ReqSocket::on_input(Pipe& pipe) {
    // Only one reply is expected, and only from the connection asked.
    if (asked_.get() != &pipe || state_ != State::awaiting) pipe.inbox().clear();
    else if (pipe.inbox().size() > 1) pipe.inbox().resize(1);
}

void ReqSocket::on_remove(Pipe& pipe) {
    // A reply that arrived whole before the connection went is still
    // delivered; otherwise the pending receive fails.
    if (asked_.get() == &pipe && pipe.inbox().empty()) asked_lost_ = true;
}

std::shared_ptr<Pipe> ReqSocket::likely_source() const { return asked_; }

}  // namespace kro
