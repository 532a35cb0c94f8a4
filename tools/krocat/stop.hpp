// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// stop.hpp - krocat's graceful stop on SIGINT and SIGTERM.  The first such
// signal makes stop_fd() readable, for every wait (kro_poll) to watch
// beside its socket or channel, and stopping() true: a server then takes
// no new request, and a client sends none, while what is owed is finished.
// A second one ends the process at once, as the signal would by default.
#ifndef KROCAT_STOP_HPP
#define KROCAT_STOP_HPP

namespace krocat {

// Installs the handlers (a Failure with status 1 when it cannot).
void catch_stop_signals();
// Whether a stop was asked for.
bool stopping();
// A descriptor that becomes readable, and stays so, once a stop is asked
// for; -1 before catch_stop_signals.
int stop_fd();

}  // namespace krocat

#endif  // KROCAT_STOP_HPP
