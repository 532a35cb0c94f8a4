// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// wakeup.hpp - each thread's wake-up descriptor: an eventfd through which
// other threads tell a thread waiting inside the library that something it
// may wait for has changed.
#pragma once

#include <memory>

namespace kro::event {

// A thread's eventfd, closed when the last holder lets it go: a signal that
// is still to be made keeps it open, so that it can never reach a
// descriptor that has come to mean something else once the thread ended.
struct WakeFd {
    int fd = -1;
    WakeFd() = default;
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;
    ~WakeFd();
};

// The calling thread's descriptor, made on first use; nullptr when it
// cannot be made (out of descriptors), in which case the caller waits with
// a bounded sleep instead.
std::shared_ptr<const WakeFd> thread_wakeup();
// Makes `fd` readable (an eventfd: further signals add up to one wake-up).
void signal_wakeup(int fd);
// The same for a thread's descriptor, once the calling thread lets go of
// the lock it holds (flush_wakeups), so that the woken thread does not
// wake only to wait for that lock, and the waker does not hold it while
// the kernel wakes the other.
void signal_wakeup_later(std::shared_ptr<const WakeFd> target);
// Makes the signals asked for with signal_wakeup_later: called after the
// lock is let go, before anything that may block.
void flush_wakeups();
// Reads an eventfd empty.
void drain_wakeup(int fd);

}  // namespace kro::event
