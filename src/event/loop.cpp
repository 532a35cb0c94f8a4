// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// loop.cpp - the epoll set, its registrations, and the leader/follower wait.
#include "event/loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <thread>

#include "event/wakeup.hpp"

namespace kro::event {

namespace {

// The waiter of the thread handling events of `own_loop` now, so that a
// handler's notification that concerns it needs no signal.
thread_local Waiter* own_waiter = nullptr;
thread_local const Loop* own_loop = nullptr;

uint64_t key_of(uint32_t slot, uint32_t generation) { return (uint64_t{generation} << 32) | slot; }

thread_local Lock* current_handler_lock = nullptr;

// How long a follower spins before it sleeps: a few tens of microseconds.
constexpr int follower_spins = 2000;

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Makes `lock` the handlers' lock for as long as it lives.
class HandlerLock {
public:
    explicit HandlerLock(Lock& lock) { current_handler_lock = &lock; }
    HandlerLock(const HandlerLock&) = delete;
    HandlerLock& operator=(const HandlerLock&) = delete;
    ~HandlerLock() { current_handler_lock = nullptr; }
};

}  // namespace

Lock* handler_lock() { return current_handler_lock; }

// ---- registrations -----------------------------------------------------

int Watch::start(Loop& loop, int fd, Handler& handler, uint32_t events) {
    stop();
    uint64_t key;
    try {
        key = loop.add_slot(handler);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    if (::epoll_ctl(loop.epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int err = errno;
        loop.free_slot(key);
        return err;
    }
    loop_ = &loop;
    fd_ = fd;
    key_ = key;
    events_ = events;
    return 0;
}

bool Watch::set(uint32_t events) {
    if (loop_ == nullptr || events == events_) return true;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key_;
    if (::epoll_ctl(loop_->epoll_fd_, EPOLL_CTL_MOD, fd_, &ev) != 0) return false;
    events_ = events;
    return true;
}

void Watch::stop() {
    if (loop_ == nullptr) return;
    ::epoll_ctl(loop_->epoll_fd_, EPOLL_CTL_DEL, fd_, nullptr);
    loop_->free_slot(key_);
    loop_ = nullptr;
    fd_ = -1;
    events_ = 0;
}

void Watch::post() {
    if (loop_ == nullptr) return;
    try {
        loop_->posted_.push_back(key_);
    } catch (const std::bad_alloc&) {
        return;  // the input waits for the descriptor's next event
    }
    // The wake-up descriptor is in the set: whoever sleeps on it, or on the
    // loop's descriptor from outside, wakes and runs a round.
    signal_wakeup(loop_->wakeup_fd_);
}

uint64_t Loop::add_slot(Handler& handler) {
    uint32_t slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        slots_.emplace_back();
        slot = static_cast<uint32_t>(slots_.size() - 1);
    }
    slots_[slot].handler = &handler;
    return key_of(slot, slots_[slot].generation);
}

void Loop::free_slot(uint64_t key) {
    auto slot = static_cast<uint32_t>(key);
    slots_[slot].handler = nullptr;
    // Events already taken from the kernel for this registration carry the
    // old generation and are ignored.
    ++slots_[slot].generation;
    try {
        free_slots_.push_back(slot);
    } catch (const std::bad_alloc&) {
        // The slot is not reused; it stays empty.
    }
}

// ---- the loop ------------------------------------------------------------

Loop::Loop() {
    slots_.resize(2);  // the wake-up and timer descriptors' keys
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeup_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wakeup_fd_ < 0) {
        error_ = errno;
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key_of(wakeup_slot, 0);
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wakeup_fd_, &ev) != 0) error_ = errno;
    // A leader asleep until a later timer, or a watcher outside, must learn
    // of a new earliest one.
    timers_.on_new_earliest = [this](Clock::time_point at) {
        if (leader_) signal_wakeup(wakeup_fd_);
        arm_timer_fd(at);
    };
}

Loop::~Loop() {
    timers_.on_new_earliest = nullptr;
    for (int fd : {epoll_fd_, wakeup_fd_, timer_fd_})
        if (fd >= 0) ::close(fd);
}

