// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// krocat --stats: the socket's counters (kro_stats_text) on standard error,
// when krocat ends and whenever it gets SIGUSR1.
#ifndef KROCAT_STATS_HPP
#define KROCAT_STATS_HPP

#include <pthread.h>

#include <atomic>
#include <thread>

namespace krocat {

// Made before any other thread (the library's included) exists: it blocks
// SIGUSR1 in every thread, and a thread of its own waits for the signal
// and prints the text.  Its end stops that thread and prints the text a
// last time, before the socket closes.
class StatsPrinter {
public:
    explicit StatsPrinter(void* socket);
    StatsPrinter(const StatsPrinter&) = delete;
    StatsPrinter& operator=(const StatsPrinter&) = delete;
    ~StatsPrinter();

private:
    void* socket_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Writes the socket's text to standard error, whole.
void print_stats(void* socket);

}  // namespace krocat

#endif  // KROCAT_STATS_HPP
