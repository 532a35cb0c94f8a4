// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// children.hpp - what the campaign's server and client processes share:
// lines to the campaign on standard output, its commands on standard
// input, and the clock all processes read alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace campaign {

// Milliseconds of CLOCK_MONOTONIC, the same clock in every process.
int64_t now_ms();

// Writes `line` and a newline to standard output in one write, so that
// lines of several threads never mix.
void say(const std::string& line);

// Waits up to `timeout_ms` (-1: for ever) for standard input to say
// "stop" or to close (the campaign is gone); true then.
bool wait_for_stop(int timeout_ms);
// Waits as wait_for_stop for the next command line: "stop" (also when
// standard input closes), another command, or "" when `timeout_ms` passed.
std::string next_command(int timeout_ms);

int run_server(const std::vector<std::string>& args);
int run_client(const std::vector<std::string>& args);

}  // namespace campaign
