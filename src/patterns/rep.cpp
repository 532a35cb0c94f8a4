// rep.cpp - the reply pattern.
#include "patterns/rep.hpp"

#include <cerrno>
#include <cstdint>

#include "kro.h"

namespace kro {

RepSocket::RepSocket(Context& context) : Socket(context, KRO_SOCKET_REPLY) {}

int RepSocket::peer_type() const { return KRO_SOCKET_REQUEST; }

bool RepSocket::can_send() const { return state_ == State::replying; }

bool RepSocket::can_receive() const { return state_ != State::replying; }

void RepSocket::route(Pipe*& pipe, bool& drop) {
    pipe = nullptr;
    // The reply is dropped when the client is gone, and when it does not
    // read its replies: such a client must not stall the server for
    // everyone else.
    drop = !asker_ || asker_->broken() || asker_->owner != this ||
           asker_->queued_messages() >= static_cast<size_t>(options().send_hwm);
    if (!drop) pipe = asker_.get();
}

void RepSocket::sent(Pipe*) {
    // Its reply may have filled the client's queue: it waits until it reads.
    std::shared_ptr<Pipe> asker = std::move(asker_);
    state_ = State::ready;
    if (asker) enqueue(asker);
}

bool RepSocket::can_take_from(const Pipe& pipe) const {
    // A peer that does not read its replies waits until it does: the reply
    // to another request from it would find no room under the send
    // high-water mark, or add to replies that hold more than twice the size
    // limit already (a peer that asks and never reads must not make the
    // server hold reply after reply).  A dead pipe's messages are still
    // taken.
    const Options& o = options();
    size_t budget = o.max_message < 0 ? SIZE_MAX : 2 * static_cast<size_t>(o.max_message);
    return !pipe.inbox().empty() &&
           (pipe.dead() || (pipe.queued_messages() < static_cast<size_t>(o.send_hwm) &&
                            pipe.queued_bytes() <= budget));
}

void RepSocket::enqueue(const std::shared_ptr<Pipe>& pipe) {
    if (pipe->queued || !can_take_from(*pipe)) return;
    pipe->queued = true;
    ready_.push_back(pipe);
}

int RepSocket::take(wire::Message& message) {
    if (turns_left_ == 0) turns_left_ = ready_.size();
    while (!ready_.empty()) {
        if (turns_left_ > 0) --turns_left_;
        std::shared_ptr<Pipe> p = std::move(ready_.front());
        ready_.pop_front();
        p->queued = false;
        if (!can_take_from(*p)) continue;  // it comes back when it can
        p->pop_message(message);
        asker_ = std::move(p);
        state_ = State::receiving;
        return 0;
    }
    return EAGAIN;
}

void RepSocket::received() { state_ = State::replying; }

void RepSocket::on_input(const std::shared_ptr<Pipe>& pipe) {
    // The client asking now goes to the back once its reply is sent.
    if (pipe != asker_) enqueue(pipe);
}

void RepSocket::on_output(const std::shared_ptr<Pipe>& pipe) {
    if (pipe != asker_) enqueue(pipe);
}

void RepSocket::on_remove(const std::shared_ptr<Pipe>& pipe) {
    // Whole requests that came before the connection went are still taken.
    if (pipe != asker_) enqueue(pipe);
}

int RepSocket::pattern_events() {
    if (state_ == State::replying) return KRO_POLLOUT;
    while (!ready_.empty() && !can_take_from(*ready_.front())) {
        ready_.front()->queued = false;
        ready_.pop_front();
    }
    return ready_.empty() ? 0 : KRO_POLLIN;
}

std::shared_ptr<Pipe> RepSocket::likely_source() const {
    return pipes().size() == 1 ? pipes().front() : nullptr;
}

}  // namespace kro
