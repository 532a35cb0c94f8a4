// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// timers.cpp - the ordered timer queue.
#include "event/timers.hpp"

namespace kro::event {

void Timer::start(TimerQueue& queue, Clock::time_point at) {
    cancel();
    queue_ = &queue;
    pos_ = queue.map_.emplace(at, this);
    if (pos_ == queue.map_.begin() && queue.on_new_earliest) queue.on_new_earliest(at);
}

void Timer::cancel() {
    if (queue_ == nullptr) return;
    queue_->map_.erase(pos_);
    queue_ = nullptr;
}

TimerQueue::~TimerQueue() {
    for (auto& [at, timer] : map_) timer->queue_ = nullptr;
}

int TimerQueue::run_due(Clock::time_point now, int limit) {
    int fired = 0;
    while (fired < limit && !map_.empty() && map_.begin()->first <= now) {
        Timer* timer = map_.begin()->second;
        timer->cancel();
        ++fired;
        // The callback may restart or cancel this timer, but must keep the
        // timer itself alive until it returns.
        timer->on_expire_();
    }
    return fired;
}

}  // namespace kro::event
