// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// children.cpp - see children.hpp.
#include "children.hpp"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace campaign {

// Carries the line protocol between a child process and the campaign, with a newline as the only
// framing. say writes lines to descriptor 1, next_command cuts them out of what it reads from
// descriptor 0, and wait_for_stop is a filter on top of it. A closed standard input reads as
// "stop", so children do not outlive their campaign.
int64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> hold(mutex);
    std::string text = line + "\n";
    size_t at = 0;
    // write may take only part of the text; the lock is held until the rest is out.
    while (at < text.size()) {
        ssize_t n = ::write(1, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the campaign is gone
        at += static_cast<size_t>(n);
    }
}

bool wait_for_stop(int timeout_ms) {
    // Fixed once, so other commands, which are dropped here, do not prolong the wait.
    int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        int left = deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - now_ms()));
        std::string command = next_command(left);
        if (command == "stop") return true;
        if (command.empty()) return false;
    }
}

std::string next_command(int timeout_ms) {
    // Keeps what was read beyond the first newline for the next call. It has no lock, so one
    // thread at a time may call this.
    static std::string pending;
    int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        size_t end = pending.find('\n');
        if (end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty()) return line;
            continue;
        }
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0) return "";
            wait = static_cast<int>(left);
        }
        pollfd p{0, POLLIN, 0};
        int n = ::poll(&p, 1, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        char buf[256];
        ssize_t got = ::read(0, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return "stop";  // closed: the campaign is gone
        pending.append(buf, static_cast<size_t>(got));
    }
}

}  // namespace campaign
