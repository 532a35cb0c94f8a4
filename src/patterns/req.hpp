// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// req.hpp - the request socket: sends a request, then receives its reply,
// on each of its channels.
//
// Each new request goes to the connection with the fewest requests in
// flight on it (sent, and neither answered nor abandoned), ties in turn,
// so that equal servers get as many and a slow one gets fewer: a server
// that stops answering keeps what it has and gets nothing new while
// another has fewer.  The connections that can take a request now are
// filed by their count (patterns/loads.hpp), so that finding the least
// loaded costs the same however many there are; one at its send
// high-water mark, or carrying another channel's message that is not
// finished, is left out until it can take one again.  Every request
// carries an id of the socket's choosing; a reply is delivered to the
// channel whose request has its id, and only if it came over a connection
// that request went to: anything else arriving is dropped.  A channel may
// send again before the reply came: its request is then abandoned, and a
// late reply to it finds no one.  If the connection is lost before the
// reply arrives, the receive fails with ECONNRESET and the channel may send
// again; with a resend interval, the request is sent again instead, and
// also whenever its reply is that long overdue: to a connection it has not
// been sent on while there is one, the same one only when no other is
// connected.  A connection being drained (Socket::drain) takes no new
// request and no resend, and is let go once nothing is in flight on it.  A request carries how long
// its client will wait (the channel's receive time-out, less the time since the first send when it
// is sent again); one that its client abandons (a new send, a close, or a resend to another
// connection) is cancelled where it went.
//
// A request goes to a connection only within its server's message-size
// limit, once the server has said it (see Pipe::peer_limit); one that no
// connected server takes fails with EMSGSIZE, and is never sent again.  A
// server that says it is closing has its connection drained; the requests
// it gives back untouched (no application saw them) are sent on another
// connection at once, or as soon as one can take them, within the receive
// time-out.  To hand a request on, the socket keeps a copy of it even
// without a resend interval, when it is small (Socket::keep_copy_max); a
// larger one given back fails as a lost connection does.
#pragma once

#include <memory>
#include <vector>

#include "core/socket.hpp"
#include "patterns/id_table.hpp"
#include "patterns/loads.hpp"

namespace kro {

class ReqSocket;

// One exchange of a request socket.
class ReqChannel final : public Channel {
public:
    explicit ReqChannel(ReqSocket& socket);
    void offer_withdrawn(const uint8_t* offered) override;

    enum class State { ready, awaiting, receiving };
    State state = State::ready;
    uint32_t id = 0;  // of the request in flight
    // The connection the request went to last, and those it went to
    // before (when it was sent again).
    std::shared_ptr<Pipe> asked;
    std::vector<std::shared_ptr<Pipe>> tried;
    // Whether a reply from `pipe` may be this request's.
    bool went_to(const Pipe& pipe) const;
    // Whether the request is counted in flight on the connections it went
    // to (`asked` and `tried`).
    bool counted = false;
    bool lost = false;       // its reply can no longer come
    bool too_large = false;  // and that, as no server takes it
    bool has_reply = false;
    wire::Message reply;
    bool resend_waiting = false;  // for a connection to be sent again on
    // Registered as awaiting its reply before a write made without the
    // lock (ReqSocket::prepare_send), until the write is over: what other
    // threads did with it meanwhile (a reply taken, the request given back
    // and sent elsewhere, or lost) stands when the write is over.
    bool prepared = false;
    event::Timer resend_timer;
    // When the request went out, for its duration; whether a receive of
    // its reply has run out of time already (it counts once).
    uint64_t sent_at = 0;  // ticks::now()
    bool timed_out = false;
    // When the request was first sent, for the time left it carries when
    // it is sent again (read only with resends and a receive time-out).
    Clock::time_point first_sent;
};

class ReqSocket final : public Socket {
public:
    explicit ReqSocket(Context& context);

