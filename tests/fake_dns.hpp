// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fake_dns.hpp - a resolver the tests control.  A test program that links
// fake_dns.cpp defines getaddrinfo itself, so that the library linked into
// it calls this one: names under ".kro.test" are answered from a table a
// test fills, and can be held up and released; every other name goes to
// the C library's resolver.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace fake_dns {

struct Name {
    // Numeric addresses, in the order the resolver gives them, separated by
    // commas ("::1,127.0.0.1"); "" does not resolve.
    std::string address;
    bool held = false;  // lookups wait until released
    // A getaddrinfo error (EAI_AGAIN, say) every lookup fails with, or 0.
    int error = 0;
    int calls = 0;
    int running = 0;
    // When each lookup began.
    std::vector<std::chrono::steady_clock::time_point> times;
};

// Whether `node` is one of the names answered here.
bool is_fake(const char* node);
void set(const std::string& name, const std::string& address, bool held = false);
void release(const std::string& name);
// From now on lookups of `name` fail with `gai_error` (0: they answer again).
void fail(const std::string& name, int gai_error);
Name get(const std::string& name);
// Waits until `count` lookups of `name` run; false after `timeout_ms`.
bool running_within(const std::string& name, int count, int timeout_ms);
// Waits until `name` has been looked up `count` times in all; false after
// `timeout_ms`.  The lookups run while the library waits: the caller's
// socket must be waiting in another thread.
bool called_within(const std::string& name, int count, int timeout_ms);

}  // namespace fake_dns
