// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fault_campaign - servers dying, stopping and coming back, links going
// down and packets lost, and the property under all of it: every request
// ends as its own reply or as a clear error within its time-out, no reply
// reaches the wrong request, nothing leaks.  See README.md, Reliability.
//
//   fault_campaign [--seconds N] [--seed N] [--net auto|namespaces|none]
//                  [--servers N] [--tcp-clients N] [--ipc-clients N]
//                  [--server-threads N] [--client-threads N] [--channels N]
//                  [--pace MS] [--warmup MS] [--keep | --discard]
//   fault_campaign cleanup
//
// The first runs a campaign (faults for --seconds, 60 by default, from
// --seed, drawn from the clock by default) and prints one summary line;
// exit 0 when nothing was violated, 1 otherwise (a second line gives the
// seed and the first violation), 2 for bad arguments.  Its files (logs,
// the faults it made in faults.log) are kept in /tmp/kro-campaign-PID-*
// when it fails, unless --discard; always with --keep.  --net none keeps
// every process in this network namespace (tcp over loopback, no link
// faults); auto (the default) makes namespaces where it can.  "cleanup"
// removes what campaigns that no longer run left behind.  The modes
// "server" and "client" are the campaign's own processes.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "campaign.hpp"
#include "children.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: fault_campaign [--seconds N] [--seed N] [--net auto|namespaces|none]\n"
                 "         [--servers N] [--tcp-clients N] [--ipc-clients N] [--server-threads N]\n"
                 "         [--client-threads N] [--channels N] [--pace MS] [--warmup MS]\n"
                 "         [--keep | --discard] [--restarts-only]\n"
                 "       fault_campaign cleanup\n");
    return 2;
}

bool number(const char* text, long long lo, long long hi, long long& out) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> rest(argv + 1, argv + argc);
    if (!rest.empty() && rest[0] == "server")
        return campaign::run_server({rest.begin() + 1, rest.end()});
    if (!rest.empty() && rest[0] == "client")
        return campaign::run_client({rest.begin() + 1, rest.end()});
    if (!rest.empty() && rest[0] == "cleanup") {
        campaign::remove_stale();
        return 0;
    }
    campaign::Options o;
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    o.seed = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(::getpid()) << 20) ^
             static_cast<uint64_t>(ts.tv_sec);
    o.seed %= 1000000000ull;  // short enough to type
    struct Int {
        const char* name;
        long long lo, hi;
        void (*set)(campaign::Options&, long long);
    };
    static const Int ints[] = {
        {"--seconds", 1, 7 * 24 * 3600, [](campaign::Options& x, long long v) { x.seconds = v; }},
        {"--servers", 1, 16, [](campaign::Options& x, long long v) { x.servers = int(v); }},
        {"--tcp-clients", 0, 32, [](campaign::Options& x, long long v) { x.tcp_clients = int(v); }},
        {"--ipc-clients", 0, 32, [](campaign::Options& x, long long v) { x.ipc_clients = int(v); }},
        {"--server-threads", 1, 64,
         [](campaign::Options& x, long long v) { x.server_threads = int(v); }},
        {"--client-threads", 1, 64,
         [](campaign::Options& x, long long v) { x.client_threads = int(v); }},
        {"--channels", 1, 256, [](campaign::Options& x, long long v) { x.channels = int(v); }},
        {"--pace", 0, 10000, [](campaign::Options& x, long long v) { x.pace_ms = int(v); }},
        {"--warmup", 0, 600000, [](campaign::Options& x, long long v) { x.warmup_ms = int(v); }},
    };
    for (size_t i = 0; i < rest.size(); ++i) {
        const std::string& a = rest[i];
        if (a == "--keep" || a == "--discard") {
            (a == "--keep" ? o.keep : o.discard) = true;
            continue;
        }
        if (a == "--restarts-only") {
            o.restarts_only = true;
            continue;
        }
        if (i + 1 >= rest.size()) return usage();
        const char* value = rest[++i].c_str();
        long long v = 0;
        if (a == "--seed") {
            if (!number(value, 0, 9223372036854775807LL, v)) return usage();
            o.seed = static_cast<uint64_t>(v);
        } else if (a == "--net") {
            std::string n = value;
            if (n == "auto") o.net = campaign::Options::Net::automatic;
            else if (n == "namespaces") o.net = campaign::Options::Net::namespaces;
            else if (n == "none") o.net = campaign::Options::Net::none;
            else return usage();
        } else {
            bool known = false;
            for (const Int& opt : ints) {
                if (a != opt.name) continue;
                if (!number(value, opt.lo, opt.hi, v)) return usage();
                opt.set(o, v);
                known = true;
            }
            if (!known) return usage();
        }
    }
    if (o.tcp_clients + o.ipc_clients == 0) return usage();
    return campaign::run_campaign(o);
}
