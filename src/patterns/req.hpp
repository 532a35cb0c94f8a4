// req.hpp - the request socket: sends a request, then receives its reply.
//
// Requests are spread over the connected reply sockets in turn.  Only the
// reply from the connection that carried the request is delivered; anything
// else arriving is dropped.  If that connection is lost before the reply
// arrives, the receive fails with ECONNRESET and the socket may send again.
#pragma once

#include <memory>

#include "core/socket.hpp"

namespace kro {

class ReqSocket final : public Socket {
public:
    explicit ReqSocket(Context& context);

protected:
    bool can_send() const override;
    bool can_receive() const override;
    void route(Pipe*& pipe, bool& drop) override;
    void sent(Pipe* pipe) override;
    int take(wire::Message& message) override;
    void received() override;
    void on_input(Pipe& pipe) override;
    void on_remove(Pipe& pipe) override;
    std::shared_ptr<Pipe> likely_source() const override;
    int peer_type() const override;

private:
    enum class State { ready, awaiting, receiving };
    State state_ = State::ready;
    std::shared_ptr<Pipe> asked_;  // the connection that carries the request
    bool asked_lost_ = false;
    size_t next_ = 0;  // round-robin position among the pipes
};

}  // namespace kro
