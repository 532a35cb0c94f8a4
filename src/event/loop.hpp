// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// loop.hpp - the event loop of one context: an epoll set of its
// descriptors, its timers, and the wait that drives both.
//
// A thread that must wait inside the library (an application's, or the
// context's I/O thread while no application thread is inside a call) calls
// Loop::wait, which sleeps until a descriptor is ready, a
// timer is due, another thread wakes it or the caller's deadline passes, and
// then handles a bounded amount of what came, so that the caller looks at
// its own condition and deadline again soon whatever peers do.
//
// A descriptor is registered once (Watch) and its interest changed only
// when it changes, so a wait costs what is ready, not what exists.
//
// Several threads may wait at once.  One of them, the leader, sleeps in
// epoll_wait; the events it brings back are queued, and every thread that
// waits takes the next one in turn and handles it, until what it waits for
// has come: so the reads and writes of different connections run on
// different threads at once, while each connection is read by one thread at
// a time.  The others, followers, sleep on their own wake-up descriptors,
// and are woken to help with a batch.  Each waiter says what it waits for:
// a channel's receive or send, or any change at all.  What the events bring
// wakes only the waiters it concerns (the channel whose reply came, one
// receiver of a socket that has a request, the senders of a socket with
// room again), and waiters for any change after every round; when a thread
// that waited leaves, a follower is woken to lead, so that the loop never
// sleeps without a leader while threads wait in it.
//
// Everything here runs under the owning context's lock, which wait releases
// while sleeping, and handlers around a system call (handler_lock).
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "event/clock.hpp"
#include "event/mutex.hpp"
#include "event/timers.hpp"
#include "event/wakeup.hpp"

namespace kro::event {

// What a registered descriptor calls when it is ready.
class Handler {
public:
    // `events`: EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR as epoll reports them.
    virtual void on_events(uint32_t events) = 0;

protected:
    ~Handler() = default;
};

class Loop;

// While the handlers of a round run, the loop's lock, which a handler may
// let go of around a system call that may take a while (reading a
// connection that other threads' channels share), so that those threads are
// not held up meanwhile; nullptr at any other time.  A handler that lets it
// go must take it again before it returns, and look again at everything it
// knew before.
Lock* handler_lock();

// One thread waiting in a loop, and what for: a receive or a send on the
// channel `subject` of the socket `group`, or (subject nullptr) any change.
struct Waiter {
    // The thread's wake-up descriptor (found by Loop::wait if not set).
    std::shared_ptr<const WakeFd> wake;
    int fd = -1;
    const void* subject = nullptr;
    const void* group = nullptr;
    bool sending = false;
    // Signalled (or claimed) since it began this wait.  A follower spins a
    // little on it before it sleeps on its descriptor, and while it spins
    // (`spinning`) a signal needs no system call.
    std::atomic<bool> woken{false};
    std::atomic<bool> spinning{false};
    bool fd_signalled = false;  // its descriptor was (or is about to be) written
};

// One descriptor in a loop's epoll set, with its current interest; removed
// from the set when stopped or destroyed.  The descriptor is not owned.
class Watch {
public:
    Watch() = default;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { stop(); }

    // Registers `fd` for `events` (EPOLLIN and/or EPOLLOUT, or 0); 0 or an
    // errno value.
    int start(Loop& loop, int fd, Handler& handler, uint32_t events);
    // Changes the interest; a system call only when it differs.  False when
    // the change failed (out of kernel memory).
    bool set(uint32_t events);
    void stop();
    // Has the handler called as though the descriptor were readable, in the
    // loop's next round, and wakes whoever waits on the loop: for input
    // that a handler already took from the kernel and did not handle yet,
    // which the descriptor will not signal.  Once per round at most.
    void post();
    bool active() const { return loop_ != nullptr; }
    uint32_t events() const { return events_; }

private:
    Loop* loop_ = nullptr;
    int fd_ = -1;
    uint64_t key_ = 0;
    uint32_t events_ = 0;
};

class Loop {
public:
    Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop();

