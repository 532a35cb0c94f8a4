// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// stats.hpp - a socket's counters by name (kro_stat) and in the Prometheus
// text exposition format, version 0.0.4 (kro_stats_text).
#pragma once

#include <cstdint>
#include <string>

namespace kro {

class Socket;

// One counter or gauge of the socket by name: 0, or EINVAL for a name the
// socket's type does not have.
int stat(const Socket& socket, const char* name, uint64_t& value);

// Every counter, gauge and histogram of the socket: "# HELP" and "# TYPE"
// lines, kro_ names, _total for counters, a `type` label ("request",
// "reply") and an `endpoint` label on what is per endpoint.
std::string stats_text(const Socket& socket);

}  // namespace kro
