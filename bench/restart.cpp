// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// restart.cpp - kro_restart_bench: graceful restarts of three servers, one
// after another, under load.  Each server is a process with 8 channels on
// 8 threads, each request taking 500 us of work; a client process keeps 24
// requests in flight on 24 channels of one request socket connected to the
// three, resends off.  Every server in turn closes its reply socket
// gracefully while a new process binds its endpoint.  Printed: requests
// that failed at the client (target 0), replies the servers sent against
// replies the client received (equal), and the longest round trip (target
// at most 250 ms).  --smoke runs a short round; --abrupt closes the
// servers with linger 0 instead (the close as it is without a graceful
// one), for comparison.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kro.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int servers = 3;
constexpr int server_threads = 8;
constexpr int client_channels = 24;
constexpr auto work = std::chrono::microseconds(500);

int set_int(void* s, int option, int value) {
    return kro_setsockopt(s, option, &value, sizeof value);
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "kro_restart_bench: %s\n", what);
    std::exit(2);
}

// The parent's ends of every pipe so far: a child closes them first, so
// that each pipe's end of file comes when the parent closes its end.
std::vector<int> parent_ends;

void close_parent_ends() {
    for (int fd : parent_ends) ::close(fd);
    parent_ends.clear();
}

// What a server process says to the parent on `report`: a byte once its
// reply socket is closed (the endpoint is free), then the replies it sent.
struct ServerProcess {
    pid_t pid = -1;
    int control = -1;  // closed by the parent: restart now
    int report = -1;
};

bool abrupt = false;

void serve(const std::string& endpoint, int control, int report) {
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    set_int(rep, KRO_OPTION_LINGER, abrupt ? 0 : 5000);
    // The previous process may still be closing: its endpoint is free once
    // it said so, which the parent waited for.
    if (kro_bind(rep, endpoint.c_str()) != 0) die("bind");
    std::atomic<long> sent{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < server_threads; ++i) {
        void* channel = kro_channel(rep);
        threads.emplace_back([channel, &sent] {
            char buf[256];
            for (;;) {
                int n = kro_recv(channel, buf, sizeof buf, 0);
                if (n < 0) break;  // ENOTSOCK once closed
                std::this_thread::sleep_for(work);
                if (kro_send(channel, buf, static_cast<size_t>(n), 0) == n) ++sent;
            }
            kro_close(channel);
        });
    }
    char byte;
    while (::read(control, &byte, 1) > 0) {
    }
    kro_close(rep);
    if (::write(report, "c", 1) != 1) die("report");
    for (auto& t : threads) t.join();
    kro_ctx_term(ctx);
    long total = sent.load();
    if (::write(report, &total, sizeof total) != sizeof total) die("report");
    std::_Exit(0);
}

ServerProcess start_server(const std::string& endpoint) {
    int control[2], report[2];
    if (::pipe(control) != 0 || ::pipe(report) != 0) die("pipe");
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        close_parent_ends();
        ::close(control[1]);
        ::close(report[0]);
        serve(endpoint, control[0], report[1]);
    }
    ::close(control[0]);
    ::close(report[1]);
    parent_ends.push_back(control[1]);
    parent_ends.push_back(report[0]);
    return {pid, control[1], report[0]};
}

// Tells a server to close, waits until its endpoint is free, and returns
// its report descriptor (the count follows once it is done).
int begin_restart(ServerProcess& s) {
    ::close(s.control);
    std::erase(parent_ends, s.control);
    char byte;
    if (::read(s.report, &byte, 1) != 1) die("server ended before closing");
    return s.report;
}

long finish(pid_t pid, int report) {
    long total = -1;
    if (::read(report, &total, sizeof total) != sizeof total) die("server report");
    ::close(report);
    std::erase(parent_ends, report);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("server failed");
    return total;
}

struct ClientFigures {
    long received = 0;
    long failed = 0;
    long wrong = 0;
    double longest_ms = 0;
};

