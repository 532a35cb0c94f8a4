// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// harness.hpp - the pieces every benchmark here shares: fatal errors,
// timing, child processes, one-byte pipe gates, a private endpoint
// directory, what /proc says of a process, descriptor limits, CPU pinning,
// medians and the report line.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Prints "kro_bench[pid]: <message>" and ends the process with status 1.
// Used for every broken reply or failed call: a benchmark whose replies are
// wrong has no figure worth printing.
[[noreturn]] void die(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Monotonic clock in nanoseconds.
std::int64_t now_ns();
// CPU time (user and system) the calling thread has used, in nanoseconds.
std::int64_t thread_cpu_ns();

// Runs `body` in a forked child, which exits with the status it returns.
// The child never returns to the caller's stack.
pid_t spawn(const std::function<int()>& body);

// Starts this program afresh in a child: forks and runs /proc/self/exe with
// `args` as its arguments.  Descriptor `pass` becomes the new program's
// descriptor 3; every other one the library or this harness made closes on
// exec.  For a process whose memory must not start as a copy of this one's.
pid_t respawn(const std::vector<std::string>& args, int pass);

// Waits for a child started by spawn() or respawn(); dies unless it exited
// with 0.
void reap(pid_t pid, const char* what);

// A pipe used to hold processes at a point until another lets them go.
// release() closes the write end, which wakes every process blocked in
// wait() at once (they read end-of-file) once no other process holds a copy
// of it.  wake() writes one byte instead, which lets one waiting process go
// even while others hold copies (processes forked later inherit them).
class Gate {
public:
    Gate();
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void wait();         // blocks until released or woken; closes the read end
    void release();      // closes the write end
    void wake();         // writes one byte, then closes the write end
    void drop_writer();  // a waiting process closes its copy of the write end
    void drop_reader();  // the releasing process closes its copy of the read end
    // The write end, for respawn(): the new program releases by closing it.
    int writer() const { return fds_[1]; }

private:
    int fds_[2];
};

// A directory made with mkdtemp for this process's endpoints; removed with
// everything in it by the process that made it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // "ipc://<dir>/<name>"
    std::string endpoint(const char* name) const;

private:
    std::string path_;
    pid_t owner_;
};

// Peak resident set size of this process so far, in bytes (VmHWM).
std::int64_t peak_rss_bytes();
// Resident set size of process `pid` now, in bytes (VmRSS).
std::int64_t resident_bytes(pid_t pid);
// How many descriptors process `pid` has open (the entries of /proc/PID/fd).
int open_descriptors(pid_t pid);

struct DescriptorLimit {
    long soft;  // in force
    long hard;
};

// Raises this process's soft limit on open descriptors to its hard limit;
// children forked later inherit it.  Returns the limits in force afterwards
// (the soft one unchanged if the kernel refused).
DescriptorLimit raise_descriptor_limit();

// The CPU the calling thread runs on now.
int current_cpu();

// Binds the calling thread to one CPU for its lifetime, then gives back the
// CPUs it was allowed before.  A process forked meanwhile inherits the
// binding.
class PinnedCpu {
public:
    explicit PinnedCpu(int cpu);
    ~PinnedCpu();
    PinnedCpu(const PinnedCpu&) = delete;
    PinnedCpu& operator=(const PinnedCpu&) = delete;

private:
    cpu_set_t allowed_;
};

double median(std::vector<double> values);

// One row of the report: name, libkro figure, baseline figure, the ratio
// between them and the target.  `unit` describes both figures; a figure or
// ratio of 0 or less stands for a side that was not run, and the row then
// has no ratio.  A target of 0 marks a reference row: its ratio is shown
// without a verdict.
void print_header();
void print_row(const std::string& name, double kro, double baseline, double ratio, const char* unit,
               double target, const char* baseline_name);

}  // namespace bench
