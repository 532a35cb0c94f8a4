// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// rep.cpp - the reply pattern.
#include "patterns/rep.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/context.hpp"
#include "kro.h"
#include "message/recycle.hpp"

namespace kro {

namespace {
RepChannel& as_rep(Channel& channel) { return static_cast<RepChannel&>(channel); }

int64_t now_ns() { return std::chrono::nanoseconds(Clock::now().time_since_epoch()).count(); }

constexpr int64_t ns_per_ms = 1000000;

// When the client of a request with a deadline stops waiting, in ns of the
// steady clock.
int64_t expiry_ns(const wire::Message& m) { return m.arrived_ns + m.time_left * ns_per_ms; }
}  // namespace

RepChannel::RepChannel(RepSocket& socket) : Channel(socket) {}

RepSocket::RepSocket(Context& context) : Socket(context, KRO_SOCKET_REPLY) {
    set_own(make_channel());
}

std::unique_ptr<Channel> RepSocket::make_channel() { return std::make_unique<RepChannel>(*this); }

int RepSocket::peer_type() const { return KRO_SOCKET_REQUEST; }

int RepSocket::start_send(Channel& channel) {
    RepChannel& c = as_rep(channel);
    // A closing socket's channel may only send the reply it owes.
    if (c.state != RepChannel::State::replying) return closing() ? ENOTSOCK : KRO_EFSM;
    c.out_id = c.id;
    return 0;
}

int RepSocket::start_receive(Channel& channel) {
    // A request received and not answered is given up: its client times
    // out or asks again.
    RepChannel& c = as_rep(channel);
    if (c.state == RepChannel::State::replying) release(c);
    return closing() ? ENOTSOCK : 0;
}

void RepSocket::route(Channel& channel, Pipe*& pipe, bool& drop) {
    RepChannel& c = as_rep(channel);
    pipe = nullptr;
    // The reply is dropped when the client is gone, and when it does not
    // read its replies: such a client must not stall the server for
    // everyone else.
    drop = !c.asker || c.asker->broken() || c.asker->owner != this ||
           !c.asker->queue_below(static_cast<size_t>(options().send_hwm));
    // Another channel's reply under way on the connection goes first.
    if (!drop && !c.asker->mid_message()) pipe = c.asker.get();
}

void RepSocket::release(RepChannel& c) {
    std::shared_ptr<Pipe> asker = std::move(c.asker);
    c.asker.reset();
    c.state = RepChannel::State::ready;
    if (!asker) return;
    if (asker->owed > 0) --asker->owed;
    if (closing()) {
        close_if_done();
    } else {
        enqueue(asker);
    }
}

void RepSocket::sent(Channel& channel, Pipe* pipe) {
    RepChannel& c = as_rep(channel);
    if (pipe != nullptr) {
        c.counts.replies_sent.add();
        c.counts.durations.observe_since(c.taken_at);
    }
    // Its reply may have filled the client's queue: it waits until it reads.
    release(c);
}

void RepSocket::forget(Channel& channel) { release(as_rep(channel)); }

bool RepSocket::can_take_from(const Pipe& pipe) const {
    // A peer that does not read its replies waits until it does: the reply
    // to another request from it would find no room under the send
    // high-water mark (counting the replies owed to it), or add to replies
    // that hold more than twice the size limit already (a peer that asks
    // and never reads must not make the server hold reply after reply).  A
    // dead pipe's messages are still taken.
    const Options& o = options();
    size_t budget = o.max_message < 0 ? SIZE_MAX : 2 * static_cast<size_t>(o.max_message);
    const size_t hwm = static_cast<size_t>(o.send_hwm);
    return !pipe.inbox().empty() &&
           (pipe.dead() || (pipe.owed < hwm && pipe.queue_below(hwm - pipe.owed, budget)));
}

void RepSocket::enqueue(const std::shared_ptr<Pipe>& pipe) {
    if (pipe->queued || closing() || !can_take_from(*pipe)) return;
    pipe->queued = true;
    ready_.push_back(pipe);
    context().loop().notify_receiver(this);  // one waiting receiver may take it
}

bool RepSocket::answered_alone(const std::shared_ptr<Pipe>& pipe) {
    return !has_channels() && as_rep(own()).asker == pipe;
}

bool RepSocket::pop_live(Pipe& pipe, wire::Message& message) {
    int64_t now = 0;
    while (!pipe.inbox().empty()) {
        const wire::Message& front = pipe.inbox().front();
        if (front.time_left < 0) break;  // its client waits for ever
        if (now == 0) now = now_ns();
        int64_t left = expiry_ns(front) - now;
        // While other requests wait, one that has used up half of the time
        // its client gave it is not served: the queue it waited in stands,
        // and a fresher request's answer is likelier to come in time.
        bool others = pipe.inbox().size() > 1 || !ready_.empty();
        if (left > 0 && (!others || 2 * (now - front.arrived_ns) < front.time_left * ns_per_ms))
            break;
        pipe.pop_message(message);
        recycle::give(std::move(message.body));
        recycle::give(std::move(message.sizes));
        message = wire::Message{};
        counts().count_dropped();  // out of time
    }
    if (pipe.inbox().empty()) return false;
    pipe.pop_message(message);
    return true;
}

int RepSocket::take(Channel& channel, wire::Message& message) {
    RepChannel& c = as_rep(channel);
    if (turns_left_ == 0) turns_left_ = ready_.size();
    while (!ready_.empty()) {
        if (turns_left_ > 0) --turns_left_;
        std::shared_ptr<Pipe> p = std::move(ready_.front());
        ready_.pop_front();
        p->queued = false;
        if (!can_take_from(*p)) continue;      // it comes back when it can
        if (!pop_live(*p, message)) continue;  // it comes back with new requests
        ++p->owed;
        c.id = message.id;
        c.took_request = true;
        c.request_deadline =
            message.time_left < 0
                ? Deadline::never()
                : Deadline{Clock::time_point(std::chrono::nanoseconds(expiry_ns(message)))};
        c.set_peer(p->identity);
        c.asker = std::move(p);
        c.state = RepChannel::State::receiving;
        c.counts.requests_received.add();
        if constexpr (counting) c.taken_at = ticks::now();
        // Its next request is for another channel, after the other clients.
        if (has_channels()) enqueue(c.asker);
        return 0;
    }
    return EAGAIN;
}

void RepSocket::received(Channel& channel) { as_rep(channel).state = RepChannel::State::replying; }

void RepSocket::on_input(const std::shared_ptr<Pipe>& pipe) {
    if (closing()) {
        give_back(*pipe);
        return;
    }
    // The client asking now goes to the back once its reply is sent.
    if (!answered_alone(pipe)) enqueue(pipe);
}

void RepSocket::on_controls(const std::shared_ptr<Pipe>& pipe,
                            const std::vector<wire::Control>& controls) {
    // A request its client cancelled is dropped, unless a channel took it
    // already (it then runs on; the client drops its reply).  A cancel
    // concerns the requests of its id that came before it on the same
    // connection, no other.  The requests are looked at once for all the
    // cancels that one read brought; dropping may read on and bring more
    // of them, which the next pass takes.
    std::vector<Pipe::Cancel> cancels;
    for (size_t done = 0; done < controls.size();) {
        cancels.clear();
        for (; done < controls.size(); ++done) {
            const wire::Control& c = controls[done];
            if (c.kind == wire::control_cancel)
                cancels.push_back({static_cast<uint32_t>(c.value), c.messages_before});
        }
        if (cancels.empty() || pipe->inbox().empty()) continue;
        // One for each id: the latest, which covers the earlier ones.
        std::stable_sort(cancels.begin(), cancels.end());
        size_t kept = 0;
        for (const Pipe::Cancel& c : cancels) {
            if (kept != 0 && cancels[kept - 1].id == c.id) {
                cancels[kept - 1].before = std::max(cancels[kept - 1].before, c.before);
            } else {
                cancels[kept++] = c;
            }
        }
        cancels.resize(kept);
        counts().count_dropped(pipe->drop_requests(cancels));
    }
}

void RepSocket::on_output(const std::shared_ptr<Pipe>& pipe) {
    if (!answered_alone(pipe)) enqueue(pipe);
}

void RepSocket::on_remove(const std::shared_ptr<Pipe>& pipe) {
    if (closing()) {
        // Nobody to give its requests back to, and no channel takes them.
        pipe->drop_input();
        close_if_done(pipe.get());
        return;
    }
    // Whole requests that came before the connection went are still taken.
    if (!answered_alone(pipe)) enqueue(pipe);
}

void RepSocket::on_attach(const std::shared_ptr<Pipe>& pipe) {
    // A client takes the default limit for granted once greeted.
    if (options().max_message != Options::default_max_message) announce_limit(*pipe);
}

void RepSocket::option_changed(int option) {
    if (option != KRO_OPTION_MAX_MESSAGE_SIZE) return;
    for (const auto& p : pipes()) announce_limit(*p);
}

void RepSocket::announce_limit(Pipe& pipe) const {
    int max = options().max_message;
    pipe.send_control(wire::control_limit,
                      max < 0 ? wire::hard_max_message : static_cast<uint64_t>(max));
}

void RepSocket::on_closing() {
    for (auto& p : ready_) p->queued = false;
    ready_.clear();
    // The socket's own channel went with its handle: the request it took
    // was seen, so it is not given back, and its reply will not come.
    RepChannel& mine = as_rep(own());
    if (mine.asker) {
        if (mine.asker->owed > 0) --mine.asker->owed;
        mine.asker.reset();
        mine.state = RepChannel::State::ready;
    }
    // The channels that owe nothing end now; their calls fail from here on.
    std::vector<Channel*> idle;
    for (Channel* channel : channels())
        if (!as_rep(*channel).asker) idle.push_back(channel);
    for (Channel* channel : idle) detach_channel(*channel);
    for (const auto& p : pipes()) {
        p->send_control(wire::control_closing);
        give_back(*p);
    }
    close_if_done();
}

void RepSocket::give_back(Pipe& pipe) {
    while (!pipe.inbox().empty()) {
        wire::Message m;
        pipe.pop_message(m);
        pipe.send_control(wire::control_given_back, m.id);
        recycle::give(std::move(m.body));
        recycle::give(std::move(m.sizes));
    }
}

void RepSocket::close_if_done(const Pipe* leaving) {
    // A connection stays while its client may still send requests that it
    // has not yet learned go elsewhere: until the client lets go of it.
    for (const auto& p : pipes())
        if (p.get() != leaving && !p->dead()) return;
    for (Channel* channel : channels())
        if (as_rep(*channel).asker) return;
    close_done();
}

int RepSocket::channel_events(Channel& channel) {
    if (as_rep(channel).state == RepChannel::State::replying) return KRO_POLLOUT;
    if (closing()) return KRO_POLLERR;
    while (!ready_.empty() && !can_take_from(*ready_.front())) {
        ready_.front()->queued = false;
        ready_.pop_front();
    }
    return ready_.empty() ? 0 : KRO_POLLIN;
}

std::shared_ptr<Pipe> RepSocket::likely_source(Channel&) const {
    return pipes().size() == 1 ? pipes().front() : nullptr;
}

bool RepSocket::may_offer(Channel&, uint32_t& id, bool& any_id) const {
    // A request read into one receiver's buffer must go to that receiver:
    // with several channels, whichever takes it first.
    id = 0;
    any_id = true;
    return !has_channels();
}

}  // namespace kro
