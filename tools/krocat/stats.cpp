// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// stats.cpp - krocat --stats: a thread that waits for SIGUSR1 and prints
// the counters; its owner ends it with a SIGUSR1 of its own once it is to
// stop.
#include "stats.hpp"

#include <kro.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

namespace krocat {

void print_stats(void* socket) {
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> lock(one_at_a_time);
    std::string text(4096, '\0');
    size_t length = text.size();
    while (kro_stats_text(socket, text.data(), &length) != 0) {
        if (kro_errno() != ENOBUFS) {
            std::fprintf(stderr, "krocat: cannot read the counters: %s\n",
                         kro_strerror(kro_errno()));
            return;
        }
        text.resize(length + 1024);  // it may grow before the next call
        length = text.size();
    }
    std::fwrite(text.data(), 1, length, stderr);
    std::fflush(stderr);
}

StatsPrinter::StatsPrinter(void* socket) : socket_(socket) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this, set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0 || stopping_) return;
            print_stats(socket_);
        }
    });
}

StatsPrinter::~StatsPrinter() {
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
    print_stats(socket_);
}

}  // namespace krocat
