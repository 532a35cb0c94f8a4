// req.cpp - the request pattern.
#include "patterns/req.hpp"

#include <cerrno>
#include <deque>

#include "kro.h"

namespace kro {

ReqSocket::ReqSocket(Context& context) : Socket(context, KRO_SOCKET_REQUEST) {}

int ReqSocket::peer_type() const { return KRO_SOCKET_REPLY; }

bool ReqSocket::can_send() const { return state_ == State::ready; }

bool ReqSocket::can_receive() const { return state_ != State::ready; }

bool ReqSocket::can_take_request(const Pipe& pipe) const {
    return pipe.owner == this && !pipe.broken() && !pipe.connecting &&
           pipe.queued_messages() < static_cast<size_t>(options().send_hwm);
}

void ReqSocket::enqueue(const std::shared_ptr<Pipe>& pipe) {
    if (pipe->queued || !can_take_request(*pipe)) return;
    pipe->queued = true;
    peers_.push_back(pipe);
}

void ReqSocket::route(Pipe*& pipe, bool& drop) {
    drop = false;
    pipe = nullptr;  // none: wait for a peer, or for room
    // The next connection in turn that has room; those without leave the
    // queue until they have room again (on_output).
    while (!peers_.empty()) {
        std::shared_ptr<Pipe> p = std::move(peers_.front());
        peers_.pop_front();
        if (!can_take_request(*p)) {
            p->queued = false;
            continue;
        }
        pipe = p.get();
        peers_.push_back(std::move(p));
        return;
    }
}

void ReqSocket::sent(Pipe* pipe) {
    asked_ = pipe != nullptr ? pipe->shared_from_this() : nullptr;
    asked_lost_ = !asked_ || asked_->dead();
    if (asked_) asked_->drop_input();  // nothing before this request is a reply to it
    state_ = State::awaiting;
    // A request that filled the connection's queue takes it out of turn.
    if (asked_ && !can_take_request(*asked_) && !peers_.empty() && peers_.back() == asked_) {
        peers_.back()->queued = false;
        peers_.pop_back();
    }
}

int ReqSocket::take(wire::Message& message) {
    if (state_ == State::receiving) return EAGAIN;  // not reached: frames are left
    if (asked_ && !asked_->inbox().empty()) {
        asked_->pop_message(message);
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

void ReqSocket::on_attach(const std::shared_ptr<Pipe>& pipe) { enqueue(pipe); }

void ReqSocket::on_input(const std::shared_ptr<Pipe>& pipe) {
    // Only one reply is expected, and only from the connection asked.
    if (asked_ != pipe || state_ != State::awaiting) pipe->drop_input();
    else pipe->drop_input(1);
}

void ReqSocket::on_output(const std::shared_ptr<Pipe>& pipe) { enqueue(pipe); }

void ReqSocket::on_remove(const std::shared_ptr<Pipe>& pipe) {
    // A reply that arrived whole before the connection went is still
    // delivered; otherwise the pending receive fails.
    if (asked_ == pipe && pipe->inbox().empty()) asked_lost_ = true;
    if (pipe->queued) {
        pipe->queued = false;
        std::erase(peers_, pipe);
    }
}

std::shared_ptr<Pipe> ReqSocket::likely_source() const { return asked_; }

int ReqSocket::pattern_events() {
    switch (state_) {
    case State::ready:
        // A peer that can take a request, found as route would find it.
        while (!peers_.empty() && !can_take_request(*peers_.front())) {
            peers_.front()->queued = false;
            peers_.pop_front();
        }
        return peers_.empty() ? 0 : KRO_POLLOUT;
    case State::awaiting:
        if (asked_ && !asked_->inbox().empty()) return KRO_POLLIN;
        // The reply can no longer come: a receive fails at once.
        if (asked_lost_ || !asked_ || asked_->dead()) return KRO_POLLIN | KRO_POLLERR;
        return 0;
    case State::receiving:
        return KRO_POLLIN;
    }
    return 0;
}

}  // namespace kro