void Loop::dispatch(const epoll_event& event) {
    uint64_t key = event.data.u64;
    auto slot = static_cast<uint32_t>(key);
    if (slot == wakeup_slot) {
        // While a leader sleeps, the wake-up is its own: a thread that
        // looks without sleeping (run_ready, a spin's) and drained it would
        // leave the leader asleep with its wake-up gone, as the descriptor
        // reads empty by the time the kernel lets the leader look.  Left
        // readable, it wakes the leader, which drains it once awake.
        if (!leader_) drain_wakeup(wakeup_fd_);
        return;
    }
    if (slot == timer_slot) {
        drain_wakeup(timer_fd_);  // a timerfd reads like an eventfd
        timer_fd_at_ = Clock::time_point::max();
        return;
    }
    // A registration removed since the kernel reported it is skipped.
    if (slot >= slots_.size() || key_of(slot, slots_[slot].generation) != key) return;
    if (Handler* handler = slots_[slot].handler) handler->on_events(event.events);
}

void Loop::handle_ready(Waiter& waiter) {
    // The thread's own wait is over once a handler gives it what it waits
    // for: it goes back to its caller at once, and the rest stays queued
    // for the next thread that waits.  So a reply socket's thread answers a
    // request before it reads the next client's, as a server of its own
    // would, and a thread that waits for a reply is not held up by other
    // connections; threads that come meanwhile take the next events, each
    // reading its connection while the others do theirs.
    Waiter* outer = own_waiter;
    const Loop* outer_loop = own_loop;
    own_waiter = &waiter;
    own_loop = this;
    try {
        dispatchers_.push_back(&waiter);
    } catch (const std::bad_alloc&) {
        // Not found by other threads' notifications: it looks again anyway.
    }
    while (ready_next_ < ready_end_ && !waiter.woken.load(std::memory_order_relaxed)) {
        // A copy: once the queue is empty, a leader refills it while a
        // handler here has let go of the lock.
        const epoll_event event = ready_[ready_next_++];
        dispatch(event);
    }
    auto it = std::find(dispatchers_.begin(), dispatchers_.end(), &waiter);
    if (it != dispatchers_.end()) dispatchers_.erase(it);
    own_waiter = outer;
    own_loop = outer_loop;
}

void Loop::run_posted() {
    // Handlers posted while these run wait for the next round.
    std::vector<uint64_t> keys = std::move(posted_);
    posted_.clear();
    for (uint64_t key : keys) {
        auto slot = static_cast<uint32_t>(key);
        if (slot >= slots_.size() || key_of(slot, slots_[slot].generation) != key) continue;
        if (Handler* handler = slots_[slot].handler) handler->on_events(EPOLLIN);
    }
}

void Loop::run_timers() {
    if (timers_.size() != 0) timers_.run_due(Clock::now(), max_timers);
    if (timer_fd_ >= 0) {
        Deadline next = timers_.next();
        if (!next.is_never()) arm_timer_fd(next.at);
    }
}

void Loop::signal(Waiter& waiter) {
    if (waiter.woken.load(std::memory_order_relaxed)) return;
    waiter.woken.store(true);
    // A follower still spinning sees the flag; one that stopped (it stops
    // before it looks at the flag a last time) is woken through its
    // descriptor, once the lock is let go.
    if (waiter.spinning.load()) return;
    waiter.fd_signalled = true;
    signal_wakeup_later(waiter.wake);
}

void Loop::wake_general() {
    for (Waiter* w : followers_)
        if (w->subject == nullptr) signal(*w);
}

