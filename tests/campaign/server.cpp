// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// server.cpp - a reply server of the campaign, in a process of its own:
//
//   fault_campaign server NAME TCP_ENDPOINT IPC_ENDPOINT THREADS IO_THREADS
//
// binds one reply socket to both endpoints (TCP_ENDPOINT may be "-" for
// none; a tcp port in use is tried again for a while, as the port of a
// server just killed may still be held), says "bound ENDPOINT" on standard
// output with the tcp endpoint as bound, and serves requests on THREADS
// channels, a thread each, until standard input says "stop" or closes.  It
// then terminates its context, which wakes the threads, closes everything
// and exits 0 (a sanitizer checks it for leaks then).  With IO_THREADS 1
// its context has an I/O thread, and its handler now and then works for
// longer than the heartbeat time-out (timing::long_handler_ms) between a
// receive and its reply, which the clients ride out on its heartbeats.
// "restart" restarts it gracefully, as a new process would take over: the
// reply socket closes (its channels send the replies they owe, the
// requests no channel took go back to their clients), and a new context
// binds the same endpoints and serves on new threads; then the old context
// is terminated.  Anything unexpected
// (a request not of the campaign's form, a call failing otherwise than by
// termination) is a line "violation ..." on standard output.
#include <kro.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../stress_support.hpp"
#include "children.hpp"
#include "payload.hpp"
#include "timing.hpp"

