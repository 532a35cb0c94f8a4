// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// req.cpp - the request pattern.
#include "patterns/req.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <string>

#include "core/context.hpp"
#include "kro.h"
#include "message/recycle.hpp"

namespace kro {

namespace {
ReqChannel& as_req(Channel& channel) { return static_cast<ReqChannel&>(channel); }
// Connections one request is known to have gone to, at most; the oldest
// is forgotten beyond (its late reply is then dropped).
constexpr size_t max_tried = 8;

void discard(wire::Message& m) {
    recycle::give(std::move(m.body));
    recycle::give(std::move(m.sizes));
    m = wire::Message{};
}
}  // namespace

bool ReqChannel::went_to(const Pipe& pipe) const {
    if (asked.get() == &pipe) return true;
    for (const auto& p : tried)
        if (p.get() == &pipe) return true;
    return false;
}

ReqChannel::ReqChannel(ReqSocket& socket)
    : Channel(socket), resend_timer([this, &socket] { socket.resend_due(*this); }) {}

void ReqChannel::offer_withdrawn(const uint8_t* offered) {
    // The reply came into the receiver's buffer, and the receive ends
    // without taking it: it must not refer to that buffer any longer.
    if (has_reply && reply.first == offered && offered != nullptr &&
        !wire::take_back(reply, reply.sizes[0])) {
        discard(reply);
        has_reply = false;
        lost = true;
    }
}

ReqSocket::ReqSocket(Context& context) : Socket(context, KRO_SOCKET_REQUEST) {
    set_own(make_channel());
    keeps_copies_ = true;
}

std::unique_ptr<Channel> ReqSocket::make_channel() {
    // A connection has at most one request of each channel in flight: the
    // loads' buckets are made for them all, off the message path.
    if (!loads_.reserve(channels().size() + 2)) throw std::bad_alloc();
    return std::make_unique<ReqChannel>(*this);
}

int ReqSocket::peer_type() const { return KRO_SOCKET_REPLY; }

void ReqSocket::option_changed(int option) {
    if (option == KRO_OPTION_REQUEST_RESEND_INTERVAL) keeps_sent_ = options().resend_interval > 0;
}

int ReqSocket::start_send(Channel& channel) {
    ReqChannel& c = as_req(channel);
    // A request still in flight is abandoned: its reply, should it come,
    // finds no one.  What is left of a reply being received goes too.
    if (c.state == ReqChannel::State::awaiting) c.counts.requests_abandoned.add();
    if (c.state != ReqChannel::State::ready) end_request(c);
    c.state = ReqChannel::State::ready;
    // Ids wrap round after 2^32 requests; one still awaited is not reused.
    while (awaiting_.find(next_id_) != nullptr) ++next_id_;
    c.id = next_id_++;
    c.out_id = c.id;
    c.out_time_left = c.receive_timeout;
    if (keeps_sent() && c.receive_timeout >= 0) c.first_sent = Clock::now();
    return 0;
}

int ReqSocket::start_receive(Channel& channel) {
    return as_req(channel).state == ReqChannel::State::ready ? KRO_EFSM : 0;
}

bool ReqSocket::usable(const Pipe& pipe) const {
    return pipe.owner == this && !pipe.broken() && !pipe.connecting && !pipe.draining;
}

bool ReqSocket::can_take_request(const Pipe& pipe) const {
    return usable(pipe) && !pipe.mid_message() &&
           pipe.queue_below(static_cast<size_t>(options().send_hwm));
}

void ReqSocket::refresh(Pipe& pipe) {
    if (!loads_.has(pipe)) return;
    bool was = loads_.ready(pipe);
    bool ready = can_take_request(pipe);
    loads_.set_state(pipe, usable(pipe), ready);
    if (ready && !was) context().loop().notify_senders(this);  // a send may wait for it
}

template <typename Skip>
Pipe* ReqSocket::least_loaded(Skip&& skip) {
    // A connection filed as ready may have filled up or broken since: it
    // is filed again as it is, and the search starts over.
    for (;;) {
        Pipe* stale = nullptr;
        Pipe* found = loads_.find([&](Pipe& p) {
            if (!can_take_request(p)) {
                stale = &p;
                return true;
            }
            return !skip(p);
        });
        if (stale == nullptr) return found;
        refresh(*stale);
    }
}

void ReqSocket::route(Channel& channel, Pipe*& pipe, bool& drop) {
    drop = false;
    // None: wait for a peer, or for room.
    // One whose server takes no message this large is passed over.
    pipe = least_loaded([&](const Pipe& p) { return p.peer_limit < channel.out_charge; });
}

void ReqSocket::charge(Pipe& pipe) {
    if (!loads_.has(pipe)) return;
    loads_.add_one(pipe);
}

void ReqSocket::discharge(Pipe& pipe) {
    if (!loads_.has(pipe)) return;
    if (loads_.remove_one(pipe) == 0) release_if_drained(pipe);
}

void ReqSocket::settle(ReqChannel& c) {
    if (!c.counted) return;
    c.counted = false;
    // In the order it was sent, so that the connection it went to last
    // comes last in turn among those left with as many.
    for (const auto& p : c.tried) discharge(*p);
    if (c.asked) discharge(*c.asked);
}

void ReqSocket::release_if_drained(Pipe& pipe) {
    // A message still being sent on it is a request that has not counted
    // yet: the connection goes once it is answered.
    if (!pipe.draining || pipe.owner != this || pipe.mid_message()) return;
    if (loads_.has(pipe) && loads_.in_flight(pipe) != 0) return;
    remove_pipe(pipe.shared_from_this());
}

int ReqSocket::unroutable(const Channel& channel) const {
    // Too large only for servers that said so: one yet to say may take it.
    bool refused_by_all = false;
    for (const auto& p : pipes()) {
        if (p->broken() || p->draining || !p->peer_limit_known) continue;
        if (channel.out_charge <= p->peer_limit) return 0;
        refused_by_all = true;
    }
    return refused_by_all ? EMSGSIZE : 0;
}

void ReqSocket::await_reply(ReqChannel& c, Pipe* pipe) {
    settle(c);
    c.asked = pipe != nullptr ? pipe->shared_from_this() : nullptr;
    c.tried.clear();
    c.counted = true;
    if (pipe != nullptr) charge(*pipe);
    c.lost = false;
    c.has_reply = false;
    c.timed_out = false;
    c.state = ReqChannel::State::awaiting;
    awaiting_.add(c.id, &c);
}

void ReqSocket::prepare_send(Channel& channel, Pipe& pipe) {
    // The reply may be read by another thread before the write returns,
    // or the server may hand the request back and it go elsewhere.
    ReqChannel& c = as_req(channel);
    await_reply(c, &pipe);
    c.prepared = true;
}

void ReqSocket::unprepare_send(Channel& channel) {
    ReqChannel& c = as_req(channel);
    c.prepared = false;
    if (awaiting_.find(c.id) == &c) awaiting_.remove(c.id);
    if (c.resend_waiting) {
        c.resend_waiting = false;
        std::erase(resend_queue_, &c);
    }
    settle(c);
    c.asked.reset();
    c.state = ReqChannel::State::ready;
}

void ReqSocket::sent(Channel& channel, Pipe* pipe) {
    ReqChannel& c = as_req(channel);
    // Awaiting already when the write was made without the lock: its reply
    // may even be in, or the server may have handed it back meanwhile and
    // it gone to another connection (or be waiting for one, or be lost):
    // it is not registered for `pipe` again then, or the reply from where
    // it went would be taken for a stranger's, and it would wait in vain.
    const bool prepared = c.prepared && c.state == ReqChannel::State::awaiting;
    c.prepared = false;
    if (!prepared) await_reply(c, pipe);
    if (pipe != nullptr) {
        c.counts.requests_sent.add();
        if constexpr (counting) c.sent_at = ticks::now();
    }
    if (!c.has_reply && !c.resend_waiting)
        c.lost = !c.asked || c.asked->dead() || c.asked->owner != this;
    if (keeps_sent() && !c.has_reply) {
        c.resend_timer.start_after_ms(context().loop().timers(), options().resend_interval);
        if (c.lost) resend(c);  // its connection went while it was sent
    }
    // A request that filled the connection's queue leaves it out until it
    // has room; one that finished a message begun early frees it for the
    // others, and for the requests waiting to be sent again.
    if (pipe != nullptr) refresh(*pipe);
    if (!resend_queue_.empty()) resend_waiting();
}

void ReqSocket::cancel(ReqChannel& c, const Pipe* except) {
    // Only the connection it went to last: it was cancelled on each of the
    // others as it moved on from them.
    if (c.asked && c.asked.get() != except && c.asked->owner == this)
        c.asked->send_control(wire::control_cancel, c.id);
}

void ReqSocket::end_request(ReqChannel& c) {
    if (c.state == ReqChannel::State::awaiting && awaiting_.find(c.id) == &c) {
        awaiting_.remove(c.id);
        if (!c.has_reply) cancel(c);  // abandoned: its servers need not answer
    }
    c.resend_timer.cancel();
    if (c.resend_waiting) {
        c.resend_waiting = false;
        std::erase(resend_queue_, &c);
    }
    settle(c);
    if (c.has_reply) discard(c.reply);
    c.has_reply = false;
    c.lost = false;
    c.too_large = false;
    c.asked.reset();
    c.tried.clear();
    c.kept.clear();
}

void ReqSocket::forget(Channel& channel) {
    ReqChannel& c = as_req(channel);
    if (c.state == ReqChannel::State::awaiting) c.counts.requests_abandoned.add();
    end_request(c);
    c.state = ReqChannel::State::ready;
}

int ReqSocket::take(Channel& channel, wire::Message& message) {
    ReqChannel& c = as_req(channel);
    if (c.has_reply) {
        // The request is over: its entry went when the reply came.
        message = std::move(c.reply);
        c.has_reply = false;
        settle(c);
        c.asked.reset();
        c.tried.clear();
        if (!c.kept.empty()) c.kept.clear();
        c.state = ReqChannel::State::receiving;
        return 0;
    }
    if (c.lost) {
        int err = c.too_large ? EMSGSIZE : ECONNRESET;
        end_request(c);
        c.state = ReqChannel::State::ready;
        return err;
    }
    return EAGAIN;
}

void ReqSocket::received(Channel& channel) { as_req(channel).state = ReqChannel::State::ready; }

void ReqSocket::on_attach(const std::shared_ptr<Pipe>& pipe) {
    if (!loads_.join(pipe)) {
        // Out of memory: it could never be chosen; it goes (pipe_changed).
        pipe->note_fault(kro_strerror(ENOMEM));
        pipe->kill();
        return;
    }
    refresh(*pipe);
    resend_waiting();
}

void ReqSocket::on_input(const std::shared_ptr<Pipe>& pipe) {
    // Each reply goes to the channel whose request has its id, if it came
    // from a connection that request went to; anything else is dropped.
    while (!pipe->inbox().empty()) {
        uint32_t id = pipe->inbox().front().id;
        ReqChannel* waiting = awaiting_.find(id);
        if (waiting == nullptr || !waiting->went_to(*pipe)) {
            wire::Message m;
            pipe->pop_message(m);
            discard(m);
            continue;
        }
        ReqChannel& c = *waiting;
        awaiting_.remove(id);
        pipe->pop_message(c.reply);
        c.has_reply = true;
        c.counts.replies_received.add();
        c.counts.durations.observe_since(c.sent_at);
        c.set_peer(pipe->identity);
        if (c.resend_timer.armed()) c.resend_timer.cancel();
        if (c.resend_waiting) {
            c.resend_waiting = false;
            std::erase(resend_queue_, &c);
        }
        context().loop().notify(&c);  // its receiver may be another thread, waiting
        // Answered: in flight nowhere any more.  A drained connection may
        // go now; what else is in its inbox was owed to no one.
        settle(c);
    }
}

void ReqSocket::on_controls(const std::shared_ptr<Pipe>& pipe,
                            const std::vector<wire::Control>& controls) {
    uint64_t handed_back = 0;
    for (const wire::Control& control : controls) {
        switch (control.kind) {
        case wire::control_closing:
            drain(pipe);
            break;
        case wire::control_given_back:
            if (given_back(pipe, static_cast<uint32_t>(control.value))) ++handed_back;
            break;
        case wire::control_limit: {
            pipe->peer_limit = control.value;
            pipe->peer_limit_known = true;
            // A send or a resend may wait for a connection that takes it.
            resend_waiting();
            context().loop().notify_senders(this);
            break;
        }
        case wire::control_refused:
            refused(pipe, static_cast<uint32_t>(control.value));
            break;
        default:
            break;  // not this pattern's
        }
    }
    if (handed_back != 0) {
        counts().count_given_back(handed_back);
        tell_of(Event::given_back, *pipe, std::to_string(handed_back));
    }
}

bool ReqSocket::given_back(const std::shared_ptr<Pipe>& pipe, uint32_t id) {
    ReqChannel* c = awaiting_.find(id);
    // Only the connection the request is on may hand it back.
    if (c == nullptr || c->asked != pipe || c->has_reply) return false;
    if (c->kept.empty()) {
        lose(*c, false);
        return true;
    }
    // A reply read with it (the pattern sees control frames before the
    // messages read with them) is delivered instead.
    for (const wire::Message& m : pipe->inbox())
        if (m.id == id) return false;
    // No application saw it: it goes to another connection as it is.  It
    // is in flight there no more (which may let a drained connection go).
    std::shared_ptr<Pipe> from = std::move(c->asked);
    c->asked.reset();
    if (c->counted) discharge(*from);
    resend(*c);
    return true;
}

void ReqSocket::refused(const std::shared_ptr<Pipe>& pipe, uint32_t id) {
    ReqChannel* c = awaiting_.find(id);
    if (c == nullptr || !c->went_to(*pipe) || c->has_reply) return;
    lose(*c, true);
}

void ReqSocket::lose(ReqChannel& c, bool too_large) {
    c.resend_timer.cancel();
    if (c.resend_waiting) {
        c.resend_waiting = false;
        std::erase(resend_queue_, &c);
    }
    c.lost = true;
    c.too_large = too_large;
    // In flight nowhere any more; taken out first, so that a drained
    // connection let go meanwhile does not take it for its own.
    std::shared_ptr<Pipe> asked = std::move(c.asked);
    std::vector<std::shared_ptr<Pipe>> tried = std::move(c.tried);
    c.asked.reset();
    c.tried.clear();
    if (c.counted) {
        c.counted = false;
        for (const auto& p : tried) discharge(*p);
        if (asked) discharge(*asked);
    }
    context().loop().notify(&c);
}

void ReqSocket::on_output(const std::shared_ptr<Pipe>& pipe) {
    if (!pipe->peer_limit_known && pipe->greeted()) {
        // Greeted without a word of its limit: the default one.
        pipe->peer_limit = Options::default_max_message;
        pipe->peer_limit_known = true;
        context().loop().notify_senders(this);  // a large request may go now
    }
    refresh(*pipe);
    if (!resend_queue_.empty()) resend_waiting();
}

void ReqSocket::on_remove(const std::shared_ptr<Pipe>& pipe) {
    loads_.leave(*pipe);
    // The requests whose last connection this was: a reply that arrived
    // whole before the connection went has been delivered already; the
    // others fail, or are sent again.
    std::vector<ReqChannel*> orphans;
    awaiting_.each([&](ReqChannel* c) {
        if (c->asked == pipe && !c->has_reply) orphans.push_back(c);
    });
    for (ReqChannel* c : orphans) {
        if (keeps_sent() && !c->kept.empty()) {
            resend(*c);
        } else {
            c->lost = true;
            context().loop().notify(c);
        }
    }
}

void ReqSocket::on_drain(const std::shared_ptr<Pipe>& pipe) {
    // No new request and no resend goes to it from now on.
    refresh(*pipe);
    release_if_drained(*pipe);
}

void ReqSocket::resend_due(ReqChannel& c) {
    if (c.state != ReqChannel::State::awaiting || c.has_reply || !keeps_sent()) return;
    resend(c);
}

void ReqSocket::resend(ReqChannel& c) {
    if (c.kept.empty()) {
        c.lost = true;
        return;
    }
    if (keeps_sent())
        c.resend_timer.start_after_ms(context().loop().timers(), options().resend_interval);
    if (c.out_time_left >= 0 && keeps_sent()) {
        // Its client waits no longer for it than it did at the first send.
        // (Without resends the first send's time is not read, to spare the
        // clock: a request given back goes with the time left it had.)
        auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.first_sent);
        c.kept.time_left = std::max<int64_t>(c.out_time_left - spent.count(), 0);
    }
    Pipe* pipe = resend_target(c);
    if (pipe == nullptr && unroutable(c) != 0) {
        lose(c, true);  // no server connected now takes it: never sent again
        return;
    }
    if (pipe == nullptr || !pipe->send_frames(c.kept, false)) {
        // No connection can take it now: it goes as soon as one can.
        if (!c.resend_waiting) {
            c.resend_waiting = true;
            resend_queue_.push_back(&c);
        }
        return;
    }
    // In flight on one more connection, unless it had been sent there.
    if (c.counted && !c.went_to(*pipe)) charge(*pipe);
    std::shared_ptr<Pipe> to = pipe->shared_from_this();
    cancel(c, pipe);  // sent elsewhere: the connections it went to before need not answer
    std::erase(c.tried, to);
    if (c.asked && c.asked != to) {
        // The earlier connection may still answer: its reply counts too.
        if (c.tried.size() >= max_tried) {
            std::shared_ptr<Pipe> forgotten = std::move(c.tried.front());
            c.tried.erase(c.tried.begin());
            if (c.counted) discharge(*forgotten);
        }
        c.tried.push_back(std::move(c.asked));
    }
    c.asked = std::move(to);
    c.lost = false;
    c.counts.requests_resent.add();
    refresh(*pipe);  // it may be full now
}

