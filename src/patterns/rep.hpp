// rep.hpp - the reply socket: receives a request, then sends its reply.
//
// Requests are taken from the connections in turn, one message each, so that
// a busy client cannot starve the others.  The reply goes back to the
// connection that carried the request; if that connection is gone, or holds
// as many unread replies as the send high-water mark allows, the reply is
// dropped, so that a reply never waits.  No request is taken from a
// connection in that state until its client reads.
#pragma once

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
    void received() override;
    std::shared_ptr<Pipe> likely_source() const override;
    int peer_type() const override;

private:
    enum class State { ready, receiving, replying };
    State state_ = State::ready;
    std::shared_ptr<Pipe> asker_;  // where the reply goes
    size_t next_ = 0;              // round-robin position among the pipes
};

}  // namespace kro
