// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
/*
 * kit_child.hpp - runs code that may abort (a function, or a whole program)
 * in a child process, and hands back how it ended, what it wrote and what
 * the fake library recorded, so that a test can judge an assertion report
 * and the calls made before it.
 */
#ifndef KRO_TESTS_KIT_CHILD_HPP_INCLUDED
#define KRO_TESTS_KIT_CHILD_HPP_INCLUDED

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ChildOutcome {
    int status = 0;     /* as waitpid gives it */
    std::string output; /* what the child wrote to standard error and output */
    std::string record; /* everything written to the record descriptor */

    bool exited_with(int code) const;
    bool killed_by(int signal) const;
    std::string describe() const;
};

/* Runs body in a forked child, with standard error captured; body gets a
 * descriptor for the record.  Standard output goes with standard error.
 * The child exits 0 when body returns, and is killed by SIGALRM after
 * timeout_s seconds. */
ChildOutcome run_forked(const std::function<void(int record_fd)>& body, unsigned timeout_s = 30);

/* Runs the program at path with args (argv[0] is path), with its output
 * captured as run_forked does, the environment plus the entries of env
 * ("NAME=value"), and KRO_FAKE_RECORD_FD naming the record descriptor. */
ChildOutcome run_program(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, unsigned timeout_s = 30);

/* One report of a failed check, as the C library's assertion facility
 * writes it: "PROGRAM: FILE:LINE: FUNCTION: Assertion `EXPR' failed." */
struct AssertReport {
    std::string file;
    unsigned line = 0;
    std::string function;
    std::string expr;
};

/* The report, when output holds exactly one report line and nothing else. */
std::optional<AssertReport> parse_report(const std::string& output);

/* Passes when the child aborted (SIGABRT) after writing exactly one report
 * of expr, from a file whose name ends in file_suffix, in function (spaces
 * aside, which compilers place differently). */
testing::AssertionResult aborted_at(const ChildOutcome& child, const std::string& expr,
                                    const std::string& file_suffix, const std::string& function);

/* Passes when the child exited with status 0 and wrote nothing. */
testing::AssertionResult ended_cleanly(const ChildOutcome& child);

/* Checks that share an order in the source report lines in that order:
 * note the line each check reported; a check noted again must report the
 * same line, and a later check a later line. */
class LineOrder {
public:
    void note(int check, unsigned line);
    testing::AssertionResult in_order() const;

private:
    std::vector<std::pair<int, unsigned>> seen_;
};

#endif /* KRO_TESTS_KIT_CHILD_HPP_INCLUDED */
