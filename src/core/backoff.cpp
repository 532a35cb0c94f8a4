// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// backoff.cpp - doubling waits with a random part.
#include "core/backoff.hpp"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace kro {

namespace {

// A random number from the kernel: drawn afresh each time, so that
// processes forked from one parent do not share a sequence.  Should the
// kernel not give one, the clock's low bits stand in.
uint32_t random_bits() {
    uint32_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits))
        return bits;
    auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<uint32_t>(static_cast<uint64_t>(ticks) * 0x9E3779B97F4A7C15ULL >> 32);
}

}  // namespace

int jittered(int ms) {
    if (ms <= 0) return 0;
    const uint64_t quarter = static_cast<uint64_t>(ms) / 4;
    const uint64_t span = 2 * quarter + 1;  // ms - quarter to ms + quarter
    const uint64_t wait = static_cast<uint64_t>(ms) - quarter + random_bits() % span;
    return static_cast<int>(std::min<uint64_t>(wait, INT_MAX));
}

int Backoff::next(int base_ms, int max_ms) {
    const long long base = std::max(base_ms, 1);
    const long long ceiling = std::max<long long>(max_ms, base);
    value_ = std::clamp(value_ == 0 ? base : value_, base, ceiling);
    const int wait = jittered(static_cast<int>(value_));
    value_ = std::min(2 * value_, ceiling);
    return wait;
}

}  // namespace kro
