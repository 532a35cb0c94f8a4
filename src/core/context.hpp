// context.hpp - a context: its sockets, termination, and the wait that
// drives progress for all of them.
//
// There is no I/O thread.  A thread that must wait inside the library (for a
// frame, for a peer, for termination) calls Context::wait, which polls every
// descriptor of the context and, as events arrive, flushes queued output of
// every socket, accepts connections, reads greetings and frames, and retries
// connects.  Several threads may wait at once; each has a wake-up descriptor
// through which the others tell it that the context's state changed.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/socket.hpp"
#include "event/clock.hpp"
#include "event/poller.hpp"

namespace kro {

class Context {
public:
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    std::mutex& mutex() { return mutex_; }
    bool terminated() const { return terminated_; }

    // Takes in a new socket; nullptr with `err` set after termination.
    Socket* add_socket(std::unique_ptr<Socket> socket, int& err);
    // Closes a socket of this context; the caller holds the lock.
    void close_socket(Socket* socket);
    // Takes over a pipe of a closed socket until its output is delivered or
    // its linger time is over.
    void linger(std::shared_ptr<Pipe> pipe);

    // Waits for one round of events until `deadline`, making progress for
    // every socket.  0 when the caller should look again at what it waits
    // for, EAGAIN once the deadline has passed with nothing to do, KRO_ETERM
    // once the context is terminated (unless `during_term`).
    int wait(Lock& lock, Deadline deadline, bool during_term = false);

    // Whether `socket` may wait for `pipe` with a plain blocking read: it is
    // the context's only socket, no other thread waits, and nothing else
    // (queued output, a listener, a connect to retry, lingering frames)
    // needs a wait to make progress.
    bool may_block_reading(Socket& socket, const Pipe& pipe) const;
    // Waits, without polling, for the pipe's peer to send, and decodes what
    // came.  0, or KRO_ETERM when the context was terminated meanwhile
    // (termination shuts the descriptor's reading side to wake the read).
    // The read gives up after `timeout_ms` (-1: never).
    int wait_reading(Lock& lock, const std::shared_ptr<Pipe>& pipe, int timeout_ms);

    // Tells the other waiting threads that the state changed.
    void wake_others();

    // Marks the context terminated, wakes every waiter, waits for the
    // sockets to close and lingering output to drain.
    void terminate(Lock& lock);

private:
    struct Entry {
        std::shared_ptr<Pipe> pipe;
        std::shared_ptr<Binding> binding;
    };
    void accept_all(Binding& binding);
    void handle_pipe(const std::shared_ptr<Pipe>& pipe, short revents);
    void drop_finished_lingering();

    std::mutex mutex_;
    std::condition_variable closed_;  // signalled when a socket closes
    bool terminated_ = false;
    std::vector<std::unique_ptr<Socket>> sockets_;
    std::vector<std::shared_ptr<Pipe>> lingering_;
    std::vector<int> waiters_;            // wake-up descriptors of waiting threads
    std::vector<Pipe*> blocked_readers_;  // pipes read by wait_reading now
};

}  // namespace kro
