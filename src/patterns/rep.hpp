// rep.hpp - the reply socket: receives a request, then sends its reply.
//
// Connections holding whole requests wait in a queue, in the order their
// requests arrived; a request is taken from the front, and a connection
// that holds more goes to the back, so that a busy client cannot starve the
// others and finding the next request costs the same however many clients
// there are.  Each pass over the queue is a turn for every connection in
// it; before the next pass begins, what has arrived meanwhile is read in
// and queued, so that a client whose requests were read earlier (one that
// sends many without waiting) cannot keep a newcomer waiting.  The reply goes back to the
// connection that carried the request; if that connection is gone, or holds as many unread replies
// as the send high-water mark allows, the reply is dropped, so that a reply never waits.  A
// connection in that state leaves the queue until its client reads.
#pragma once

#include <deque>
#include <memory>

#include "core/socket.hpp"

namespace kro {

class RepSocket final : public Socket {
public:
    explicit RepSocket(Context& context);

protected:
    bool can_send() const override;
    bool can_receive() const override;
    void route(Pipe*& pipe, bool& drop) override;
    void sent(Pipe* pipe) override;
    int take(wire::Message& message) override;
    bool fresh_input_due() const override { return turns_left_ == 0 && !ready_.empty(); }
    void received() override;
    void on_input(const std::shared_ptr<Pipe>& pipe) override;
    void on_output(const std::shared_ptr<Pipe>& pipe) override;
    void on_remove(const std::shared_ptr<Pipe>& pipe) override;
    std::shared_ptr<Pipe> likely_source() const override;
    int peer_type() const override;
    int pattern_events() override;

private:
    enum class State { ready, receiving, replying };
    // Whether a request may be taken from `pipe` now.
    bool can_take_from(const Pipe& pipe) const;
    void enqueue(const std::shared_ptr<Pipe>& pipe);

    State state_ = State::ready;
    std::shared_ptr<Pipe> asker_;              // where the reply goes
    std::deque<std::shared_ptr<Pipe>> ready_;  // each with `queued` set
    size_t turns_left_ = 0;                    // in the current pass over ready_
};

}  // namespace kro
