// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// ticks.cpp - whether the time-stamp counter is the clock, and its rate.
#include "event/ticks.hpp"

#include <fstream>
#include <string>

namespace kro::ticks {

namespace {

// The kernel trusts the counter for its own clock: it runs at one rate,
// the same on every processor, through sleep states.
bool kernel_clock_is_counter() {
#if defined(__x86_64__) || defined(__i386__)
    std::ifstream source("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    std::string name;
    return source && std::getline(source, name) && name == "tsc";
#else
    return false;
#endif
}

}  // namespace

Rate measure() {
    Rate r;
    if (!kernel_clock_is_counter()) return r;
#if defined(__x86_64__) || defined(__i386__)
    // Two readings of both clocks, 200 us apart: the error of a reading
    // (tens of nanoseconds) is then a part in ten thousand.
    const Clock::time_point t0 = Clock::now();
    const uint64_t c0 = __rdtsc();
    Clock::time_point t1 = t0;
    uint64_t c1 = c0;
    while (t1 - t0 < std::chrono::microseconds(200)) {
        t1 = Clock::now();
        c1 = __rdtsc();
    }
    if (c1 <= c0) return r;  // not counting after all
    r.ns_per_tick =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) /
        static_cast<double>(c1 - c0);
    r.counter = true;
#endif
    return r;
}

}  // namespace kro::ticks
