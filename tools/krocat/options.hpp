// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// krocat's command line: what it asks for, read from the arguments.
#ifndef KROCAT_OPTIONS_HPP
#define KROCAT_OPTIONS_HPP

#include <string>
#include <vector>

namespace krocat {

enum class Role { none, request, reply };
enum class Format { text, hex, raw };

struct Endpoint {
    bool bind;
    std::string address;
};

struct FrameSource {
    bool from_file;
    std::string value;  // the frame itself, or the path of its file
};

// A TLS option as given: its KRO_OPTION_TLS_* and its text.
struct TlsSetting {
    int option;
    std::string value;
};

struct Options {
    Role role = Role::none;
    std::vector<TlsSetting> tls;
    int tls_verify = -1;  // -1: the library's default for each side
    std::vector<Endpoint> endpoints;
    std::vector<FrameSource> frames;
    bool echo = false;
    long long count = -1;  // -1: the default for the role
    int timeout = -1;      // milliseconds, -1 for ever
    Format format = Format::text;
    bool quiet = false;
    int threads = 0;      // --rep: 0 serves on the socket itself, N on N channels
    int concurrency = 0;  // --req: 0 asks on the socket itself, N on N channels
    int resend = 0;       // --req: milliseconds, 0 never resends
    bool stats = false;   // print the counters at the end and on SIGUSR1
};

// The largest --threads and --concurrency.
constexpr int kMaxThreads = 1024;
constexpr int kMaxConcurrency = 100000;

enum class Action { run, help, version };

// Reads the arguments into `options`; throws a Failure (bad arguments) for
// anything wrong with them.
Action parse(int argc, char** argv, Options& options);

// The text of --help.
extern const char* const kUsage;

}  // namespace krocat

#endif  // KROCAT_OPTIONS_HPP
