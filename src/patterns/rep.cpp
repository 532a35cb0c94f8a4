// rep.cpp - the reply pattern.
#include "patterns/rep.hpp"

#include <cerrno>

#include "kro.h"

namespace kro {

RepSocket::RepSocket(Context& context) : Socket(context, KRO_SOCKET_REPLY) {}

int RepSocket::peer_type() const { return KRO_SOCKET_REQUEST; }

bool RepSocket::can_send() const { return state_ == State::replying; }

bool RepSocket::can_receive() const { return state_ != State::replying; }

void RepSocket::route(Pipe*& pipe, bool& drop) {
    pipe = nullptr;
    drop = false;
    // The reply is dropped when the client is gone, and when it does not
    // read its replies: such a client must not stall the server for
    // everyone else.
    drop = !asker_ || asker_->broken() || asker_->owner == nullptr ||
           asker_->queued_messages() >= static_cast<size_t>(options().send_hwm);
    if (!drop) pipe = asker_.get();
}

void RepSocket::sent(Pipe*) {
    asker_.reset();
    state_ = State::ready;
}

int RepSocket::take(wire::Message& message) {
    const auto& all = pipes();
    for (size_t i = 0; i < all.size(); ++i) {
        size_t at = (next_ + i) % all.size();
        const auto& p = all[at];
        if (p->inbox().empty()) continue;  // a dead pipe's messages count too
        // A peer that does not read its replies waits until it does: the
        // reply to another request from it would find no room under the
        // send high-water mark, and the wait for room would stall every
        // other peer.
        if (!p->dead() && p->queued_messages() >= static_cast<size_t>(options().send_hwm)) continue;
        message = std::move(p->inbox().front());
        p->inbox().pop_front();
        asker_ = p;
        next_ = (at + 1) % all.size();
        state_ = State::receiving;
        return 0;
    }
    return EAGAIN;
}

void RepSocket::received() { state_ = State::replying; }

std::shared_ptr<Pipe> RepSocket::likely_source() const {
    return pipes().size() == 1 ? pipes().front() : nullptr;
}

}  // namespace kro
