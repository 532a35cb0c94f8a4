// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// client.cpp - a request client of the campaign, in a process of its own:
//
//   fault_campaign client INDEX START ENDPOINTS THREADS CHANNELS SEED PACE_MS IO_THREADS
//
// One request socket, heartbeats and resends on, connected to every
// endpoint of ENDPOINTS (comma-separated), with THREADS threads of CHANNELS
// channels each.  A thread sends a request on each of its channels, so
// that they are all in flight at once, then takes each reply in turn with
// the receive time-out left to it, checks it against the request, and
// starts over after a pause of up to PACE_MS (so that the load stays
// moderate on a shared machine; nothing waits on it).  A request whose last
// frame's send timed out has that frame sent again in the next round, as
// kro_send's contract has it (the socket holds the frames before it).  Every
// report_interval it says on standard output
//
//   stat sent=N matched=N timeout=N send_timeout=N reset=N stale=MS channel=K
//
// (stale: the send time, on the shared monotonic clock, of the oldest
// "last answered request" among its channels, 0 while one of them has had
// no answer yet, and which channel that is),
// and "violation ..." for what must not happen: a reply that is not the
// answer to its channel's request, a call that returns well past its
// time-out or not at all, an error a request may not end with.  Standard
// input saying "stop" (or closing) ends the threads after their round;
// the client then says "done", closes everything and exits 0.  With
// IO_THREADS 1 its context has an I/O thread, which its pauses let in and
// its calls send aside again, round after round.
#include <kro.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../stress_support.hpp"
#include "children.hpp"
#include "payload.hpp"
#include "timing.hpp"

