// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// processes.hpp - the campaign's child processes: started from this very
// program (another mode of it), in a network namespace when asked, with a
// pipe to their standard input, one from their standard output, and their
// standard error in a file; killed should the campaign die
// (PR_SET_PDEATHSIG), however it dies.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace campaign {

class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Before it is started only (slots are made, then moved into place).
    Child(Child&& other) noexcept { *this = std::move(other); }
    Child& operator=(Child&& other) noexcept;
    ~Child();

    // Starts `args` (after the program's own path) in namespace `netns`
    // ("" for this process's), its standard error appended to `log`; ""
    // or what failed.
    std::string start(const std::vector<std::string>& args, const std::string& netns,
                      const std::string& log);
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    int out_fd() const { return out_; }

    // Reads what the child wrote, without waiting; false at end of file.
    bool read_available();
    // The next whole line it wrote, if any.
    bool next_line(std::string& line);
    // Waits up to `timeout_ms` for a line; false when none came.
    bool wait_line(std::string& line, int timeout_ms);
    // Writes a command line to its standard input (ignored once it is gone).
    void tell(const std::string& line);

    // Reaps it if it has ended: true with its status.
    bool ended(int& status);
    // Kills it with SIGKILL and reaps it.
    void kill_now();
    // Waits up to `timeout_ms` for it to end, then kills it; true with its
    // status when it ended by itself.
    bool wait_end(int timeout_ms, int& status);

private:
    void forget();
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Runs a command to its end (at most `timeout_ms`), its output appended to
// `log`; its exit status, or -1.
int run(const std::vector<std::string>& argv, const std::string& log, int timeout_ms = 10000);

// The open descriptors of a process, from /proc (-1 when unreadable).
int fds_of(pid_t pid);

// The first line of a sanitizer's report in file `path`, or "".
std::string sanitizer_report(const std::string& path);

// A name of the campaign's processes and links: `letter` and `i`, e.g. "s2".
std::string numbered(char letter, int i);

}  // namespace campaign
