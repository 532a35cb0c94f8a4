// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// stop.cpp - SIGINT and SIGTERM to a graceful stop: the handler writes a
// byte into a pipe that nobody reads, so that its reading end stays
// readable for every thread's kro_poll; a second signal takes back the
// default action and raises itself again.
#include "stop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "failure.hpp"

namespace krocat {
namespace {

int pipe_fds[2] = {-1, -1};
std::atomic<bool> stop_asked{false};

extern "C" void on_stop_signal(int signal_number) {
    if (stop_asked.exchange(true)) {
        ::signal(signal_number, SIG_DFL);
        ::raise(signal_number);
        return;
    }
    int saved = errno;
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(pipe_fds[1], &byte, 1);
    errno = saved;
}

}  // namespace

void catch_stop_signals() {
    if (pipe_fds[0] >= 0) return;
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        runtime_failure(std::string("cannot make the stop pipe: ") + std::strerror(errno));
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM})
        if (::sigaction(signal_number, &action, nullptr) != 0)
            runtime_failure(std::string("cannot catch a signal: ") + std::strerror(errno));
}

bool stopping() { return stop_asked.load(); }

int stop_fd() { return pipe_fds[0]; }

}  // namespace krocat
