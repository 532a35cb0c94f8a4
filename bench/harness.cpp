// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// harness.cpp - see harness.hpp.
#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace bench {

// Wraps the Linux calls the benchmarks need for clocks, child processes, pipes, /proc, limits and
// CPU affinity, and prints the report. A failed call mostly ends in die(), so callers get a usable
// value or no return at all. Children from spawn() and respawn() leave through _exit or exec, and
// reap() turns a bad end of a child into the end of its parent. A Gate's two descriptors are
// copied by each fork, so every process has to close the end it does not use.
void die(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "kro_bench[%d]: %s\n", static_cast<int>(getpid()), text);
    std::fflush(stderr);
    _exit(1);
}

std::int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::int64_t thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

pid_t spawn(const std::function<int()>& body) {
    // Text still buffered here would be copied by the fork and printed twice, once by each
    // process.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) die("fork: %s", std::strerror(errno));
    if (pid == 0) {
        int status = body();
        std::fflush(nullptr);
        // Skips the exit handlers and static destructors inherited from the parent; stdio is not
        // flushed by _exit either, hence the flush before it.
        _exit(status);
    }
    return pid;
}

pid_t respawn(const std::vector<std::string>& args, int pass) {
    std::vector<char*> argv;
    std::string self = "kro_bench";
    argv.push_back(self.data());
    // argv needs writable strings, and all copies exist before the first pointer is taken, so no
    // later growth of the vector can leave one dangling.
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) die("fork: %s", std::strerror(errno));
    if (pid == 0) {
        // dup2 makes a copy that stays open across exec; a descriptor that is
        // 3 already only needs its close-on-exec flag cleared.
        if (pass == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(pass, 3) < 0)
            die("passing descriptor %d: %s", pass, std::strerror(errno));
        execv("/proc/self/exe", argv.data());
        die("exec /proc/self/exe: %s", std::strerror(errno));
    }
    return pid;
}

void reap(pid_t pid, const char* what) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) die("waitpid (%s): %s", what, std::strerror(errno));
    }
    // The signal case comes first because WEXITSTATUS means something only for a child that exited
    // by itself.
    if (WIFSIGNALED(status)) die("%s: killed by signal %d", what, WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("%s: exited with status %d", what, WEXITSTATUS(status));
}

Gate::Gate() {
    // Close-on-exec keeps both ends out of a respawned program, apart from the one passed on as
    // descriptor 3; a child that only forks still holds both.
    if (pipe2(fds_, O_CLOEXEC) != 0) die("pipe: %s", std::strerror(errno));
}

Gate::~Gate() {
    for (int& fd : fds_) {
        if (fd >= 0) close(fd);
    }
}