namespace campaign {

namespace {

// A fault the server makes on purpose, so that the campaign's own tests
// (fault_campaign_sees_*) show that it sees each kind of violation:
// KRO_CAMPAIGN_SABOTAGE=cross answers now and then with another request's
// header, crash aborts after a while, leak keeps a descriptor now and then,
// bloat keeps memory.  Unset, as everywhere else, the server is honest.
enum class Sabotage { none, cross, crash, leak, bloat };

Sabotage sabotage() {
    const char* s = std::getenv("KRO_CAMPAIGN_SABOTAGE");
    std::string v = s ? s : "";
    return v == "cross"   ? Sabotage::cross
           : v == "crash" ? Sabotage::crash
           : v == "leak"  ? Sabotage::leak
           : v == "bloat" ? Sabotage::bloat
                          : Sabotage::none;
}

// What the sabotage does to the reply of the `served`th request of a
// thread, `previous` being the header of the request before it; `later`
// once the campaign has taken the server's figures (a server started
// again, or one up for a while); `up_ms` how long the server has been up.
void sabotage_reply(Sabotage kind, uint64_t served, bool later, int64_t up_ms,
                    const std::string& previous, Frames& reply) {
    static std::mutex mutex;
    static std::vector<std::vector<char>> kept;  // bloat's, never freed
    switch (kind) {
    case Sabotage::none:
        return;
    case Sabotage::cross:
        if (served % 1000 == 999 && !previous.empty()) reply[0] = previous;
        return;
    case Sabotage::crash:
        // After a while, counted in requests where the build is fast and
        // in time where it is slow (a sanitizer's), so that a short
        // campaign always sees it.
        if (served == 3000 || (served >= 100 && up_ms > 2000)) std::abort();
        return;
    case Sabotage::leak:
        if (later && served % 100 == 0) (void)!::dup(2);
        return;
    case Sabotage::bloat:
        if (later && served % 10 == 0) {
            std::lock_guard<std::mutex> hold(mutex);
            kept.emplace_back(65536, 'b');
        }
        return;
    }
}

void set_int(void* socket, int option, int value) {
    if (kro_setsockopt(socket, option, &value, sizeof value) != 0)
        say("violation setsockopt " + std::to_string(option) + ": " + kro_strerror(kro_errno()));
}

int bind_retrying(void* rep, const std::string& endpoint) {
    int err = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (kro_bind(rep, endpoint.c_str()) == 0) return 0;
        err = kro_errno();
        if (err != EADDRINUSE) return err;
        ::poll(nullptr, 0, 50);  // the old listener's port is let go soon
    }
    return err;
}

void serve(void* channel, const std::string& name, Sabotage kind, bool again, int64_t born_ms,
           bool long_handlers) {
    std::string previous;
    for (uint64_t served = 1; served < UINT64_MAX; ++served) {
        stress::Frames request;
        int err = stress::recv_frames(channel, request);
        if (err == EAGAIN) continue;
        if (err == KRO_ETERM || err == ENOTSOCK) return;  // terminated, or closed gracefully
        if (err != 0) {
            say("violation " + name + ": a receive failed: " + kro_strerror(err));
            return;
        }
        Frames reply = make_reply(request, name);
        if (reply.empty()) {
            say("violation " + name + ": a request not of the campaign's form (" +
                std::to_string(request.size()) + " frames)");
            continue;  // the next receive gives it up
        }
        const int64_t up_ms = now_ms() - born_ms;
        sabotage_reply(kind, served, again || up_ms > 4000, up_ms, previous, reply);
        if (long_handlers && served % timing::long_handler_every == 0)
            ::poll(nullptr, 0, timing::long_handler_ms);  // work, no call of the library
        previous = request[0];
        err = stress::send_frames(channel, reply);
        if (err == KRO_ETERM) return;
        if (err != 0) say("violation " + name + ": a reply failed: " + kro_strerror(err));
    }
}

// One reply socket of the server, in a context of its own, and its threads.
struct Generation {
    void* ctx = nullptr;
    void* rep = nullptr;
    std::string bound = "-";  // the tcp endpoint as bound
    std::vector<void*> channels;
    std::vector<std::thread> workers;
};

// Binds a new generation to `tcp` (or "-") and `ipc`: 0, or an exit code.
int start_generation(Generation& g, const std::string& name, const std::string& tcp,
                     const std::string& ipc, int threads, int io_threads, bool again) {
    g.ctx = kro_ctx_new();
    if (g.ctx != nullptr && kro_ctx_set(g.ctx, KRO_CONTEXT_IO_THREADS, io_threads) != 0) {
        std::fprintf(stderr, "%s: kro_ctx_set: %s\n", name.c_str(), kro_strerror(kro_errno()));
        return 2;
    }
    g.rep = g.ctx ? kro_socket(g.ctx, KRO_SOCKET_REPLY) : nullptr;
    if (g.rep == nullptr) return 2;
    set_int(g.rep, KRO_OPTION_HEARTBEAT_INTERVAL, timing::heartbeat_interval);
    set_int(g.rep, KRO_OPTION_HEARTBEAT_TIMEOUT, timing::heartbeat_timeout);
    set_int(g.rep, KRO_OPTION_SEND_TIMEOUT, timing::send_timeout);
    set_int(g.rep, KRO_OPTION_LINGER, 0);
    if (tcp != "-") {
        if (int err = bind_retrying(g.rep, tcp)) {
            std::fprintf(stderr, "%s: bind %s: %s\n", name.c_str(), tcp.c_str(), kro_strerror(err));
            return 3;
        }
        char text[256];
        size_t size = sizeof text;
        if (kro_getsockopt(g.rep, KRO_OPTION_LAST_ENDPOINT, text, &size) != 0) return 3;
        g.bound = text;
    }
    if (kro_bind(g.rep, ipc.c_str()) != 0) {
        std::fprintf(stderr, "%s: bind %s: %s\n", name.c_str(), ipc.c_str(),
                     kro_strerror(kro_errno()));
        return 3;
    }
    for (int i = 0; i < threads; ++i) {
        void* c = kro_channel(g.rep);
        if (c == nullptr) return 4;
        int timeout = 1000;  // a bound only: termination wakes a waiting thread
        kro_setsockopt(c, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
        g.channels.push_back(c);
        g.workers.emplace_back(serve, c, name, sabotage(), again, now_ms(), io_threads > 0);
    }
    return 0;
}

// Ends a generation: its socket closed gracefully already (`closed`), or
// now by termination, which wakes the threads.
void end_generation(Generation& g, bool closed) {
    std::thread term;
    if (!closed) term = std::thread([ctx = g.ctx] { kro_ctx_term(ctx); });
    for (auto& w : g.workers) w.join();
    for (void* c : g.channels) kro_close(c);
    kro_close(g.rep);
    if (closed) kro_ctx_term(g.ctx);
    else term.join();
    g = Generation{};
}

}  // namespace

int run_server(const std::vector<std::string>& args) {
    if (args.size() != 5) {
        std::fprintf(stderr,
                     "usage: fault_campaign server NAME TCP_ENDPOINT IPC_ENDPOINT THREADS "
                     "IO_THREADS\n");
        return 64;
    }
    const std::string& name = args[0];
    int threads = std::atoi(args[3].c_str());
    const int io_threads = std::atoi(args[4].c_str());
    // Started again, the server binds the port it had (not port 0).
    bool started_again = args[1] != "-" && args[1].substr(args[1].size() - 2) != ":0";
    Generation current;
    if (int err =
            start_generation(current, name, args[1], args[2], threads, io_threads, started_again))
        return err;
    say("bound " + current.bound);
    Generation old;
    std::thread ending;  // of the old generation, after a restart
    for (std::string command; (command = next_command(-1)) != "stop";) {
        if (command != "restart") continue;
        if (ending.joinable()) ending.join();
        // Linger bounds the close: the replies owed, the clients' leaving.
        set_int(current.rep, KRO_OPTION_LINGER, 2000);
        if (kro_close(current.rep) != 0) say("violation " + name + ": a graceful close failed");
        current.rep = nullptr;
        old = std::move(current);
        current = Generation{};
        if (int err =
                start_generation(current, name, old.bound, args[2], threads, io_threads, true)) {
            say("violation " + name + ": could not bind again after a graceful close (" +
                std::to_string(err) + ")");
            return err;
        }
        ending = std::thread([&old] { end_generation(old, true); });
    }
    if (ending.joinable()) ending.join();
    end_generation(current, false);
    return 0;
}

}  // namespace campaign
