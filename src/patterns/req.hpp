// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// req.hpp - the request socket: sends a request, then receives its reply,
// on each of its channels.
//
// Requests are spread over the connected reply sockets in turn: the
// connections that can take a request now wait in a queue, so that finding
// the next one costs the same however many there are; a connection at its
// send high-water mark, or carrying another channel's message that is not
// finished, leaves the queue until it can take one again.  Every request
// carries an id of the socket's choosing; a reply is delivered to the
// channel whose request has its id, and only if it came over a connection
// that request went to: anything else arriving is dropped.  A channel may
// send again before the reply came: its request is then abandoned, and a
// late reply to it finds no one.  If the connection is lost before the
// reply arrives, the receive fails with ECONNRESET and the channel may send
// again; with a resend interval, the request is sent again instead, on
// another connection or the same one reconnected, and also whenever its
// reply is that long overdue.
//
// A request goes only to a connection whose server has said how large a
// message it takes, and only if it is within that limit; one that no
// connected server takes fails with EMSGSIZE, and is never sent again.  A
// server that says it is closing takes no new requests on that connection;
// the requests it gives back untouched (no application saw them) are sent
// on another connection at once, or as soon as one can take them, within
// the receive time-out, and the connection is let go once nothing on it is
// owed, to be connected again as usual.  To hand a request on, the socket
// keeps a copy of it even without a resend interval, when it is small
// (Socket::keep_copy_max); a larger one given back fails as a lost
// connection does.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "core/socket.hpp"
#include "patterns/id_table.hpp"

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
    bool went_to(const std::shared_ptr<Pipe>& pipe) const;
    bool lost = false;       // its reply can no longer come
    bool too_large = false;  // and that, as no server takes it
    bool has_reply = false;
    wire::Message reply;
    bool resend_waiting = false;  // for a connection to be sent again on
    event::Timer resend_timer;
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

protected:
    std::unique_ptr<Channel> make_channel() override;
    void forget(Channel& channel) override;
    void on_attach(const std::shared_ptr<Pipe>& pipe) override;
    void on_input(const std::shared_ptr<Pipe>& pipe) override;
    void on_output(const std::shared_ptr<Pipe>& pipe) override;
    void on_remove(const std::shared_ptr<Pipe>& pipe) override;
    void on_controls(const std::shared_ptr<Pipe>& pipe) override;
    void on_drain(const std::shared_ptr<Pipe>& pipe) override;
    int peer_type() const override;
    void option_changed(int option) override;

private:
    // The channel's request awaits its reply from `pipe` (nullptr: lost).
    void await_reply(ReqChannel& channel, Pipe* pipe);
    // Whether a request can go to `pipe` now.
    bool can_take_request(const Pipe& pipe) const;
    void enqueue(const std::shared_ptr<Pipe>& pipe);
    // The request of `channel` is over (answered, abandoned, failed).
    void end_request(ReqChannel& channel);
    // Sends the channel's kept request again, to the next connection in
    // turn, or waits for one.
    void resend(ReqChannel& channel);
    // Sends again the requests that wait for a connection.
    void resend_waiting();
    // The request of `channel` can no longer be answered: its receive fails
    // (with EMSGSIZE when `too_large`).
    void lose(ReqChannel& channel, bool too_large);
    // A control frame from `pipe`'s server about request `id`: given back
    // (sent elsewhere) or refused as too large.
    void given_back(const std::shared_ptr<Pipe>& pipe, uint32_t id);
    void refused(const std::shared_ptr<Pipe>& pipe, uint32_t id);
    // Lets go of a draining connection once no request on it is owed.
    void let_go_if_drained(const std::shared_ptr<Pipe>& pipe);

    uint32_t next_id_ = 1;
    IdTable<ReqChannel> awaiting_;             // by request id
    std::deque<std::shared_ptr<Pipe>> peers_;  // in turn; each with `queued` set
    std::vector<ReqChannel*> resend_queue_;    // waiting for a connection
};

}  // namespace kro
