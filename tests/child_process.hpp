// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// child_process.hpp - runs a function in a forked child process, for tests
// that need a peer in another process, and collects how it ended.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

class ChildProcess {
public:
    // Forks; the child runs `body` and exits with its result.
    explicit ChildProcess(const std::function<int()>& body) {
        pid_ = ::fork();
        if (pid_ == 0) ::_exit(body());
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void kill(int signal = SIGKILL) const { ::kill(pid_, signal); }
    // Waits for the child; its exit code, or 128 + the signal that ended it.
    int wait() {
        if (status_ >= 0) return status_;
        int raw = 0;
        if (::waitpid(pid_, &raw, 0) != pid_) return -1;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A one-byte signal between processes, for "the child has got this far"
// without sleeping: the reader blocks until the writer writes or exits.
class Signal {
public:
    Signal() {
        if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    ~Signal() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    void notify(char c = '!') const {
        ssize_t n = ::write(fds_[1], &c, 1);
        (void)n;
    }
    // The byte written, or 0 when every writer is gone.
    char wait() const {
        char c = 0;
        ssize_t n = ::read(fds_[0], &c, 1);
        return n == 1 ? c : 0;
    }
    // In the process that only reads: drop its copy of the write end, so that
    // wait() returns 0 when the writer dies.
    void close_write_end() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2];
};
