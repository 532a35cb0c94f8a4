// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fake_dns.cpp - the resolver the tests control (see fake_dns.hpp), and the
// getaddrinfo that sends names under ".kro.test" to it.
#include "fake_dns.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

namespace fake_dns {

namespace {
// Never destroyed: a resolver thread may outlive every test.
std::mutex& mutex = *new std::mutex;
// One condition variable serves all names and both kinds of waiter, held lookups and tests waiting
// on counts, so a change has to wake them all; each then rechecks its own condition.
std::condition_variable& changed = *new std::condition_variable;
std::map<std::string, Name>& names = *new std::map<std::string, Name>;
}  // namespace

// The name must be longer than the suffix: "a.kro.test" is fake, while ".kro.test" alone and a
// null node go to the real resolver.
bool is_fake(const char* node) {
    static const char suffix[] = ".kro.test";
    size_t n = node ? std::strlen(node) : 0, s = sizeof suffix - 1;
    return n > s && std::strcmp(node + n - s, suffix) == 0;
}

// Clears an error set by fail() but keeps the counts and times, which run on across changes of
// address.
void set(const std::string& name, const std::string& address, bool held) {
    std::lock_guard<std::mutex> lock(mutex);
    names[name].address = address;
    names[name].error = 0;
    names[name].held = held;
    changed.notify_all();
}

// Wakes nobody, since no wait depends on the error; a lookup already held picks it up when
// released.
void fail(const std::string& name, int gai_error) {
    std::lock_guard<std::mutex> lock(mutex);
    names[name].error = gai_error;
}

void release(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    names[name].held = false;
    changed.notify_all();
}

Name get(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    return names[name];
}

// An exact match, as the number running also falls: a count of 0 waits for the lookups to finish.
bool running_within(const std::string& name, int count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return names[name].running == count; });
}

bool called_within(const std::string& name, int count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return names[name].calls >= count; });
}

// The answer for a name: `address` waited for (while held) and counted.
std::string lookup(const char* node, int& error) {
    std::unique_lock<std::mutex> lock(mutex);
    // The reference outlasts the wait below, which gives up the mutex: map entries do not move on
    // insertion, and none is erased.
    Name& n = names[node];
    ++n.calls;
    n.times.push_back(std::chrono::steady_clock::now());
    ++n.running;
    changed.notify_all();
    changed.wait(lock, [&] { return !n.held; });
    --n.running;
    changed.notify_all();
    // Read after the wait, so what a test sets while the lookup is held decides its answer.
    error = n.error;
    return n.address;
}

}  // namespace fake_dns

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (!fake_dns::is_fake(node)) return real(node, service, hints, res);
    int error = 0;
    std::string addresses = fake_dns::lookup(node, error);
    if (error != 0) return error;
    if (addresses.empty()) return EAI_NONAME;
    addrinfo h{};
    if (hints != nullptr) h = *hints;
    // A list may mix IPv4 and IPv6, so the caller's family is overridden and addresses of both are
    // returned.
    h.ai_family = AF_UNSPEC;
    h.ai_flags |= AI_NUMERICHOST;
    // Each address resolved numerically, the lists chained in order (the C
    // library's freeaddrinfo frees a chain entry by entry).
    addrinfo* first = nullptr;
    addrinfo** tail = &first;
    size_t begin = 0;
    while (begin <= addresses.size()) {
        size_t end = addresses.find(',', begin);
        if (end == std::string::npos) end = addresses.size();
        std::string one = addresses.substr(begin, end - begin);
        addrinfo* part = nullptr;
        int rc = real(one.c_str(), service, &h, &part);
        if (rc != 0) {
            // A piece that fails discards the entries chained so far, and *res is left untouched.
            if (first != nullptr) ::freeaddrinfo(first);
            return rc;
        }
        *tail = part;
        while (*tail != nullptr) tail = &(*tail)->ai_next;
        begin = end + 1;
    }
    *res = first;
    return 0;
}
