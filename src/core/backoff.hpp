// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// backoff.hpp - the waits between attempts to reach a peer (to connect, to
// resolve a name): doubling after each failure up to a ceiling, back to the
// first once an attempt succeeds, and each drawn at random within ±25 % of
// its value, so that the clients of a server that restarts do not come
// back in step.
#pragma once

namespace kro {

class Backoff {
public:
    // The wait before the next attempt, in milliseconds: the first is
    // `base_ms` (at least 1), each after it doubles, up to `max_ms`; a ceiling
    // of `base_ms` or less makes every wait `base_ms`.  Drawn within ±25 %.
    int next(int base_ms, int max_ms);
    // An attempt succeeded: the next wait is the first again.
    void reset() { value_ = 0; }
    // The value the next wait is drawn around, as next() will use it
    // (0: the first, `base_ms`).
    long long value() const { return value_; }

private:
    long long value_ = 0;
};

// A wait drawn at random within ±25 % of `ms` (at least 0), rounded to
// whole milliseconds.
int jittered(int ms);

}  // namespace kro
