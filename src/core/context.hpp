// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// context.hpp - a context: its sockets, its event loop, termination, and
// the connections that linger after their socket closed.
//
// A thread that must wait inside the library (for a frame, for a peer, for
// termination) calls Context::wait, which runs the context's event loop
// once: it sleeps until something happens and then flushes queued output,
// accepts connections, reads greetings and frames, and fires timers
// (connect retries, linger deadlines), a bounded amount of each, for every
// socket of the context.  With KRO_CONTEXT_IO_THREADS set, a thread of the
// context's own (io_thread.hpp) does the same while no application thread
// is inside a call; without it, none is started.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/io_thread.hpp"
#include "core/socket.hpp"
#include "event/clock.hpp"
#include "event/loop.hpp"

namespace kro {

class Context {
public:
    // The counters' clock is measured here, once per process, rather than
    // under the lock at the first request timed.
    Context() {
        if constexpr (counting) (void)ticks::rate();
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    // 0, or the errno value of a failure to set the context up.
    int error() const { return loop_.error(); }
    event::Mutex& mutex() { return mutex_; }
    event::Loop& loop() { return loop_; }
    bool terminated() const { return terminated_; }

    // kro_ctx_set: 0 or an errno value (EINVAL for an unknown option or a
    // value out of range, or once a socket was made).
    int set_option(int option, int value);

    // Takes in a new socket; nullptr with `err` set after termination (or
    // when the I/O thread, started with the first socket, cannot be).
    Socket* add_socket(std::unique_ptr<Socket> socket, int& err);
    // Closes a socket of this context; the caller holds the lock.  A socket
    // that closes gracefully (Socket::start_closing) stays in the context,
    // its handle gone, until it is closed(); it is destroyed after that.
    void close_socket(Socket* socket);
    // A socket that was closing gracefully is closed now.
    void socket_closed() {
        closed_.notify_all();
        wake();
    }
    // Takes over a pipe of a closed socket until its output is delivered or
    // `linger_ms` is over (-1: no limit).
    void linger(const std::shared_ptr<Pipe>& pipe, int linger_ms);
    // A lingering pipe's time is up.
    void linger_over(const std::shared_ptr<Pipe>& pipe);
    // Something happened on a pipe: its socket, or the lingering list, looks.
    void pipe_changed(const std::shared_ptr<Pipe>& pipe);

    // Runs the event loop once, sleeping until something happens or
    // `deadline`.  0 when the caller should look again at what it waits for
    // (and at its deadline), KRO_ETERM once the context is terminated.  A
    // caller that waits to receive (or, `sending`, to send) on a channel
    // names it, and is then woken only for what concerns that channel;
    // without one it is woken by every change.
    int wait(Lock& lock, Deadline deadline, const Channel* channel = nullptr, bool sending = false);
    // Between two looks of a wait that spins (KRO_OPTION_BUSY_POLL): lets go
    // of the lock for a moment, so that other threads go on.  0, or
    // KRO_ETERM once the context is terminated.
    int pause(Lock& lock) const;
    // How long pause waits, at most, for a thread that wants the lock to
    // take it (pauses of the processor: a few microseconds).
    static constexpr int pause_wait_spins = 200;
    // A call that waited is leaving: another waiting thread takes over the
    // loop if nobody leads it.
    void leaving() { loop_.handoff(); }

    // Whether `socket` may wait for `pipe` with a plain blocking read: it is
    // the context's only socket, no other thread waits, and nothing else
    // (queued output, a listener, a connect to retry, lingering frames, a
    // timer) needs a wait to make progress.
    bool may_block_reading(Socket& socket, const Pipe& pipe) const;
    // Waits, without the event loop, for the pipe's peer to send, and
    // decodes what came.  0, or KRO_ETERM when the context was terminated
    // meanwhile (termination shuts the descriptor's reading side to wake
    // the read).  The read gives up after `timeout_ms` (-1: never).
    int wait_reading(Lock& lock, const std::shared_ptr<Pipe>& pipe, int timeout_ms);

    // Handles what is ready now, without sleeping.
    void poll_now() {
        prepare_look();
        loop_.run_ready();
    }

    // Tells the other waiting threads that the state changed.
    void wake() { loop_.wake(); }
    // The same, only when a thread waits (no system call otherwise).
    void wake_waiters() {
        if (!loop_.idle()) loop_.wake();
    }

    // A call that may outlive its socket (a channel's, kro_poll's) counts
    // itself in while it runs, so that termination does not free the
    // context under it; both under the lock.
    void begin_call() { ++calls_; }
    void end_call() {
        if (--calls_ == 0) closed_.notify_all();
    }
    class Call {
    public:
        explicit Call(Context* context) : context_(context) {
            if (context_ != nullptr) context_->begin_call();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        ~Call() {
            if (context_ != nullptr) context_->end_call();
        }

    private:
        Context* context_;
    };

    // Once a call that waited is over, another waiting thread may have to
    // take over the loop: set `waited` when the call waits.
    class Leaving {
    public:
        explicit Leaving(Context& context) : context_(context) {}
        Leaving(const Leaving&) = delete;
        Leaving& operator=(const Leaving&) = delete;
        ~Leaving() {
            if (waited) context_.leaving();
        }
        bool waited = false;

    private:
        Context& context_;
    };

    // An application thread enters a call of this context, and leaves it;
    // both under the lock.  While one is inside, the I/O thread stays out
    // of the loop.
    void enter_call() {
        ++inside_;
        ++entries_;
        if (io_) io_->application_entered();
    }
    void leave_call() {
        if (--inside_ == 0 && io_) io_->applications_left();
    }
    class Inside {
    public:
        explicit Inside(Context& context) : context_(context) { context_.enter_call(); }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
        ~Inside() { context_.leave_call(); }

    private:
        Context& context_;
    };

    // Pipes out of the epoll set while they are read outside the loop (see
    // Pipe::read_outside_loop); all come back before a thread sleeps.
    bool may_unwatch() const { return loop_.idle() && !watch_all_; }
    void unwatched(Pipe* pipe) { unwatched_.push_back(pipe); }
    void rewatched(Pipe* pipe) { std::erase(unwatched_, pipe); }
    // Puts every pipe back into the epoll set, now and for good: for a
    // caller that watches the loop's descriptor from an event loop of its own.
    void watch_all();
    // Before sleeping on the loop's descriptor: every pipe is in the set.
    void prepare_sleep();
    // Before a look at the loop that does not sleep: the same for streams;
    // a link's end taken out is looked at here instead, which keeps it
    // from being woken through its descriptor while its thread spins.
    void prepare_look();

    // Marks the context terminated, wakes every waiter, waits for the
    // sockets to close and lingering output to drain.
    void terminate(Lock& lock);

private:
    friend class IoThread;
    void drop_lingering(const std::shared_ptr<Pipe>& pipe);
    // Destroys the sockets whose graceful close is over; called only where
    // no socket's own call is under way.
    void retire_closed();
    // Whether a socket is open (not closing).
    bool has_open_sockets() const;
    // One round of the loop, as a waiter for `channel` (or for anything).
    void run_once(Lock& lock, Deadline deadline, const Channel* channel, bool sending);
    void run_once(Lock& lock, Deadline deadline, event::Waiter& waiter);

    event::Mutex mutex_;
    // Declared before everything that registers with it, so that it goes last.
    event::Loop loop_;
    std::condition_variable_any closed_;  // signalled when a socket closes
    bool terminated_ = false;
    int calls_ = 0;  // Calls under way
    std::vector<std::unique_ptr<Socket>> sockets_;
    std::vector<std::shared_ptr<Pipe>> lingering_;
    std::vector<Pipe*> blocked_readers_;  // pipes read by wait_reading now
    std::vector<Pipe*> unwatched_;
    bool watch_all_ = false;
    int io_threads_ = 0;  // KRO_CONTEXT_IO_THREADS
    bool made_socket_ = false;
    int inside_ = 0;        // application threads inside a call now
    uint64_t entries_ = 0;  // calls entered so far
    std::unique_ptr<IoThread> io_;
};

}  // namespace kro
