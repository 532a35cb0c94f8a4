// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// timers.hpp - timers kept in time order, so that finding the next one due
// costs the same however many there are.
//
// A Timer belongs to the object it wakes (a connection's heartbeat, a
// connector's retry, a listener's pause) and calls back into it when due.
// Timers are started, moved and cancelled under the lock of the context
// that owns the queue; a Timer cancels itself when destroyed.
#pragma once

#include <cstddef>
#include <functional>
#include <map>

#include "event/clock.hpp"

namespace kro::event {

class TimerQueue;

class Timer {
public:
    explicit Timer(std::function<void()> on_expire) : on_expire_(std::move(on_expire)) {}
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { cancel(); }

    // Schedules the timer at `at` in `queue`, replacing an earlier schedule.
    void start(TimerQueue& queue, Clock::time_point at);
    void start_after_ms(TimerQueue& queue, int ms) {
        start(queue, Clock::now() + std::chrono::milliseconds(ms));
    }
    void cancel();
    bool armed() const { return queue_ != nullptr; }
    Clock::time_point at() const { return pos_->first; }

private:
    friend class TimerQueue;
    using Map = std::multimap<Clock::time_point, Timer*>;
    TimerQueue* queue_ = nullptr;
    Map::iterator pos_;
    std::function<void()> on_expire_;
};

class TimerQueue {
public:
    TimerQueue() = default;
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;
    ~TimerQueue();

    // When the next timer is due; never when none is armed.
    Deadline next() const {
        return map_.empty() ? Deadline::never() : Deadline{map_.begin()->first};
    }
    // Fires the timers due by `now`, at most `limit` of them, earliest
    // first; returns how many fired.  A callback may start or cancel any
    // timer, itself included, but must not destroy its own timer before it
    // returns (an owner that may go away keeps itself alive for the call).
    int run_due(Clock::time_point now, int limit);
    size_t size() const { return map_.size(); }

    // Called whenever a timer becomes the earliest one, so that a waiter
    // whose sleep was computed from the old earliest can be woken.
    std::function<void(Clock::time_point)> on_new_earliest;

private:
    friend class Timer;
    Timer::Map map_;
};

}  // namespace kro::event