void Loop::wait(Lock& lock, Deadline deadline, Waiter& waiter) {
    waiter.woken.store(false);
    const bool leads = ready_next_ == ready_end_ && !leader_;
    if (leads) {
        // Nothing is queued and nobody asks the kernel: this thread does.
        Deadline until = Deadline::earlier(deadline, timers_.next());
        const int timeout_ms = posted_.empty() ? until.timeout_ms() : 0;
        leader_ = true;
        leader_waiter_ = &waiter;
        lock.unlock();
        flush_wakeups();
        int n = ::epoll_wait(epoll_fd_, ready_, max_events, timeout_ms);
        lock.lock();
        leader_ = false;
        leader_waiter_ = nullptr;
        ready_next_ = 0;
        ready_end_ = n > 0 ? n : 0;
        // Followers help with a batch: each takes the next event as it
        // comes.
        for (int helpers = ready_end_ - 1; helpers > 0 && wake_follower(); --helpers) {
        }
    }
    if (leads || ready_next_ < ready_end_) {
        {
            HandlerLock allowed(lock);
            handle_ready(waiter);
        }
        if (!posted_.empty()) run_posted();
        run_timers();
        wake_general();
        // What this thread left is for a follower, should no other thread
        // come back to take it.
        if (ready_next_ < ready_end_ && dispatchers_.empty()) wake_follower();
        return;
    }
    if (!waiter.wake) {  // made on first need
        waiter.wake = thread_wakeup();
        waiter.fd = waiter.wake ? waiter.wake->fd : -1;
    }
    if (waiter.fd < 0) {
        // No descriptor to be woken through: look again shortly.
        lock.unlock();
        flush_wakeups();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
        return;
    }
    follow(waiter);
    // Threads that share a loop hand work to each other every few
    // microseconds: waiting that long costs less than sleeping.  One
    // follower at a time does, the next to be woken most likely; the others
    // sleep at once, and leave the processors to the work.
    const bool spins = !spinner_;
    if (spins) {
        spinner_ = true;
        waiter.spinning.store(true);
    }
    lock.unlock();
    flush_wakeups();
    for (int i = 0; spins && i < follower_spins && !waiter.woken.load(std::memory_order_acquire);
         ++i)
        spin_pause();
    waiter.spinning.store(false);
    if (!waiter.woken.load()) {
        pollfd p{waiter.fd, POLLIN, 0};
        ::poll(&p, 1, deadline.timeout_ms());
    }
    lock.lock();
    if (spins) spinner_ = false;
    unfollow(waiter);
    if (waiter.fd_signalled) drain_wakeup(waiter.fd);
}

bool Loop::run_ready() {
    // What is queued first (handled in full: no one's own wait ends it),
    // then what the kernel has now.
    bool queued = ready_next_ < ready_end_;
    while (ready_next_ < ready_end_) {
        const epoll_event event = ready_[ready_next_++];
        dispatch(event);
    }
    epoll_event events[max_events];
    int n = ::epoll_wait(epoll_fd_, events, max_events, 0);
    for (int i = 0; i < n; ++i) dispatch(events[i]);
    // Whoever ran first may have drained the wake-up a post signalled.
    bool posted = !posted_.empty();
    if (posted) run_posted();
    size_t before = timers_.size();
    Deadline next = timers_.next();
    run_timers();
    bool fired = next.passed() || timers_.size() != before;
    bool any = queued || n > 0 || fired || posted;
    if (any) wake_general();
    return any;
}

void Loop::wake() {
    // At once: the caller may go on to wait on something else (termination
    // waits for the sockets to close).
    if (leader_) signal_wakeup(wakeup_fd_);
    for (Waiter* w : dispatchers_) w->woken.store(true);
    for (Waiter* w : followers_) {
        w->woken.store(true);
        w->fd_signalled = true;
        signal_wakeup(w->fd);
    }
}

void Loop::wake_general_leader() {
    // A leader waiting for anything (kro_poll's, or a wait without a
    // channel) sleeps in epoll_wait on the loop's wake-up descriptor.
    if (leader_ && (leader_waiter_ == nullptr || leader_waiter_->subject == nullptr))
        signal_wakeup(wakeup_fd_);
}

