// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// threads_rt.hpp - round trips between two threads of one process: the
// floor of handing 64 bytes to another thread and back (no library), and
// libkro's round trips between two threads over an endpoint (inproc://, or
// ipc:// for comparison), with plain calls or with message objects handed
// on.  Every reply is checked.
#pragma once

#include <cstddef>
#include <string>

#include "runs.hpp"

namespace bench {

// Nanoseconds per round trip of `run.shape` (one frame) between this
// thread and another that echoes it, with no library: the request is
// copied into a shared slot and the turn handed over; each side waits for
// its turn spinning up to `spin_us` microseconds, then sleeps on a
// condition variable until it is woken.
double handover_floor(const Run& run, int spin_us);

// Nanoseconds per round trip of `run.shape` between this thread (a request
// socket) and a reply socket echoing on a thread of its own, each in a
// context of its own, over `endpoint` (an inproc:// name, or "ipc" for a
// private ipc:// path), or both in one context with `one_context`.  Plain
// calls at both ends; `busy_poll_us` is KRO_OPTION_BUSY_POLL on both (0:
// off).
double kro_two_threads(const Run& run, const std::string& endpoint, int busy_poll_us = 0,
                       bool one_context = false);

// The same with message objects: the request is one message made and
// filled once, sent with kro_msg_send; the server forwards what it
// receives with kro_msg_send, and the client sends the reply it received
// as the next request, stamping each round in its first and last bytes,
// so that no round makes or fills a frame.
double kro_two_threads_messages(const Run& run, const std::string& endpoint);

}  // namespace bench
