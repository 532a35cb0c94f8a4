// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// timing.hpp - the time-outs of the campaign's sockets and the bounds its
// checks allow, in milliseconds.  One place, so that the clients, the
// servers and the campaign that judges them agree.
#pragma once

namespace campaign::timing {

// Every socket: a ping after this much silence, dropped after the time-out.
constexpr int heartbeat_interval = 250;
constexpr int heartbeat_timeout = 1000;
// Request sockets: a request with no reply after this long goes again.
constexpr int resend_interval = 500;
// A request's send and its receive each give up after this long.
constexpr int send_timeout = 3000;
constexpr int receive_timeout = 3000;
// How late past its time-out a call may return before it counts as hung:
// room for a machine busy with other builds (and for sanitizers).
constexpr int lateness = 5000;
// After the last fault is healed, every channel of every client must have
// a reply to a request sent since, within this: a request's time-out (for
// the one in flight at the heal) and a few heartbeat time-outs (to find
// dead connections and make new ones), with room.
constexpr int recovery = receive_timeout + 6 * heartbeat_timeout + lateness;
// A server with an I/O thread (KRO_CONTEXT_IO_THREADS) has a handler that,
// every so many requests on a thread, works for longer than the heartbeat
// time-out without calling the library: its thread keeps the connections.
constexpr int long_handler_ms = heartbeat_timeout + heartbeat_interval;
constexpr int long_handler_every = 500;
// How often a client reports its counts.
constexpr int report_interval = 250;
// A client that has not reported for this long is taken for hung.
constexpr int report_silence = 10000;

}  // namespace campaign::timing