void Loop::notify(const void* subject) {
    // Waiters for anything may wait for this channel too (kro_poll).
    wake_general();
    wake_general_leader();
    // A thread handling events sees its flag before it takes the next.
    for (Waiter* w : dispatchers_)
        if (w->subject == subject) w->woken.store(true);
    if (own_loop == this && own_waiter != nullptr && own_waiter->subject == subject) return;
    if (leader_waiter_ != nullptr && leader_waiter_->subject == subject) wake_leader();
    for (Waiter* w : followers_)
        if (w->subject == subject) signal(*w);
}

void Loop::notify_receiver(const void* group) {
    wake_general();
    wake_general_leader();
    // The thread whose handler brought the message takes it itself; else
    // one handling events now, which needs no signal; else a follower.
    auto idle_receiver = [group](const Waiter* w) {
        return w->group == group && !w->sending && !w->woken.load(std::memory_order_relaxed);
    };
    if (own_loop == this && own_waiter != nullptr && idle_receiver(own_waiter)) {
        own_waiter->woken.store(true);
        return;
    }
    for (Waiter* w : dispatchers_) {
        if (idle_receiver(w)) {
            w->woken.store(true);
            return;
        }
    }
    for (Waiter* w : followers_) {
        if (w->group == group && !w->sending && !w->woken.load(std::memory_order_relaxed)) {
            signal(*w);
            return;
        }
    }
    if (leader_waiter_ != nullptr && idle_receiver(leader_waiter_)) wake_leader();
}

void Loop::notify_senders(const void* group) {
    wake_general();
    wake_general_leader();
    if (leader_waiter_ != nullptr && leader_waiter_->group == group && leader_waiter_->sending)
        wake_leader();
    for (Waiter* w : dispatchers_)
        if (w->group == group && w->sending) w->woken.store(true);
    for (Waiter* w : followers_)
        if (w->group == group && w->sending) signal(*w);
}

void Loop::wake_leader() {
    // Its flag says that its wait is over before any event it brings back
    // is handled: those are left to the others.
    leader_waiter_->woken.store(true);
    signal_wakeup(wakeup_fd_);
}

bool Loop::wake_follower() {
    for (Waiter* w : followers_) {
        if (!w->woken.load(std::memory_order_relaxed)) {
            signal(*w);
            return true;
        }
    }
    return false;
}

void Loop::handoff() {
    if (leader_ || followers_.empty()) return;
    for (Waiter* w : followers_)
        if (w->woken.load(std::memory_order_relaxed)) return;  // one is on its way already
    signal(*followers_.front());
}

void Loop::wake_waiter(Waiter& waiter) {
    if (leader_waiter_ == &waiter) {
        wake_leader();
        return;
    }
    if (std::find(followers_.begin(), followers_.end(), &waiter) != followers_.end()) {
        signal(waiter);
        return;
    }
    // Handling events: it sees its flag before it takes the next.
    waiter.woken.store(true);
}

bool Loop::try_lead() {
    if (leader_) return false;
    leader_ = true;
    return true;
}

void Loop::end_lead() {
    leader_ = false;
    drain_wakeup(wakeup_fd_);
    wake_general();
    handoff();
}

void Loop::follow(Waiter& waiter) {
    waiter.woken.store(false);
    waiter.fd_signalled = false;
    followers_.push_back(&waiter);
}

void Loop::unfollow(Waiter& waiter) {
    auto it = std::find(followers_.begin(), followers_.end(), &waiter);
    if (it != followers_.end()) followers_.erase(it);
}

// ---- timers seen from outside --------------------------------------------

void Loop::watch_timers() {
    if (timer_fd_ >= 0) return;
    timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key_of(timer_slot, 0);
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &ev) != 0) {
        ::close(timer_fd_);
        timer_fd_ = -1;
        return;
    }
    Deadline next = timers_.next();
    if (!next.is_never()) arm_timer_fd(next.at);
}

void Loop::arm_timer_fd(Clock::time_point at) {
    if (timer_fd_ < 0 || at >= timer_fd_at_) return;
    // steady_clock is CLOCK_MONOTONIC on Linux; an absolute time in the
    // past fires at once.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    if (ns <= 0) ns = 1;
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) timer_fd_at_ = at;
}

}  // namespace kro::event
