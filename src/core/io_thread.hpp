// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// io_thread.hpp - a thread of the library's own that keeps a context's
// connections moving while no application thread is inside a call
// (KRO_CONTEXT_IO_THREADS): it answers heartbeats, accepts and greets,
// reconnects, writes queued frames and reads into the queues up to their
// limits, by waiting in the context's event loop as any waiting thread does.
//
// It stays off the message path.  Application threads that call the
// library drive the loop themselves, as they do without it; so the thread
// waits in the loop only once a whole tick has passed in which no
// application thread entered a call and none is inside one, and it steps
// aside the moment one enters: that thread's entry ends the I/O thread's
// wait (a leader in epoll_wait is woken, and the events it brought are left
// to the thread that came), and the I/O thread goes back to sleeping on a
// condition of its own, outside the loop, looking again each tick.  A busy
// application thus never meets it in the loop: its replies are written and
// its requests read by its own threads, and the thread costs one wake-up a
// tick.  A call that lasts a whole tick with no other entering (a receive
// waiting for requests) moves the loop itself: the thread then sleeps until
// the last call inside leaves, and costs nothing meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <thread>

#include "event/loop.hpp"
#include "event/mutex.hpp"

namespace kro {

class Context;

class IoThread {
public:
    // How long no application thread may have entered a call before the
    // thread waits in the loop, and how often it looks: well below any
    // heartbeat worth having, far above the gap between two calls of a
    // busy application.
    static constexpr std::chrono::milliseconds tick{10};

    explicit IoThread(Context& context) : context_(context) {}
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;
    ~IoThread();

    // Starts the thread, with every signal blocked in it (they are the
    // application's); 0 or an errno value.
    int start();
    // Under the context's lock: an application thread entered a call; the
    // last one inside left.
    void application_entered() {
        if (in_loop_ && !asked_aside_) step_aside();
    }
    void applications_left() {
        if (!parked_) return;
        parked_ = false;
        aside_.notify_one();
    }
    // Under the context's lock: asks the thread to end, and wakes it.
    void stop();
    // Waits for the thread to end; without the context's lock.
    void join();

private:
    void run();
    // Waits in the loop until an application thread enters a call.
    void drive(event::Lock& lock);
    void step_aside();

    Context& context_;
    std::thread thread_;
    event::Waiter waiter_;  // its wait in the loop, for any change
    std::condition_variable_any aside_;
    bool stopping_ = false;
    bool in_loop_ = false;
    bool asked_aside_ = false;  // an entering thread has ended its wait already
    bool parked_ = false;       // asleep until no application thread is inside
};

}  // namespace kro
