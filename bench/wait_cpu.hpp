// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// wait_cpu.hpp - what a waiting thread costs in processor time, with and
// without KRO_OPTION_BUSY_POLL.
#pragma once

namespace bench {

// A reply socket's thread receiving with a 100 ms time-out for a second,
// its waits spinning `busy_poll_us` first, while a client in another
// process sends a 64 B request every `gap_ms` milliseconds (0: none comes)
// and the thread answers each.  The thread's processor time over that
// second, in nanoseconds.
double kro_wait_cpu(int busy_poll_us, int gap_ms);

}  // namespace bench
