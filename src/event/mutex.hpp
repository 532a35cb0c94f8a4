// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// mutex.hpp - the lock of a context: a mutex that spins a little before it
// sleeps.
//
// Several threads that share a context take its lock many times per
// message, each for a short while.  A plain mutex puts a thread that finds
// it taken to sleep, and waking it again costs far more than the hold it
// waited for (tens of microseconds on a virtual machine); spinning first
// lets it through as soon as the holder lets go.
//
// It is one atomic word, so that taking and letting go of it when nobody
// else wants it costs one atomic instruction each (a message takes such
// locks several times: the context's, a link's): 0 free, 1 taken, 2 taken
// with a thread asleep on it (or about to be), which the holder then wakes
// as it lets go.  The sleep is a futex wait on the word.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kro::event {

// A pause of a loop that waits for another thread without sleeping.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() {
        int expected = 0;
        if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            return;
        lock_contended();
    }
    bool try_lock() {
        int expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) wake_one();
    }
    // Whether another thread waits to take it (spinning or asleep).
    bool wanted() const { return wanting_.load(std::memory_order_relaxed) != 0; }
    // Whether some thread holds it now.
    bool held() const { return state_.load(std::memory_order_relaxed) != 0; }

private:
    // Holds last a few microseconds: waiting that long beats sleeping.
    static constexpr int spins = 2000;
    void lock_contended();
    void wake_one();
    std::atomic<int> state_{0};
    std::atomic<int> wanting_{0};  // threads in lock_contended
};

using Lock = std::unique_lock<Mutex>;

}  // namespace kro::event
