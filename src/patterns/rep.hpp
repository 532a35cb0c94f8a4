// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// rep.hpp - the reply socket: receives a request, then sends its reply, on
// each of its channels.
//
// Connections holding whole requests wait in a queue, in the order their
// requests arrived; a request is taken from the front, and a connection
// that holds more goes to the back, so that a busy client cannot starve the
// others and finding the next request costs the same however many clients
// there are.  Each pass over the queue is a turn for every connection in
// it; before the next pass begins, what has arrived meanwhile is read in
// and queued, so that a client whose requests were read earlier (one that
// sends many without waiting) cannot keep a newcomer waiting.  Channels
// take requests from the same queue, each the next that no other channel
// has taken; a client may have as many requests taken and unanswered as the
// send high-water mark less its queued replies, no more.  The reply goes
// back, with its request's id, to the connection that carried the request;
// if that connection is gone, or holds as many unread replies as the send
// high-water mark allows, the reply is dropped, so that a reply never
// waits.  A connection in that state leaves the queue until its client
// reads.  A channel that receives again without answering gives up the
// request it owed.
//
// Every connection is told the socket's message-size limit right after the
// greeting, and again when it changes, so that its client sends nothing
// larger.  kro_close with a linger other than 0 closes gracefully: every
// client is told that the socket takes no new requests, the requests that
// no channel took (and those that come later) are given back untouched to
// be sent elsewhere, and the channels that owe a reply may still send it.
// The connections stay until their clients let go of them, once nothing on
// them is owed, and the socket is gone once none is left and no channel
// owes a reply, or when the linger passes.
#pragma once

#include <deque>
#include <memory>

#include "core/socket.hpp"

namespace kro {

class RepSocket;

// One exchange of a reply socket.
class RepChannel final : public Channel {
public:
    explicit RepChannel(RepSocket& socket);

    enum class State { ready, receiving, replying };
    State state = State::ready;
    std::shared_ptr<Pipe> asker;  // where the reply goes
    uint32_t id = 0;              // of the request being answered
    uint64_t taken_at = 0;        // ticks::now(), for the time its handling takes
};

class RepSocket final : public Socket {
public:
    explicit RepSocket(Context& context);

    int start_send(Channel& channel) override;
    int start_receive(Channel& channel) override;
    void route(Channel& channel, Pipe*& pipe, bool& drop) override;
    void sent(Channel& channel, Pipe* pipe) override;
    int take(Channel& channel, wire::Message& message) override;
    bool fresh_input_due() const override { return turns_left_ == 0 && !ready_.empty(); }
    void received(Channel& channel) override;
    std::shared_ptr<Pipe> likely_source(Channel& channel) const override;
    bool may_offer(Channel& channel, uint32_t& id, bool& any_id) const override;
    int channel_events(Channel& channel) override;

protected:
    std::unique_ptr<Channel> make_channel() override;
    void forget(Channel& channel) override;
    void on_input(const std::shared_ptr<Pipe>& pipe) override;
    void on_controls(const std::shared_ptr<Pipe>& pipe,
                     const std::vector<wire::Control>& controls) override;
    void on_output(const std::shared_ptr<Pipe>& pipe) override;
    void on_remove(const std::shared_ptr<Pipe>& pipe) override;
    void on_attach(const std::shared_ptr<Pipe>& pipe) override;
    int peer_type() const override;
    void option_changed(int option) override;
    bool closes_gracefully() const override { return options().linger != 0; }
    void on_closing() override;

private:
    // Whether a request may be taken from `pipe` now.
    bool can_take_from(const Pipe& pipe) const;
    void enqueue(const std::shared_ptr<Pipe>& pipe);
    // Whether `pipe` waits for the reply of the socket's own channel, which
    // alone serves it: it goes back to the queue once answered, behind the
    // clients that came meanwhile.
    bool answered_alone(const std::shared_ptr<Pipe>& pipe);
    // Takes the next request of `pipe` worth serving into `message`,
    // dropping on the way those whose client no longer waits or that
    // waited too long (see the top); false when none is left.
    bool pop_live(Pipe& pipe, wire::Message& message);
    // The channel no longer owes its client a reply.
    void release(RepChannel& channel);
    // Sends the socket's message-size limit to `pipe`.
    void announce_limit(Pipe& pipe) const;
    // While closing: gives back every whole request in `pipe`'s inbox.
    void give_back(Pipe& pipe);
    // While closing: ends the close once nothing is owed and no client is left.
    void close_if_done(const Pipe* leaving = nullptr);

    std::deque<std::shared_ptr<Pipe>> ready_;  // each with `queued` set
    size_t turns_left_ = 0;                    // in the current pass over ready_
};

}  // namespace kro
