// req.hpp - the request socket: sends a request, then receives its reply.
//
// Requests are spread over the connected reply sockets in turn: the
// connections that can take a request now wait in a queue, so that finding
// the next one costs the same however many there are; a connection at its
// send high-water mark leaves the queue until it has room again.  Only the
// reply from the connection that carried the request is delivered; anything
// else arriving is dropped.  If that connection is lost before the reply
// arrives, the receive fails with ECONNRESET and the socket may send again.
#pragma once

#include <deque>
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
    void on_attach(const std::shared_ptr<Pipe>& pipe) override;
    void on_input(const std::shared_ptr<Pipe>& pipe) override;
    void on_output(const std::shared_ptr<Pipe>& pipe) override;
    void on_remove(const std::shared_ptr<Pipe>& pipe) override;
    std::shared_ptr<Pipe> likely_source() const override;
    int peer_type() const override;
    int pattern_events() override;

private:
    enum class State { ready, awaiting, receiving };
    // Whether a request can go to `pipe` now.
    bool can_take_request(const Pipe& pipe) const;
    void enqueue(const std::shared_ptr<Pipe>& pipe);

    State state_ = State::ready;
    std::shared_ptr<Pipe> asked_;  // the connection that carries the request
    bool asked_lost_ = false;
    std::deque<std::shared_ptr<Pipe>> peers_;  // in turn; each with `queued` set
};

}  // namespace kro
