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
#pragma once

#include <pthread.h>

#include <mutex>

namespace kro::event {

class Mutex {
public:
    Mutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    ~Mutex() { pthread_mutex_destroy(&mutex_); }

    void lock() {
        // Holds last a few microseconds: waiting that long beats sleeping.
        for (int i = 0; i < spins; ++i) {
            if (pthread_mutex_trylock(&mutex_) == 0) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        pthread_mutex_lock(&mutex_);
    }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    static constexpr int spins = 2000;
    pthread_mutex_t mutex_;
};

using Lock = std::unique_lock<Mutex>;

}  // namespace kro::event
