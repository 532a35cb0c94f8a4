// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// processes.cpp - see processes.hpp.
#include "processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "children.hpp"

namespace campaign {

namespace {

std::string self_path() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    // readlink() does not terminate what it writes, hence the byte kept free above.
    path[n] = '\0';
    return path;
}

// In the child after fork: into the namespace, the pipes in place, exec.
[[noreturn]] void become(const std::vector<std::string>& argv, const std::string& netns,
                         const std::string& log, int in, int out, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl(); one that died earlier shows
    // as a changed parent id.
    if (::getppid() != parent) ::_exit(120);  // the campaign died already
    // A group of its own: what a terminal sends its foreground group (^C, a
    // hang-up) reaches the campaign alone, which heals the faults and stops
    // its processes in order; they die with it if it is killed.
    ::setpgid(0, 0);
    if (!netns.empty()) {
        int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        // start() has already returned by now, so a failure here shows only as the exit status:
        // 121 for the namespace, 122 for the descriptors, 127 for the exec.
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(121);
        ::close(fd);
    }
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // The copies made by dup2() do not inherit close-on-exec, so they stay open across the exec
    // while the originals close.
    if (err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(122);
    std::vector<char*> ptrs;
    // execv() wants writable char pointers. They point into this copy, which must neither change
    // nor go away before the call.
    std::vector<std::string> args = argv;
    for (auto& a : args) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    // This very program, even if its file was replaced (rebuilt) since the
    // campaign started.
    ::execv("/proc/self/exe", ptrs.data());
    ::_exit(127);
}

}  // namespace

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before its id is overwritten; otherwise
        // nothing would be left to end it by.
        if (pid_ > 0) kill_now();
        forget();
        pid_ = std::exchange(other.pid_, -1);
        in_ = std::exchange(other.in_, -1);
        out_ = std::exchange(other.out_, -1);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

Child::~Child() {
    if (pid_ > 0) kill_now();
    forget();
}

// Leaves pid_ alone, so the destructor and the move assignment deal with the process before they
// call this.
void Child::forget() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
    buffer_.clear();
}

std::string Child::start(const std::vector<std::string>& args, const std::string& netns,
                         const std::string& log) {
    // ended() and kill_now() keep the pipe and the buffer, so last lines can still be read after a
    // child's end; they are dropped only here, on the next start.
    forget();
    int to_child[2], from_child[2];
    // Close-on-exec keeps these ends out of children started later. One that inherited the write
    // end of from_child would hold off the end of file after this child had died.
    if (::pipe2(to_child, O_CLOEXEC) != 0) return "pipe failed";
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return "pipe failed";
    }
    std::vector<std::string> argv = {self_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Taken before the fork, for the child to compare with getppid().
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) become(argv, netns, log, to_child[0], from_child[1], parent);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (pid < 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return std::string("fork failed: ") + std::strerror(errno);
    }
    // Only the campaign's ends become non-blocking; the child's ends are separate open files, so
    // its standard input and output still block as usual.
    pid_ = pid;
    in_ = to_child[1];
    out_ = from_child[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(in_, F_SETFL, O_NONBLOCK);
    return "";
}

bool Child::read_available() {
    if (out_ < 0) return false;
    char buf[4096];
    // At most 64 reads of 4096 bytes, 256 KiB a call, so that a child that writes without pause
    // cannot hold the caller here; the true below then means there may be more.
    for (int i = 0; i < 64; ++i) {
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n > 0) {
            buffer_.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;  // more may come; else the end
    }
    return true;
}

bool Child::next_line(std::string& line) {
    size_t end = buffer_.find('\n');
    // An unfinished line stays in the buffer until a later read brings its newline.
    if (end == std::string::npos) return false;
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return true;
}

bool Child::wait_line(std::string& line, int timeout_ms) {
    // A fixed deadline: output without a newline wakes the poll but does not extend the wait.
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (next_line(line)) return true;
        int64_t left = deadline - now_ms();
        if (left <= 0 || out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
        // At end of file a whole line may still have come with the last read; the loop then goes
        // round once more to hand it out.
        if (!read_available() && buffer_.find('\n') == std::string::npos) return false;
    }
}

void Child::tell(const std::string& line) {
    if (in_ < 0) return;
    std::string text = line + "\n";
    // A child that does not read its commands is killed later; never block.
    (void)!::write(in_, text.data(), text.size());
}

bool Child::ended(int& status) {
    // waitpid() with -1 would reap any child of the campaign, one held by another Child included.
    if (pid_ <= 0) return false;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got != pid_) return false;
    // Once reaped, the id may be given to a new process, so it must not be signalled again.
    pid_ = -1;
    return true;
}

void Child::kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    // SIGKILL cannot be caught or ignored, so this wait needs no time limit.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

bool Child::wait_end(int timeout_ms, int& status) {
    if (pid_ <= 0) return false;
    // A pidfd becomes readable when the process ends, which gives a wait with a time-out that
    // plain waitpid() lacks.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        while (::poll(&p, 1, timeout_ms) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
    }
    // Asked whatever the poll returned, so a child that ended just at the time-out still counts as
    // ended by itself.
    if (ended(status)) return true;
    kill_now();
    return false;
}

int run(const std::vector<std::string>& argv, const std::string& log, int timeout_ms) {
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(120);
        ::setpgid(0, 0);  // as in become(): signals of the terminal go to the campaign
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // If the log cannot be opened, the command still runs and writes to the campaign's own
        // output.
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        if (null >= 0) ::dup2(null, 0);
        std::vector<std::string> args = argv;
        std::vector<char*> ptrs;
        for (auto& a : args) ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
        ::execvp(ptrs[0], ptrs.data());
        ::_exit(127);
    }
    int status = 0;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool in_time = true;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int n;
        do {
            n = ::poll(&p, 1, timeout_ms);
        } while (n < 0 && errno == EINTR);
        in_time = n > 0;
        ::close(pidfd);
    }
    // The id cannot have been reused yet: until the waitpid() below, even an ended child keeps it.
    if (!in_time) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal gives -1 as a time-out does; a command that could not be executed gives
    // 127.
    if (!in_time || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int fds_of(pid_t pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    // Counts the entries other than . and .. in the directory; for the calling process that
    // includes the descriptor opendir() holds.
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

std::string sanitizer_report(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    static const char* const marks[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                        "WARNING: ThreadSanitizer",
                                        "runtime error:", "ERROR: ThreadSanitizer"};
    // The earliest line with any of the marks wins, whatever their order in the table; a file that
    // cannot be opened yields no lines and so reads as no report.
    while (std::getline(in, line))
        for (const char* m : marks)
            if (line.find(m) != std::string::npos) return line;
    return "";
}

std::string numbered(char letter, int i) {
    // Built by appending: GCC 12's -O3 misreads a one-letter literal joined
    // to a temporary string as an overlapping copy (-Wrestrict).
    std::string text(1, letter);
    text += std::to_string(i);
    return text;
}

}  // namespace campaign
