// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// api_monitor.cpp - monitor handles: a registry of their own (its lock is
// taken after the context's, never before), their receives (kro_poll on
// the monitor until an event comes) and their options.
#include "api_monitor.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "event/clock.hpp"
#include "kro.h"

namespace kro::api {

namespace {
// The registry shares ownership of each monitor under its own address as the key. A handle is only
// looked up here, never dereferenced, so a stale or foreign pointer is simply not found. The lock
// covers the map alone, not work on a monitor.
std::mutex monitors_mutex;
std::unordered_map<void*, std::shared_ptr<Monitor>> live_monitors;

// Insists on exactly the size of an int and leaves `out` untouched on failure. The copy goes
// through memcpy because the caller's pointer need not be aligned for an int.
int read_int(const void* value, size_t length, int& out) {
    if (value == nullptr) return EFAULT;
    if (length != sizeof(int)) return EINVAL;
    std::memcpy(&out, value, sizeof out);
    return 0;
}

// Accepts a larger buffer than it needs: `*length` comes in as the room and goes out as the bytes
// written, so with a 4-byte int, 8 comes back as 4.
int write_int(int v, void* value, size_t* length) {
    if (value == nullptr || length == nullptr) return EFAULT;
    if (*length < sizeof(int)) return EINVAL;
    std::memcpy(value, &v, sizeof v);
    *length = sizeof v;
    return 0;
}
}  // namespace

void* add_monitor(const std::shared_ptr<Monitor>& monitor) {
    std::lock_guard<std::mutex> guard(monitors_mutex);
    live_monitors.emplace(monitor.get(), monitor);
    return monitor.get();
}

std::shared_ptr<Monitor> find_monitor(void* handle) {
    std::lock_guard<std::mutex> guard(monitors_mutex);
    auto it = live_monitors.find(handle);
    return it == live_monitors.end() ? nullptr : it->second;
}

bool close_monitor(void* handle) {
    std::shared_ptr<Monitor> monitor;
    {
        std::lock_guard<std::mutex> guard(monitors_mutex);
        auto it = live_monitors.find(handle);
        if (it == live_monitors.end()) return false;
        // Moving the pointer out keeps the monitor alive past the erase, so close_reader() can run
        // with the registry unlocked. Of two threads closing one handle, only the first finds it.
        monitor = std::move(it->second);
        live_monitors.erase(it);
    }
    monitor->close_reader();  // its socket lets it go at its next event
    return true;
}

int monitor_receive(void* handle, Monitor& monitor, std::string& text) {
    Deadline deadline = Deadline::after_ms(monitor.receive_timeout());
    bool waited = false;
    for (;;) {
        // Taking comes before the time-out check, so a queued event is delivered even with a
        // time-out of 0. In that case an empty queue still gets one kro_poll and a second take
        // before EAGAIN.
        int err = monitor.take(text);
        if (err != EAGAIN) return err;
        if (waited && deadline.passed()) return EAGAIN;
        kro_pollitem_t item = {handle, -1, KRO_POLLIN, 0};
        // A poll that merely times out is not an error: the loop takes once more. Asking the
        // deadline again on each pass keeps early wake-ups from extending the total wait.
        if (kro_poll(&item, 1, deadline.timeout_ms()) < 0) return errno;
        waited = true;
    }
}

int monitor_set_option(Monitor& monitor, int option, const void* value, size_t length) {
    int v = 0;
    if (int err = read_int(value, length, v)) return err;
    switch (option) {
    case KRO_OPTION_RECEIVE_TIMEOUT:
        if (v < -1) return EINVAL;
        monitor.set_receive_timeout(v);
        return 0;
    case KRO_OPTION_RECEIVE_HWM:
        // At least 1, which also keeps a negative value from turning into a huge size_t below.
        if (v < 1) return EINVAL;
        monitor.set_capacity(static_cast<size_t>(v));
        return 0;
    case KRO_OPTION_RECEIVE_MORE:
    case KRO_OPTION_FD:
    case KRO_OPTION_EVENTS:
        return EINVAL;  // read only
    default:
        return ENOTSUP;
    }
}

int monitor_get_option(void* handle, Monitor& monitor, int option, void* value, size_t* length) {
    switch (option) {
    case KRO_OPTION_RECEIVE_TIMEOUT:
        return write_int(monitor.receive_timeout(), value, length);
    case KRO_OPTION_RECEIVE_HWM: {
        size_t capacity = monitor.capacity();
        // The capacity is a size_t but the option is an int, so 3000000000 would read as INT_MAX
        // rather than as a negative number.
        return write_int(capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity), value, length);
    }
    case KRO_OPTION_RECEIVE_MORE:
        return write_int(0, value, length);  // every event is one frame
    case KRO_OPTION_FD:
        return write_int(monitor.fd(), value, length);
    case KRO_OPTION_EVENTS: {
        // Moves the socket's context on without waiting, as on a socket.
        kro_pollitem_t item = {handle, -1, KRO_POLLIN, 0};
        // A terminated context does not fail the read: the monitor's events are still reported.
        if (kro_poll(&item, 1, 0) < 0 && errno != KRO_ETERM) return errno;
        return write_int(monitor.events(), value, length);
    }
    default:
        return ENOTSUP;
    }
}

}  // namespace kro::api