namespace campaign {

namespace {

struct Counts {
    std::atomic<uint64_t> sent{0}, matched{0}, timeout{0}, send_timeout{0}, reset{0};
};

// One channel: the request in flight and when the last answered one was sent.
struct Slot {
    void* channel = nullptr;
    int index = 0;
    uint64_t seq = 0;
    Frames request;
    int64_t sent_ms = 0;
    bool in_flight = false;
    bool last_unsent = false;  // its last frame timed out: to be sent again
    std::atomic<int64_t> answered_sent_ms{0};
};

// What a thread is doing, for the watchdog: in a call since (0: not in
// one), and how long that call may take by its time-out.
struct Busy {
    std::atomic<int64_t> since{0};
    std::atomic<int64_t> allowed{0};
    std::atomic<bool> reported{false};
    std::string what;  // written by the thread before `since`
};

struct Client {
    int index = 0;
    int start = 0;
    int pace_ms = 0;
    Counts counts;
    std::atomic<bool> stopping{false};
};

void set_int(void* socket, int option, int value) {
    if (kro_setsockopt(socket, option, &value, sizeof value) != 0)
        say("violation setsockopt " + std::to_string(option) + ": " + kro_strerror(kro_errno()));
}

std::string where(const Slot& s) { return s.request.empty() ? "?" : s.request[0]; }

// Runs `call` as one bounded library call of `allowed_ms`, for the
// watchdog; returns when it returned.
template <typename Call>
int bounded(Busy& busy, const std::string& what, int64_t allowed_ms, Call call) {
    busy.what = what;
    busy.allowed = allowed_ms;
    busy.since = now_ms();
    int err = call();
    busy.since = 0;
    return err;
}

// Sends the channel's request: a new one, or, when the last frame of the
// one before timed out, that frame again (the socket still holds the
// frames before it, and the message goes out whole once it is sent).
int send_request(Slot& s) {
    const std::string& last = s.request.back();
    if (!s.last_unsent) {
        for (size_t i = 0; i + 1 < s.request.size(); ++i)
            if (kro_send(s.channel, s.request[i].data(), s.request[i].size(), KRO_SEND_MORE) < 0)
                return kro_errno();
    }
    int err = kro_send(s.channel, last.data(), last.size(), 0) < 0 ? kro_errno() : 0;
    s.last_unsent = err == EAGAIN;
    return err;
}

void send_round(Client& client, std::vector<Slot*>& slots, Busy& busy, Rng& rng) {
    for (Slot* s : slots) {
        if (!s->last_unsent)
            s->request = make_request(client.index, client.start, s->index, ++s->seq, rng);
        int64_t t0 = now_ms();
        // Only the last frame's send waits for a peer.
        int64_t allowed = timing::send_timeout;
        int err = bounded(busy, "send of " + where(*s), allowed, [&] { return send_request(*s); });
        int64_t took = now_ms() - t0;
        if (took > allowed + timing::lateness)
            say("violation the send of " + where(*s) + " returned after " + std::to_string(took) +
                " ms, its time-out is " + std::to_string(allowed));
        s->in_flight = err == 0;
        s->sent_ms = t0;
        if (err == 0) {
            ++client.counts.sent;
        } else if (err == EAGAIN) {
            ++client.counts.send_timeout;
        } else {
            say("violation the send of " + where(*s) + " failed: " + kro_strerror(err));
        }
    }
}

void receive_round(Client& client, std::vector<Slot*>& slots, Busy& busy) {
    for (Slot* s : slots) {
        if (!s->in_flight) continue;
        s->in_flight = false;
        int64_t deadline = s->sent_ms + timing::receive_timeout;
        int64_t left = deadline - now_ms();
        if (left < 0) left = 0;
        set_int(s->channel, KRO_OPTION_RECEIVE_TIMEOUT, static_cast<int>(left));
        Frames reply;
        int err = bounded(busy, "receive of " + where(*s), left,
                          [&] { return stress::recv_frames(s->channel, reply); });
        int64_t late = now_ms() - deadline;
        if (late > timing::lateness)
            say("violation the receive of " + where(*s) + " returned " + std::to_string(late) +
                " ms after its time-out");
        if (err == 0) {
            std::string server;
            std::string wrong = check_reply(s->request, reply, server);
            if (!wrong.empty()) {
                say("violation " + wrong);
                continue;
            }
            ++client.counts.matched;
            s->answered_sent_ms = s->sent_ms;
        } else if (err == EAGAIN) {
            ++client.counts.timeout;
        } else if (err == ECONNRESET) {
            ++client.counts.reset;
        } else {
            say("violation the receive of " + where(*s) + " failed: " + kro_strerror(err));
        }
    }
}

void run_thread(Client& client, std::vector<Slot*> slots, Busy& busy, uint64_t seed) {
    Rng rng(seed);
    for (uint64_t round = 0; round < UINT64_MAX && !client.stopping; ++round) {
        send_round(client, slots, busy, rng);
        receive_round(client, slots, busy);
        if (client.pace_ms > 0)
            ::poll(nullptr, 0, static_cast<int>(rng.between(0, client.pace_ms)));
    }
}

void report(Client& client, const std::vector<std::unique_ptr<Slot>>& slots) {
    int64_t stale = INT64_MAX;
    int worst = -1;
    for (const auto& s : slots) {
        int64_t t = s->answered_sent_ms;
        if (t < stale) {
            stale = t;
            worst = s->index;
        }
    }
    const Counts& c = client.counts;
    std::ostringstream line;
    line << "stat sent=" << c.sent << " matched=" << c.matched << " timeout=" << c.timeout
         << " send_timeout=" << c.send_timeout << " reset=" << c.reset << " stale=" << stale
         << " channel=" << worst;
    say(line.str());
}

// A call that has not returned long after its time-out: said once.
void watch(std::vector<std::unique_ptr<Busy>>& busy) {
    int64_t now = now_ms();
    for (auto& b : busy) {
        int64_t since = b->since;
        if (since == 0 || b->reported) continue;
        int64_t over = now - since - b->allowed;
        if (over > timing::lateness + timing::report_interval) {
            b->reported = true;
            say("violation the " + b->what + " has not returned " + std::to_string(over) +
                " ms after its time-out");
        }
    }
}

}  // namespace

int run_client(const std::vector<std::string>& args) {
    if (args.size() != 8) {
        std::fprintf(stderr,
                     "usage: fault_campaign client INDEX START ENDPOINTS THREADS CHANNELS SEED "
                     "PACE_MS IO_THREADS\n");
        return 64;
    }
    Client client;
    client.index = std::atoi(args[0].c_str());
    client.start = std::atoi(args[1].c_str());
    int threads = std::atoi(args[3].c_str());
    int per_thread = std::atoi(args[4].c_str());
    uint64_t seed = std::strtoull(args[5].c_str(), nullptr, 10);
    client.pace_ms = std::atoi(args[6].c_str());

    void* ctx = kro_ctx_new();
    if (ctx != nullptr && kro_ctx_set(ctx, KRO_CONTEXT_IO_THREADS, std::atoi(args[7].c_str())) != 0)
        return 2;
    void* req = ctx ? kro_socket(ctx, KRO_SOCKET_REQUEST) : nullptr;
    if (req == nullptr) return 2;
    set_int(req, KRO_OPTION_HEARTBEAT_INTERVAL, timing::heartbeat_interval);
    set_int(req, KRO_OPTION_HEARTBEAT_TIMEOUT, timing::heartbeat_timeout);
    set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, timing::resend_interval);
    set_int(req, KRO_OPTION_SEND_TIMEOUT, timing::send_timeout);
    set_int(req, KRO_OPTION_LINGER, 0);
    std::stringstream endpoints(args[2]);
    for (std::string ep; std::getline(endpoints, ep, ',');) {
        if (kro_connect(req, ep.c_str()) != 0) {
            std::fprintf(stderr, "client: connect %s: %s\n", ep.c_str(), kro_strerror(kro_errno()));
            return 3;
        }
    }

    // Channels start with the socket's time-outs.
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<std::unique_ptr<Busy>> busy;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        std::vector<Slot*> mine;
        for (int k = 0; k < per_thread; ++k) {
            auto s = std::make_unique<Slot>();
            s->channel = kro_channel(req);
            if (s->channel == nullptr) return 4;
            s->index = static_cast<int>(slots.size());
            s->answered_sent_ms = 0;  // none answered yet
            mine.push_back(s.get());
            slots.push_back(std::move(s));
        }
        busy.push_back(std::make_unique<Busy>());
        uint64_t thread_seed = seed ^ (uint64_t(client.index) << 48) ^
                               (uint64_t(client.start) << 32) ^
                               uint64_t(t + 1) * 0x9e3779b97f4a7c15ull;
        workers.emplace_back(run_thread, std::ref(client), mine, std::ref(*busy.back()),
                             thread_seed);
    }

    // Bounded by the campaign: it says stop, or closes standard input.
    while (!wait_for_stop(timing::report_interval)) {
        report(client, slots);
        watch(busy);
    }
    client.stopping = true;
    for (auto& w : workers) w.join();
    report(client, slots);
    say("done");
    for (auto& s : slots) kro_close(s->channel);
    kro_close(req);
    kro_ctx_term(ctx);
    return 0;
}

}  // namespace campaign
