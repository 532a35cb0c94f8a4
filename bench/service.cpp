// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// service.cpp - see service.hpp.
#include "service.hpp"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "kro.h"
#include "kro_end.hpp"
#include "many.hpp"
#include "payload.hpp"

namespace bench {
namespace {

constexpr Shape kShape{1, 32};
constexpr int kPollMs = 20;  // how often a server looks for the end

// A server process: binds `endpoint`, says so through `bound`, and answers
// every request after `work_us` of CPU until `finish` is released.
pid_t spawn_server(const std::string& endpoint, int work_us, Gate& bound, Gate& finish) {
    return spawn([&] {
        bound.drop_reader();
        finish.drop_writer();
        spend_cpu(0);  // calibrated before the first request
        KroContext ctx;
        KroEnd rep(ctx, KRO_SOCKET_REPLY);
        rep.set_int(KRO_OPTION_RECEIVE_TIMEOUT, kPollMs);
        rep.bind(endpoint);
        bound.release();
        std::atomic<bool> done{false};
        std::thread serve([&] {
            unsigned char buffer[64];
            while (!done) {
                int n = kro_recv(rep.handle(), buffer, sizeof buffer, 0);
                if (n < 0) {
                    if (kro_errno() == EAGAIN) continue;
                    die("service server receive: %s", kro_strerror(kro_errno()));
                }
                if (work_us > 0) spend_cpu(work_us);
                if (kro_send(rep.handle(), buffer, static_cast<size_t>(n), 0) != n)
                    die("service server send: %s", kro_strerror(kro_errno()));
            }
        });
        finish.wait();
        done = true;
        serve.join();
        return 0;
    });
}

// Channels of one request socket, each with a request in flight at a
// time, from one thread.
class InFlight {
public:
    InFlight(KroEnd& req, int in_flight) : n_(static_cast<size_t>(in_flight)) {
        for (size_t i = 0; i < n_; ++i) {
            channels_.push_back(kro_channel(req.handle()));
            if (channels_.back() == nullptr) die("kro_channel: %s", kro_strerror(kro_errno()));
            payloads_.emplace_back(kShape, i + 1);
            items_.push_back({channels_.back(), -1, KRO_POLLIN, 0});
        }
        next_.assign(n_, 0);
        since_.assign(n_, 0);
        in_flight_.assign(n_, false);
    }
    ~InFlight() {
        for (void* c : channels_) kro_close(c);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // Runs until `count` replies have come, each checked, asking again on
    // each channel while fewer than `count` requests have gone out.
    void run(long count) {
        long asked = 0, answered = 0;
        for (size_t i = 0; i < n_ && asked < count; ++i, ++asked) ask(i);
        auto again = [&] {
            if (asked >= count) return false;
            ++asked;
            return true;
        };
        while (answered < count) answered += take(again);
    }
    // Keeps every channel asking for `window_ns`: the replies that came
    // within it, and the longest round trip, those still in flight at its
    // end counted as they stand.
    long run_for(std::int64_t window_ns, std::int64_t& longest_ns) {
        for (size_t i = 0; i < n_; ++i) ask(i);
        const std::int64_t end = now_ns() + window_ns;
        long answered = 0;
        longest_ = 0;
        while (now_ns() < end) answered += take([&] { return now_ns() < end; });
        const std::int64_t now = now_ns();
        for (size_t i = 0; i < n_; ++i)
            if (in_flight_[i]) longest_ = std::max(longest_, now - since_[i]);
        longest_ns = longest_;
        return answered;
    }

private:
    // Takes the replies that have come (waiting for one), each checked,
    // and asks again on their channels while `again()`; the count taken.
    template <class Again>
    long take(Again&& again) {
        int ready = kro_poll(items_.data(), static_cast<int>(n_), 10000);
        if (ready <= 0) die("service poll: %d, %s", ready, kro_strerror(kro_errno()));
        long taken = 0;
        for (size_t i = 0; i < n_; ++i) {
            if (!(items_[i].revents & KRO_POLLIN)) continue;
            int got = kro_recv(channels_[i], payloads_[i].reply_buffer(0), kShape.frame_size, 0);
            if (got < 0) die("service receive: %s", kro_strerror(kro_errno()));
            payloads_[i].check(0, static_cast<size_t>(got), false, false);
            longest_ = std::max(longest_, now_ns() - since_[i]);
            in_flight_[i] = false;
            ++taken;
            if (again()) ask(i);
        }
        return taken;
    }
    void ask(size_t i) {
        const Frame* frame = payloads_[i].stamp(next_[i]++);
        since_[i] = now_ns();
        in_flight_[i] = true;
        if (kro_send(channels_[i], frame->data, frame->size, 0) != static_cast<int>(frame->size))
            die("service send: %s", kro_strerror(kro_errno()));
    }

    size_t n_;
    std::vector<void*> channels_;
    std::vector<Payload> payloads_;
    std::vector<kro_pollitem_t> items_;
    std::vector<std::uint64_t> next_;  // each channel's next request's number
    std::vector<std::int64_t> since_;  // when its request went
    std::vector<bool> in_flight_;      // whether it has one
    std::int64_t longest_ = 0;
};

}  // namespace

ServiceCost kro_service(const std::vector<ServerPlan>& plan, int in_flight, std::int64_t window_ns,
                        int resend_ms) {
    TempDir dir;
    Gate finish;
    std::vector<pid_t> servers;
    std::vector<std::string> endpoints;
    for (size_t s = 0; s < plan.size(); ++s) {
        endpoints.push_back(dir.endpoint(("server" + std::to_string(s)).c_str()));
        Gate bound;
        servers.push_back(spawn_server(endpoints.back(), plan[s].work_us, bound, finish));
        bound.drop_writer();
        bound.wait();
    }
    finish.drop_reader();
    ServiceCost cost{};
    {
        KroContext ctx;
        KroEnd req(ctx, KRO_SOCKET_REQUEST);
        if (resend_ms > 0) req.set_int(KRO_OPTION_REQUEST_RESEND_INTERVAL, resend_ms);
        for (const std::string& ep : endpoints) req.connect(ep);
        InFlight channels(req, in_flight);
        // Every channel a few times: every server answers some.
        channels.run(4L * in_flight);
        for (size_t s = 0; s < plan.size(); ++s)
            if (plan[s].stopped && kill(servers[s], SIGSTOP) != 0) die("SIGSTOP failed");
        std::int64_t longest = 0;
        const long answered = channels.run_for(window_ns, longest);
        if (answered == 0) die("no reply within the window");
        cost.ns_per_request = static_cast<double>(window_ns) / static_cast<double>(answered);
        cost.longest_ns = static_cast<double>(longest);
    }
    for (size_t s = 0; s < plan.size(); ++s)
        if (plan[s].stopped) kill(servers[s], SIGCONT);
    finish.release();
    for (pid_t pid : servers) reap(pid, "service server");
    return cost;
}

}  // namespace bench
