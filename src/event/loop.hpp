// loop.hpp - the event loop of one context: an epoll set of its
// descriptors, its timers, and the wait that drives both.
//
// There is no thread of the library's own.  A thread that must wait inside
// the library calls Loop::wait, which sleeps until a descriptor is ready, a
// timer is due, another thread wakes it or the caller's deadline passes, and
// then handles a bounded amount of what came, so that the caller looks at
// its own condition and deadline again soon whatever peers do.
//
// A descriptor is registered once (Watch) and its interest changed only
// when it changes, so a wait costs what is ready, not what exists.
//
// Several threads may wait at once.  One of them, the leader, sleeps in
// epoll_wait and handles the events; the others, followers, sleep on their
// own wake-up descriptors, and the leader wakes them when it has handled
// something or leaves, so that they look again and one of them leads.
//
// Everything here runs under the owning context's lock, which wait releases
// only while sleeping.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "event/clock.hpp"
#include "event/timers.hpp"

namespace kro::event {

using Lock = std::unique_lock<std::mutex>;

// What a registered descriptor calls when it is ready.
class Handler {
public:
    // `events`: EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR as epoll reports them.
    virtual void on_events(uint32_t events) = 0;

protected:
    ~Handler() = default;
};

class Loop;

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
    // The epoll set's descriptor: readable while something in it is ready.
    int fd() const { return epoll_fd_; }

    // Sleeps until something happens or `deadline`, then handles it.
    void wait(Lock& lock, Deadline deadline);
    // Handles what is ready now, without sleeping; true if anything was.
    bool run_ready();
    // Tells the threads waiting in this loop that something changed.
    void wake();
    // Whether no thread waits in this loop.
    bool idle() const { return !leader_ && followers_.empty(); }

    // ---- for a thread that waits on several loops and descriptors at once
    // Becomes the leader, to sleep on fd() itself; false when another
    // thread leads (then follow).  end_lead() before handling what came.
    bool try_lead();
    void end_lead();
    void follow(int wakeup_fd) { followers_.push_back(wakeup_fd); }
    void unfollow(int wakeup_fd);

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
    void dispatch(const epoll_event* events, int n);
    // Calls the handlers posted before this round began.
    void run_posted();
    void run_timers();
    void arm_timer_fd(Clock::time_point at);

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
    std::vector<int> followers_;
};

}  // namespace kro::event
