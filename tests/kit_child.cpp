// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
#include "kit_child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>

// Runs code that may abort in a forked child and turns what is left afterwards, a wait status and
// two temporary files, into a value that tests can judge. Both entry points hand a lambda to one
// shared routine, which forks, redirects the output, waits and reads the files back; one lambda
// calls a function, the other replaces the child with a program. The assertion helpers then decode
// the status and parse the captured text as a single report. The line-order check stands apart and
// works on pairs a test has collected.
extern char** environ;

namespace {

/* An unnamed file that the child writes and the parent reads afterwards: no
 * pipe to drain while the child runs. */
struct Capture {
    std::FILE* file = std::tmpfile();

    Capture() {
        if (!file) {
            std::perror("tmpfile");
            std::abort();
        }
    }
    ~Capture() { std::fclose(file); }
    // A copy would close the same FILE a second time in its destructor.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    int fd() const { return fileno(file); }

    std::string read_all() const {
        std::string out;
        char buf[4096];
        // The child's descriptors share this one's file offset, so after the child has written,
        // the offset is at the end; without the rewind the read would find nothing.
        if (lseek(fd(), 0, SEEK_SET) != 0) return out;
        ssize_t n;
        while ((n = read(fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

ChildOutcome run(const std::function<void(int)>& child_body) {
    Capture output, record;
    // Text still in the parent's stdio buffers would be copied by fork and could turn up in the
    // capture once the child flushes.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == -1) {
        std::perror("fork");
        std::abort();
    }
    if (pid == 0) {
        // Both streams go to one open file with one offset, so their writes follow each other
        // instead of overwriting.
        dup2(output.fd(), STDOUT_FILENO);
        dup2(output.fd(), STDERR_FILENO);
        child_body(record.fd());
        // Leaves without flushing stdio or running exit handlers inherited from the test program;
        // buffered standard output that the body did not flush is not captured.
        _exit(0);
    }
    ChildOutcome out;
    while (waitpid(pid, &out.status, 0) == -1 && errno == EINTR) {
    }
    out.output = output.read_all();
    out.record = record.read_all();
    return out;
}

}  // namespace

bool ChildOutcome::exited_with(int code) const {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool ChildOutcome::killed_by(int signal) const {
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

std::string ChildOutcome::describe() const {
    std::string how;
    if (WIFEXITED(status)) how = "exited with " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        how = std::string("killed by signal ") + strsignal(WTERMSIG(status));
    else how = "status " + std::to_string(status);
    return how + ", output:\n" + output;
}

ChildOutcome run_forked(const std::function<void(int)>& body, unsigned timeout_s) {
    return run([&](int record_fd) {
        // Set inside the child because fork does not pass a pending alarm on. A value of 0 sets no
        // limit.
        alarm(timeout_s);
        body(record_fd);
    });
}

ChildOutcome run_program(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, unsigned timeout_s) {
    return run([&](int record_fd) {
        std::vector<std::string> strings{path};
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into strings, which must be complete by now: growing the vector later
        // could move the texts.
        for (std::string& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);

        std::vector<std::string> envs;
        for (char** e = environ; *e; e++) envs.emplace_back(*e);
        envs.insert(envs.end(), env.begin(), env.end());
        envs.push_back("KRO_FAKE_RECORD_FD=" + std::to_string(record_fd));
        std::vector<char*> envp;
        for (std::string& s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);

        alarm(timeout_s); /* kept across exec */
        execve(path.c_str(), argv.data(), envp.data());
        // Reached only when execve fails; the message lands in the capture and 127 marks the
        // failure.
        std::perror("execve");
        _exit(127);
    });
}

std::optional<AssertReport> parse_report(const std::string& output) {
    // The match must cover the whole output, so a second line gives nullopt. "t: a/b.hpp:42: void
    // f(): Assertion `x == 1' failed." with its newline yields a/b.hpp, 42, void f() and x == 1.
    static const std::regex report(
        "[^:\n]*: ([^\n]*):([0-9]+): ([^\n]*): Assertion `([^\n]*)' failed\\.\n");
    std::smatch m;
    if (!std::regex_match(output, m, report)) return std::nullopt;
    return AssertReport{m[1], static_cast<unsigned>(std::stoul(m[2])), m[3], m[4]};
}

namespace {

/* A function's name as the compiler spells it, without its spaces: GCC
 * writes "void bounce(void*, void*)", Clang "void bounce(void *, void *)". */
std::string unspaced(std::string name) {
    name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
    return name;
}

}  // namespace

testing::AssertionResult aborted_at(const ChildOutcome& child, const std::string& expr,
                                    const std::string& file_suffix, const std::string& function) {
    if (!child.killed_by(SIGABRT))
        return testing::AssertionFailure() << "expected an abort; the child " << child.describe();
    std::optional<AssertReport> r = parse_report(child.output);
    if (!r)
        return testing::AssertionFailure() << "the output is not one assertion report:\n"
                                           << child.output;
    // The size test comes first because the subtraction would wrap for a shorter name. For
    // tests/testutil.hpp (18) and testutil.hpp (12) the comparison starts at 6.
    bool file_ok =
        r->file.size() >= file_suffix.size() &&
        r->file.compare(r->file.size() - file_suffix.size(), file_suffix.size(), file_suffix) == 0;
    if (r->expr != expr || !file_ok || unspaced(r->function) != unspaced(function))
        return testing::AssertionFailure() << "expected `" << expr << "' in " << function
                                           << " in ..." << file_suffix << "; got:\n"
                                           << child.output;
    return testing::AssertionSuccess();
}

testing::AssertionResult ended_cleanly(const ChildOutcome& child) {
    if (child.exited_with(0) && child.output.empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the child " << child.describe();
}

void LineOrder::note(int check, unsigned line) { seen_.emplace_back(check, line); }

testing::AssertionResult LineOrder::in_order() const {
    // Sorted by check number, so the order in which a test notes its checks does not matter.
    std::map<int, unsigned> line_of;
    for (auto [check, line] : seen_) {
        auto [it, fresh] = line_of.emplace(check, line);
        if (!fresh && it->second != line)
            return testing::AssertionFailure()
                   << "check " << check << " reported lines " << it->second << " and " << line;
    }
    unsigned prev = 0;
    int prev_check = 0;
    for (auto [check, line] : line_of) {
        if (line <= prev)
            return testing::AssertionFailure()
                   << "check " << check << " reported line " << line << ", not after check "
                   << prev_check << " at " << prev;
        prev = line;
        prev_check = check;
    }
    return testing::AssertionSuccess();
}
