// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// wakeup.cpp - per-thread wake-up descriptors.
#include "event/wakeup.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace kro::event {

namespace {

thread_local std::shared_ptr<const WakeFd> own;
thread_local std::vector<std::shared_ptr<const WakeFd>> pending;  // for flush_wakeups

// A child made by fork must not share its parent's wake-up descriptor: a
// wake-up meant for one would reach the other.  The forking thread is the
// child's only thread, so letting its descriptor go (the child's copy
// closes) is enough.
std::once_flag fork_handler_once;

}  // namespace

WakeFd::~WakeFd() {
    if (fd >= 0) ::close(fd);
}

std::shared_ptr<const WakeFd> thread_wakeup() {
    if (!own) {
        std::call_once(fork_handler_once, [] {
            ::pthread_atfork(nullptr, nullptr, [] {
                pending.clear();
                own.reset();
            });
        });
        try {
            auto made = std::make_shared<WakeFd>();
            made->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (made->fd >= 0) own = std::move(made);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return own;
}

void signal_wakeup(int fd) {
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;  // a full counter already means "wake up"
}

void signal_wakeup_later(std::shared_ptr<const WakeFd> target) {
    try {
        pending.push_back(std::move(target));
    } catch (const std::bad_alloc&) {
        if (target) signal_wakeup(target->fd);
    }
}

void flush_wakeups() {
    if (pending.empty()) return;
    for (const auto& target : pending) signal_wakeup(target->fd);
    pending.clear();
}

void drain_wakeup(int fd) {
    uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {
    }
}

}  // namespace kro::event