Pipe* ReqSocket::resend_target(const ReqChannel& c) {
    // The least loaded connection the request has not been sent on.
    auto too_small = [&](const Pipe& p) { return p.peer_limit < c.out_charge; };
    if (Pipe* p = least_loaded([&](const Pipe& p) { return c.went_to(p) || too_small(p); }))
        return p;
    // Such a connection that cannot take it just now: the request waits
    // for it.
    size_t had_it = 0;
    auto count = [&](const std::shared_ptr<Pipe>& p) {
        if (p && loads_.has(*p) && loads_.usable(*p)) ++had_it;
    };
    count(c.asked);
    for (const auto& p : c.tried) count(p);
    if (loads_.usable_count() > had_it) return nullptr;
    // Every connection has had it: another than the last, or else the last.
    const Pipe* last = c.asked.get();
    if (Pipe* p = least_loaded([&](const Pipe& p) { return &p == last || too_small(p); })) return p;
    if (c.asked && loads_.has(*c.asked) && can_take_request(*c.asked) && !too_small(*c.asked))
        return c.asked.get();
    return nullptr;
}

void ReqSocket::receive_timed_out(Channel& channel) {
    ReqChannel& c = as_req(channel);
    if (c.state != ReqChannel::State::awaiting || c.timed_out) return;
    c.timed_out = true;
    c.counts.requests_timed_out.add();
}

