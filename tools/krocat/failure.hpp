// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// krocat's failures, of the arguments (status 2) and of the run (status 1).
#ifndef KROCAT_FAILURE_HPP
#define KROCAT_FAILURE_HPP

#include <string>
#include <utility>

namespace krocat {

constexpr int kRuntimeFailure = 1;
constexpr int kBadArguments = 2;

// Every failure ends in one of these, caught by main: a one-line message
// and the exit status.
struct Failure {
    int status;
    std::string message;
};

[[noreturn]] inline void bad_arguments(std::string message) {
    throw Failure{kBadArguments, std::move(message)};
}

[[noreturn]] inline void runtime_failure(std::string message) {
    throw Failure{kRuntimeFailure, std::move(message)};
}

}  // namespace krocat

#endif  // KROCAT_FAILURE_HPP