// The client process: 24 channels asking until `stop` is readable.
void client(const std::vector<std::string>& endpoints, int stop, int report) {
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    set_int(req, KRO_OPTION_LINGER, 0);
    set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
    set_int(req, KRO_OPTION_SEND_TIMEOUT, 5000);
    for (const auto& e : endpoints)
        if (kro_connect(req, e.c_str()) != 0) die("connect");
    std::atomic<bool> done{false};
    std::vector<ClientFigures> figures(client_channels);
    std::vector<std::thread> threads;
    for (int i = 0; i < client_channels; ++i) {
        void* channel = kro_channel(req);
        threads.emplace_back([channel, i, &done, &f = figures[static_cast<size_t>(i)]] {
            char buf[256];
            for (long n = 0; !done.load(std::memory_order_relaxed); ++n) {
                std::string q = std::to_string(i) + ":" + std::to_string(n);
                auto t0 = Clock::now();
                if (kro_send(channel, q.data(), q.size(), 0) < 0) {
                    ++f.failed;
                    continue;
                }
                int got = kro_recv(channel, buf, sizeof buf, 0);
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                f.longest_ms = std::max(f.longest_ms, ms);
                if (got < 0) {
                    ++f.failed;
                } else if (std::string(buf, static_cast<size_t>(got)) != q) {
                    ++f.wrong;
                } else {
                    ++f.received;
                }
            }
            kro_close(channel);
        });
    }
    char byte;
    while (::read(stop, &byte, 1) > 0) {
    }
    done = true;
    for (auto& t : threads) t.join();
    ClientFigures all;
    for (const auto& f : figures) {
        all.received += f.received;
        all.failed += f.failed;
        all.wrong += f.wrong;
        all.longest_ms = std::max(all.longest_ms, f.longest_ms);
    }
    kro_close(req);
    kro_ctx_term(ctx);
    if (::write(report, &all, sizeof all) != sizeof all) die("client report");
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
        else if (std::strcmp(argv[i], "--abrupt") == 0) abrupt = true;
        else die("usage: kro_restart_bench [--smoke] [--abrupt]");
    }
    const auto steady = std::chrono::milliseconds(smoke ? 200 : 1000);
    const auto between = std::chrono::milliseconds(smoke ? 100 : 500);
    char dir_template[] = "/tmp/kro-restart-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) die("mkdtemp");
    std::vector<std::string> endpoints;
    for (int i = 0; i < servers; ++i)
        endpoints.push_back(std::string("ipc://") + dir + "/s" + std::to_string(i));

    std::vector<ServerProcess> running;
    for (const auto& e : endpoints) running.push_back(start_server(e));
    int stop[2], report[2];
    if (::pipe(stop) != 0 || ::pipe(report) != 0) die("pipe");
    pid_t client_pid = ::fork();
    if (client_pid < 0) die("fork");
    if (client_pid == 0) {
        close_parent_ends();
        ::close(stop[1]);
        ::close(report[0]);
        client(endpoints, stop[0], report[1]);
    }
    ::close(stop[0]);
    ::close(report[1]);
    parent_ends.push_back(stop[1]);
    parent_ends.push_back(report[0]);

    long sent = 0;
    std::this_thread::sleep_for(steady);
    for (int i = 0; i < servers; ++i) {
        ServerProcess old = running[static_cast<size_t>(i)];
        int old_report = begin_restart(old);
        running[static_cast<size_t>(i)] = start_server(endpoints[static_cast<size_t>(i)]);
        sent += finish(old.pid, old_report);
        std::this_thread::sleep_for(between);
    }
    std::this_thread::sleep_for(steady);
    ::close(stop[1]);
    ClientFigures figures;
    if (::read(report[0], &figures, sizeof figures) != sizeof figures) die("client report");
    int status = 0;
    ::waitpid(client_pid, &status, 0);
    for (auto& s : running) sent += finish(s.pid, begin_restart(s));
    for (int i = 0; i < servers; ++i)
        ::unlink((std::string(dir) + "/s" + std::to_string(i)).c_str());
    ::rmdir(dir);

    std::printf("%s restarts of %d servers under %d channels, resends off, %lld us of work:\n",
                abrupt ? "abrupt" : "graceful", servers, client_channels,
                static_cast<long long>(work.count()));
    std::printf("  failed requests      %ld (target 0)\n", figures.failed + figures.wrong);
    std::printf("  replies sent         %ld\n", sent);
    std::printf("  replies received     %ld (target: equal)\n", figures.received);
    std::printf("  longest round trip   %.1f ms (target <= 250)\n", figures.longest_ms);
    bool ok = figures.failed == 0 && figures.wrong == 0 && sent == figures.received;
    return smoke && !abrupt ? (ok ? 0 : 1) : 0;
}
