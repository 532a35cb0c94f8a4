// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// mutex.cpp - the slow paths of the context's lock: the spin, the sleep.
#include "event/mutex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kro::event {

namespace {
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the futex word is the atomic itself");

int* word(std::atomic<int>& state) { return reinterpret_cast<int*>(&state); }

}  // namespace

void Mutex::lock_contended() {
    wanting_.fetch_add(1, std::memory_order_relaxed);
    struct Done {
        std::atomic<int>& wanting;
        ~Done() { wanting.fetch_sub(1, std::memory_order_relaxed); }
    } done{wanting_};
    for (int i = 0; i < spins; ++i) {
        // Looked at before it is tried: a failed exchange would take the
        // word's cache line from the holder for nothing.
        if (state_.load(std::memory_order_relaxed) == 0) {
            int expected = 0;
            if (state_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
        }
        relax();
    }
    // Marked as having a sleeper before the sleep, so that the holder's
    // unlock wakes one; taken when it was free meanwhile.  Holding it as 2
    // with nobody asleep costs one needless wake-up at the unlock, no more.
    while (state_.exchange(2, std::memory_order_acquire) != 0)
        ::syscall(SYS_futex, word(state_), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
}

void Mutex::wake_one() {
    ::syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace kro::event