    // 0, or the errno value of a failure to make the loop's descriptors.
    int error() const { return error_; }
    TimerQueue& timers() { return timers_; }
    const TimerQueue& timers() const { return timers_; }
    // The epoll set's descriptor: readable while something in it is ready.
    int fd() const { return epoll_fd_; }

    // Sleeps until something happens or `deadline`, then handles it; the
    // caller waits as `waiter` (its fd the calling thread's wake-up
    // descriptor).
    void wait(Lock& lock, Deadline deadline, Waiter& waiter);
    // Handles what is ready now, without sleeping; true if anything was.
    bool run_ready();
    // Tells every thread waiting in this loop that something changed.
    void wake();
    // Tells the waiters for channel `subject` that it may go on.
    void notify(const void* subject);
    // Tells one thread receiving on a channel of socket `group` that a
    // message is there for it to take.
    void notify_receiver(const void* group);
    // Tells the threads sending on channels of socket `group` that a
    // connection may take their message now.
    void notify_senders(const void* group);
    // A thread that waited leaves: if nobody leads, a follower is woken to.
    void handoff();
    // Ends the wait of `waiter`, whichever part of it the thread is in
    // (leading, handling events, following), leaving what the loop brought
    // to the other waiters: for a thread that must step aside at once.
    void wake_waiter(Waiter& waiter);
    // Whether no thread waits in this loop.
    bool idle() const { return !leader_ && followers_.empty() && dispatchers_.empty(); }

    // ---- for a thread that waits on several loops and descriptors at once
    // Becomes the leader, to sleep on fd() itself; false when another
    // thread leads (then follow).  end_lead() before handling what came.
    bool try_lead();
    void end_lead();
    void follow(Waiter& waiter);
    void unfollow(Waiter& waiter);

    // Keeps a timer descriptor in the set armed for the earliest timer, so
    // that fd() also becomes readable when a timer is due: for callers that
    // watch fd() from an event loop of their own instead of waiting here.
    void watch_timers();

private:
    friend class Watch;
    static constexpr int max_events = 64;  // events handled per round
    static constexpr int max_timers = 64;  // timers fired per round
    static constexpr uint32_t wakeup_slot = 0;
    static constexpr uint32_t timer_slot = 1;

    struct Slot {
        Handler* handler = nullptr;
        uint32_t generation = 0;
    };
    uint64_t add_slot(Handler& handler);
    void free_slot(uint64_t key);
    // Calls the handler an event is for.
    void dispatch(const epoll_event& event);
    // Handles queued events, the next each time, until none is left or the
    // wait of `waiter` (this thread's) is over.
    void handle_ready(Waiter& waiter);
    // Wakes the leader asleep in epoll_wait for what it waits for.
    void wake_leader();
    // Signals one follower not signalled yet; false when there is none.
    bool wake_follower();
    // Calls the handlers posted before this round began.
    void run_posted();
    void run_timers();
    void arm_timer_fd(Clock::time_point at);
    void signal(Waiter& waiter);
    // The waiters for any change look again (the followers; the leader).
    void wake_general();
    void wake_general_leader();

    int error_ = 0;
    int epoll_fd_ = -1;
    int wakeup_fd_ = -1;  // wakes the leader
    int timer_fd_ = -1;
    Clock::time_point timer_fd_at_ = Clock::time_point::max();
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_slots_;
    std::vector<uint64_t> posted_;  // keys of posted registrations
    TimerQueue timers_;
    bool leader_ = false;
    Waiter* leader_waiter_ = nullptr;   // while it sleeps in epoll_wait
    std::vector<Waiter*> dispatchers_;  // the threads handling queued events
    std::vector<Waiter*> followers_;
    bool spinner_ = false;  // a follower spins before it sleeps
    // What the last epoll_wait reported; those from ready_next_ on are not
    // handled yet, and are handled before the kernel is asked again (their
    // descriptors are ready still, or a handler finds nothing to do), so
    // that one system call serves a batch however soon each wait ends.
    epoll_event ready_[max_events]{};
    int ready_next_ = 0;
    int ready_end_ = 0;
};

}  // namespace kro::event