    int start_send(Channel& channel) override;
    int start_receive(Channel& channel) override;
    void route(Channel& channel, Pipe*& pipe, bool& drop) override;
    int unroutable(const Channel& channel) const override;
    uint64_t peer_takes(const Pipe& pipe) const override {
        return pipe.peer_limit_known ? pipe.peer_limit : UINT64_MAX;
    }
    void prepare_send(Channel& channel, Pipe& pipe) override;
    void unprepare_send(Channel& channel) override;
    void sent(Channel& channel, Pipe* pipe) override;
    int take(Channel& channel, wire::Message& message) override;
    void received(Channel& channel) override;
    std::shared_ptr<Pipe> likely_source(Channel& channel) const override;
    bool may_offer(Channel& channel, uint32_t& id, bool& any_id) const override;
    int channel_events(Channel& channel) override;
    // The channel's request is overdue: sends it again.
    void resend_due(ReqChannel& channel);
    void receive_timed_out(Channel& channel) override;
    // Requests in flight on `pipe` (0 for a connection not this socket's).
    size_t in_flight(const Pipe& pipe) const {
        return loads_.has(pipe) ? loads_.in_flight(pipe) : 0;
    }

protected:
    std::unique_ptr<Channel> make_channel() override;
    void forget(Channel& channel) override;
    void on_attach(const std::shared_ptr<Pipe>& pipe) override;
    void on_input(const std::shared_ptr<Pipe>& pipe) override;
    void on_output(const std::shared_ptr<Pipe>& pipe) override;
    void on_remove(const std::shared_ptr<Pipe>& pipe) override;
    void on_controls(const std::shared_ptr<Pipe>& pipe,
                     const std::vector<wire::Control>& controls) override;
    void on_drain(const std::shared_ptr<Pipe>& pipe) override;
    int peer_type() const override;
    void option_changed(int option) override;

private:
    // The channel's request awaits its reply from `pipe` (nullptr: lost).
    void await_reply(ReqChannel& channel, Pipe* pipe);
    // Whether `pipe` takes requests at all (connected, not drained), and
    // whether a request can go to it now.
    bool usable(const Pipe& pipe) const;
    bool can_take_request(const Pipe& pipe) const;
    // Files `pipe` as it is now: taking requests or not.
    void refresh(Pipe& pipe);
    // The least loaded connection that can take a request now, ties in
    // turn, skipping those for which `skip(pipe)` holds; nullptr if none.
    template <typename Skip>
    Pipe* least_loaded(Skip&& skip);
    // Where a request sent again goes now, or nullptr to wait for it.
    Pipe* resend_target(const ReqChannel& channel);
    // The channel's request is in flight on `pipe` / no longer: counts it.
    void charge(Pipe& pipe);
    void discharge(Pipe& pipe);
    // The channel's request is in flight nowhere any more.
    void settle(ReqChannel& channel);
    // Lets a draining connection go once nothing is in flight on it.
    void release_if_drained(Pipe& pipe);
    // The request of `channel` is over (answered, abandoned, failed).
    void end_request(ReqChannel& channel);
    // Tells the connection the channel's request went to last, unless it
    // is `except`, that its client no longer waits for it.
    void cancel(ReqChannel& channel, const Pipe* except = nullptr);
    // Sends the channel's kept request again, to the connection
    // resend_target chooses, or waits for one.
    void resend(ReqChannel& channel);
    // Sends again the requests that wait for a connection.
    void resend_waiting();
    // The request of `channel` can no longer be answered: its receive fails
    // (with EMSGSIZE when `too_large`).
    void lose(ReqChannel& channel, bool too_large);
    // A control frame from `pipe`'s server about request `id`: given back
    // (sent elsewhere) or refused as too large.
    // A request `pipe` handed back: sent elsewhere (or lost, when no copy
    // of it was kept).  False when no request in flight there has that id.
    bool given_back(const std::shared_ptr<Pipe>& pipe, uint32_t id);
    void refused(const std::shared_ptr<Pipe>& pipe, uint32_t id);

    uint32_t next_id_ = 1;
    IdTable<ReqChannel> awaiting_;           // by request id
    Loads loads_;                            // every connection, by requests in flight
    std::vector<ReqChannel*> resend_queue_;  // waiting for a connection
};

}  // namespace kro