void ReqSocket::resend_waiting() {
    if (resend_queue_.empty()) return;
    std::vector<ReqChannel*> waiting = std::move(resend_queue_);
    resend_queue_.clear();
    for (ReqChannel* c : waiting) {
        c->resend_waiting = false;
        resend(*c);
    }
}

std::shared_ptr<Pipe> ReqSocket::likely_source(Channel& channel) const {
    return as_req(channel).asked;
}

bool ReqSocket::may_offer(Channel& channel, uint32_t& id, bool& any_id) const {
    const ReqChannel& c = as_req(channel);
    id = c.id;
    any_id = false;
    return c.state == ReqChannel::State::awaiting && !c.has_reply;
}

int ReqSocket::channel_events(Channel& channel) {
    ReqChannel& c = as_req(channel);
    switch (c.state) {
    case ReqChannel::State::ready:
        // A peer that can take a request, found as route would find it.
        return least_loaded([](const Pipe&) { return false; }) == nullptr ? 0 : KRO_POLLOUT;
    case ReqChannel::State::awaiting:
        if (c.has_reply) return KRO_POLLIN;
        // The reply can no longer come: a receive fails at once.
        if (c.lost) return KRO_POLLIN | KRO_POLLERR;
        return 0;
    case ReqChannel::State::receiving:
        return KRO_POLLIN;
    }
    return 0;
}

}  // namespace kro
