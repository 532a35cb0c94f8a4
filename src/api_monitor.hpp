// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// api_monitor.hpp - the handles kro_monitor makes: their registry, and the
// calls they take (receive, options, close; kro_poll is api.cpp's).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/monitor.hpp"

namespace kro::api {

// Registers a new monitor; its handle is its address.
void* add_monitor(const std::shared_ptr<Monitor>& monitor);
// The live monitor of a handle, or nullptr.
std::shared_ptr<Monitor> find_monitor(void* handle);
// Forgets a monitor's handle and lets its socket forget it: false when the
// handle is no live monitor.
bool close_monitor(void* handle);

// The next event of the monitor `handle` names, waiting up to its receive
// time-out while its socket's context is kept moving: 0, or an error code
// (EAGAIN, ENOTSOCK once it is over, KRO_ETERM, EINTR).
int monitor_receive(void* handle, Monitor& monitor, std::string& text);
// Its options: 0 or an error code.
int monitor_set_option(Monitor& monitor, int option, const void* value, size_t length);
int monitor_get_option(void* handle, Monitor& monitor, int option, void* value, size_t* length);

}  // namespace kro::api
