// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// clock.hpp - deadlines for blocking calls, from millisecond time-outs (and
// microsecond spins).
#pragma once

#include <chrono>
#include <climits>

namespace kro {

using Clock = std::chrono::steady_clock;

// A point in time by which a wait must end; `never` for no limit.
struct Deadline {
    Clock::time_point at = Clock::time_point::max();

    static Deadline never() { return {}; }
    // -1 (or any negative value): no limit; 0: already passed.
    static Deadline after_ms(long long ms) {
        if (ms < 0) return never();
        // Far enough to be "never" in practice without overflowing the clock.
        constexpr long long max_ms = 100LL * 365 * 24 * 3600 * 1000;
        return {Clock::now() + std::chrono::milliseconds(ms < max_ms ? ms : max_ms)};
    }
    // Microseconds from now, at least 0.
    static Deadline after_us(long long us) {
        return {Clock::now() + std::chrono::microseconds(us < 0 ? 0 : us)};
    }
    bool is_never() const { return at == Clock::time_point::max(); }
    bool passed(Clock::time_point now = Clock::now()) const { return !is_never() && now >= at; }
    static Deadline earlier(Deadline a, Deadline b) { return a.at < b.at ? a : b; }
    // Milliseconds from now until the deadline, for poll(2) and epoll_wait:
    // rounded up, so that a wait never ends just before it; -1 for never.
    int timeout_ms() const {
        if (is_never()) return -1;
        auto left = at - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
};

// The spin of one blocking call (KRO_OPTION_BUSY_POLL): from the call's
// first wait on, it looks for its event without sleeping for `us`
// microseconds, or until the call's deadline if that comes first, and then
// sleeps as it would have without one.  Once per call: a wait woken for
// something else does not spin again.  The clock is read every few looks
// only: a look costs less than reading it on a virtual machine.
class Spin {
public:
    // Whether the call is to look once more without sleeping.
    bool due(int us, Deadline deadline) {
        if (us <= 0 || over_) return false;
        if (!started_) {
            until_ = Deadline::earlier(Deadline::after_us(us), deadline);
            started_ = true;
        } else if (++looks_ % looks_per_clock != 0) {
            return true;
        }
        over_ = until_.passed();
        return !over_;
    }
    // Whether the call spins now: its deadline, no earlier than the spin's
    // end, has not passed.
    bool spinning() const { return started_ && !over_; }

private:
    static constexpr unsigned looks_per_clock = 8;
    bool started_ = false;
    bool over_ = false;
    unsigned looks_ = 0;
    Deadline until_;
};

}  // namespace kro
