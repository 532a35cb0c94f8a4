// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// ticks.hpp - a cheap clock for the durations the counters time.
//
// Every request timed reads a clock twice, on the message path.  Where the
// kernel keeps its own clock by the processor's time-stamp counter (x86
// with a counter that runs at one rate on every processor: the kernel's
// clock source is then "tsc"), the counter is read directly, for a third
// of what steady_clock costs on a virtual machine, and a duration is
// converted to nanoseconds by the counter's rate, measured once per
// process against steady_clock.  Elsewhere the ticks are steady_clock's
// nanoseconds.
#pragma once

#include <cstdint>

#include "event/clock.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace kro::ticks {

struct Rate {
    bool counter = false;    // ticks are the time-stamp counter's
    double ns_per_tick = 1;  // else steady_clock's nanoseconds
};
Rate measure();
// Measured at its first use (about 200 microseconds, once per process).
inline const Rate& rate() {
    static const Rate measured = measure();
    return measured;
}

inline uint64_t now() {
#if defined(__x86_64__) || defined(__i386__)
    if (rate().counter) return __rdtsc();
#endif
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

// The nanoseconds from `start` to `end`, two readings of now(); 0 when
// `end` is not later.
inline uint64_t ns_between(uint64_t start, uint64_t end) {
    if (end <= start) return 0;
    const Rate& r = rate();
    if (!r.counter) return end - start;
    return static_cast<uint64_t>(static_cast<double>(end - start) * r.ns_per_tick);
}

}  // namespace kro::ticks
