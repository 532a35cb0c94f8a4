// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// mutex_test.cpp - the context's lock: one holder at a time under contention,
// a waiter that went to sleep is woken by the unlock, try_lock.
#include "event/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using kro::event::Mutex;

TEST(Mutex, OneHolderAtATimeAmongManyThreads) {
    Mutex m;
    long counter = 0;  // plain: only the lock keeps the increments whole
    int inside = 0;
    bool overlapped = false;
    constexpr int threads = 8;
    constexpr long each = 50000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (long i = 0; i < each; ++i) {
                std::lock_guard<Mutex> guard(m);
                if (++inside != 1) overlapped = true;
                ++counter;
                --inside;
            }
        });
    for (auto& t : pool) t.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, threads * each);
}

TEST(Mutex, AWaiterPastItsSpinIsWokenByTheUnlock) {
    // The holder keeps the lock far longer than a waiter spins, so that the
    // waiter sleeps; the unlock must wake it (else the test times out).
    Mutex m;
    m.lock();
    std::atomic<bool> started{false};
    std::atomic<bool> released{false};
    bool saw_release = false;
    std::thread waiter([&] {
        started = true;
        m.lock();
        saw_release = released.load();
        m.unlock();
    });
    while (!started) std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    released = true;
    m.unlock();
    waiter.join();
    EXPECT_TRUE(saw_release);
    // Free again, whatever the word was left at after the sleep.
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(Mutex, TryLockFailsWhileHeldAndSucceedsAfter) {
    Mutex m;
    ASSERT_TRUE(m.try_lock());
    bool second = true;
    std::thread other([&] { second = m.try_lock(); });
    other.join();
    EXPECT_FALSE(second);
    m.unlock();
    std::thread again([&] {
        second = m.try_lock();
        if (second) m.unlock();
    });
    again.join();
    EXPECT_TRUE(second);
}

}  // namespace