void Gate::wait() {
    // While this process held its own write end, read() could never report end-of-file and
    // release() elsewhere would not wake it.
    drop_writer();
    char byte;
    ssize_t n;
    do {
        n = read(fds_[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    // Both 1 (a byte from wake()) and 0 (end-of-file after release()) let the process go; only a
    // negative count is a failure.
    if (n < 0) die("gate: %s", std::strerror(errno));
    close(fds_[0]);
    fds_[0] = -1;
}

void Gate::wake() {
    const char byte = 1;
    ssize_t n;
    do {
        n = write(fds_[1], &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) die("gate: write: %s", std::strerror(errno));
    // The byte stays in the pipe after the write end is closed, so a waiter that reaches read()
    // later still gets it.
    release();
}

void Gate::release() {
    drop_reader();
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
}

void Gate::drop_writer() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
}

void Gate::drop_reader() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
}

TempDir::TempDir() : owner_(getpid()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kro_bench.XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, zero-terminated
    // buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) die("mkdtemp: %s", std::strerror(errno));
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // A forked child holds a copy of this object and must not delete the directory its parent
    // still uses.
    if (getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::endpoint(const char* name) const { return "ipc://" + path_ + "/" + name; }

namespace {

// A "Name:   N kB" line of /proc/<pid>/status, in bytes.
std::int64_t status_bytes(const std::string& process, const char* field) {
    const std::string path = "/proc/" + process + "/status";
    FILE* status = std::fopen(path.c_str(), "r");
    if (status == nullptr) die("open %s: %s", path.c_str(), std::strerror(errno));
    const size_t length = std::strlen(field);
    char line[256];
    long long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        // The colon test stops a name that is only the start of a longer one from matching.
        // "VmRSS:  2048 kB" gives 2048 here and 2097152 as the result; without a match kib stays
        // -1.
        if (std::strncmp(line, field, length) == 0 && line[length] == ':' &&
            std::sscanf(line + length + 1, "%lld kB", &kib) == 1)
            break;
    }
    std::fclose(status);
    if (kib < 0) die("no %s in %s", field, path.c_str());
    return kib * 1024;
}

}  // namespace

std::int64_t peak_rss_bytes() { return status_bytes("self", "VmHWM"); }

std::int64_t resident_bytes(pid_t pid) { return status_bytes(std::to_string(pid), "VmRSS"); }

int open_descriptors(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) die("open %s: %s", path.c_str(), std::strerror(errno));
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        // Leaves out "." and "..". When `pid` is the calling process, the descriptor opendir()
        // itself holds is counted too.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

DescriptorLimit raise_descriptor_limit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) die("getrlimit: %s", std::strerror(errno));
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // "Unlimited" (never so for descriptors on Linux, where fs.nr_open caps
    // the hard limit) is reported as a large number.
    auto count = [](rlim_t value) {
        return value == RLIM_INFINITY || value > rlim_t{1} << 30 ? 1L << 30
                                                                 : static_cast<long>(value);
    };
    return {count(limit.rlim_cur), count(limit.rlim_max)};
}

int current_cpu() {
    int cpu = sched_getcpu();
    if (cpu < 0) die("sched_getcpu: %s", std::strerror(errno));
    return cpu;
}

PinnedCpu::PinnedCpu(int cpu) {
    // Saved before the mask is narrowed, for the destructor to restore. Pid 0 means the calling
    // thread, so the object must be destroyed on the thread that made it.
    if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0)
        die("sched_getaffinity: %s", std::strerror(errno));
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        die("sched_setaffinity (CPU %d): %s", cpu, std::strerror(errno));
}

PinnedCpu::~PinnedCpu() {
    if (sched_setaffinity(0, sizeof allowed_, &allowed_) != 0)
        die("sched_setaffinity (restore): %s", std::strerror(errno));
}

double median(std::vector<double> values) {
    // Callers read 0 as "did not run": print_row() shows "-" for it.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    if (values.size() % 2 == 1) return values[mid];
    // An even count averages the middle pair: 1, 2, 3, 4 has mid 2 and gives (2 + 3) / 2 = 2.5.
    return (values[mid - 1] + values[mid]) / 2;
}

void print_header() {
    std::printf("%-34s %16s %24s %8s %8s\n", "figure", "libkro", "baseline", "ratio", "target");
}

void print_row(const std::string& name, double kro, double baseline, double ratio, const char* unit,
               double target, const char* baseline_name) {
    char kro_text[64] = "-";
    char base_text[64] = "-";
    if (kro > 0) std::snprintf(kro_text, sizeof kro_text, "%.2f %s", kro, unit);
    if (baseline > 0)
        std::snprintf(base_text, sizeof base_text, "%.2f %s %s", baseline, unit, baseline_name);
    char ratio_text[32] = "-";  // one side was not run (--side): no ratio
    if (ratio > 0) std::snprintf(ratio_text, sizeof ratio_text, "%.2fx", ratio);
    char target_text[32] = "(ref)";
    if (target > 0) std::snprintf(target_text, sizeof target_text, "%.2fx", target);
    const char* verdict = "";
    // Lower is better and an equal ratio meets the target. The unrounded values are compared, so
    // 1.204 against 1.2 prints as 1.20x beside 1.20x and still misses.
    if (ratio > 0 && target > 0) verdict = ratio <= target ? "meets" : "MISSES";
    std::printf("%-34s %16s %24s %8s %8s%s%s\n", name.c_str(), kro_text, base_text, ratio_text,
                target_text, *verdict ? "  " : "", verdict);
    std::fflush(stdout);
}

}  // namespace bench
