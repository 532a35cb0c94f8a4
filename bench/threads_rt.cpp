// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// threads_rt.cpp - see threads_rt.hpp.
#include "threads_rt.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "kro.h"
#include "kro_end.hpp"
#include "payload.hpp"
#include "run_parts.hpp"

namespace bench {

namespace {

// A slot two threads hand back and forth: whose turn it is, and a way to
// sleep until it is one's own.
class Handover {
public:
    explicit Handover(size_t size) : slot_(size) {}
    unsigned char* slot() { return slot_.data(); }

    // Returns once it is `side`'s turn: spinning up to `spin_ns`, then
    // asleep until the other side gives it the turn.
    void wait_turn(int side, std::int64_t spin_ns) {
        if (turn_.load(std::memory_order_acquire) == side) return;
        const std::int64_t until = now_ns() + spin_ns;
        while (now_ns() < until) {
            if (turn_.load(std::memory_order_acquire) == side) return;
        }
        std::unique_lock<std::mutex> lock(m_);
        // Sequentially consistent with give_turn: either the giver sees the
        // sleeper, or the sleeper sees the turn before it sleeps.
        sleeping_[side].store(true);
        cv_[side].wait(lock, [&] { return turn_.load() == side; });
        sleeping_[side].store(false);
    }
    void give_turn(int side) {
        turn_.store(side);
        if (sleeping_[side].load()) {
            std::lock_guard<std::mutex> lock(m_);
            cv_[side].notify_one();
        }
    }

private:
    std::vector<unsigned char> slot_;
    std::atomic<int> turn_{0};
    std::atomic<bool> sleeping_[2] = {false, false};
    std::mutex m_;
    std::condition_variable cv_[2];
};

// The server's side: wakes, copies the request out and the reply (the
// same bytes) back, and hands the turn back; ends when told to stop.
void handover_echo(Handover& h, size_t size, std::int64_t spin_ns, const bool& stop) {
    std::vector<unsigned char> mine(size);
    for (;;) {
        h.wait_turn(1, spin_ns);
        if (stop) return;
        std::memcpy(mine.data(), h.slot(), size);
        std::memcpy(h.slot(), mine.data(), size);
        h.give_turn(0);
    }
}

void set_both(KroEnd& a, KroEnd& b, int option, int value) {
    a.set_int(option, value);
    b.set_int(option, value);
}

// The endpoint a run binds: `endpoint`, or a private ipc:// path for "ipc".
std::string where(const std::string& endpoint, const TempDir& dir) {
    return endpoint == "ipc" ? dir.endpoint("threads") : endpoint;
}

// The size of the request that ends a server thread's echo loop: one
// byte, smaller than any timed request (whose stamps take 16).
constexpr size_t kStopSize = 1;

// Ends the server thread's echo loop: the stop request, and its reply.
void stop_server(KroEnd& req) {
    static const char stop = 's';
    const Frame frame{&stop, kStopSize};
    req.send(&frame, 1);
    char buffer[8];
    bool more = false;
    if (req.recv(buffer, sizeof buffer, &more) != kStopSize || more || buffer[0] != stop)
        die("the stop request's reply was not its echo");
}

constexpr std::uint64_t kStampMask = 0x6b726f0000000000ull;

void stamp(unsigned char* data, size_t size, std::uint64_t round) {
    const std::uint64_t tag = kStampMask | round;
    std::memcpy(data, &tag, 8);
    std::memcpy(data + size - 8, &tag, 8);
}

unsigned char pattern(size_t i) { return static_cast<unsigned char>((i * 131) >> 3); }

void check_message(const unsigned char* data, size_t got, size_t size, std::uint64_t round,
                   bool full) {
    if (got != size) die("message reply of %zu bytes, expected %zu", got, size);
    const std::uint64_t tag = kStampMask | round;
    if (std::memcmp(data, &tag, 8) != 0 || std::memcmp(data + size - 8, &tag, 8) != 0)
        die("message reply of round %llu has another round's stamps",
            static_cast<unsigned long long>(round));
    if (!full) return;
    for (size_t i = 8; i + 8 < size; ++i)
        if (data[i] != pattern(i)) die("message reply byte %zu differs", i);
}

}  // namespace

double handover_floor(const Run& run, int spin_us) {
    const size_t size = run.shape.frame_size;
    const std::int64_t spin_ns = std::int64_t{spin_us} * 1000;
    Handover h(size);
    bool stop = false;  // written before the turn it ends is given
    std::thread server([&] { handover_echo(h, size, spin_ns, stop); });
    Payload payload(run.shape, 1);
    struct Client {
        Handover& h;
        std::int64_t spin_ns;
        size_t size;
        void send(const Frame* frames, size_t) {
            std::memcpy(h.slot(), frames[0].data, size);
            h.give_turn(1);
        }
        size_t recv(void* buffer, size_t, bool* more) {
            h.wait_turn(0, spin_ns);
            std::memcpy(buffer, h.slot(), size);
            *more = false;
            return size;
        }
    } client{h, spin_ns, size};
    const double ns = timed_exchange(client, no_server_work, payload, run);
    stop = true;
    h.give_turn(1);
    server.join();
    return ns;
}

double kro_two_threads(const Run& run, const std::string& endpoint, int busy_poll_us,
                       bool one_context) {
    TempDir dir;
    KroContext server_ctx;
    KroEnd rep(server_ctx, KRO_SOCKET_REPLY);
    rep.bind(where(endpoint, dir));
    KroContext client_ctx;
    KroEnd req(one_context ? server_ctx : client_ctx, KRO_SOCKET_REQUEST);
    if (busy_poll_us > 0) set_both(req, rep, KRO_OPTION_BUSY_POLL, busy_poll_us);
    req.connect(rep.last_endpoint());
    std::thread server([&] {
        std::vector<std::vector<unsigned char>> buffers(
            run.shape.frames, std::vector<unsigned char>(run.shape.frame_size));
        while (rep.echo_plain(buffers) != kStopSize) {
        }
    });
    Payload payload(run.shape, 1);
    const double ns = timed_exchange(req, no_server_work, payload, run);
    stop_server(req);
    server.join();
    return ns;
}

double kro_two_threads_messages(const Run& run, const std::string& endpoint) {
    const size_t size = run.shape.frame_size;
    TempDir dir;
    KroContext server_ctx;
    KroEnd rep(server_ctx, KRO_SOCKET_REPLY);
    rep.bind(where(endpoint, dir));
    KroContext client_ctx;
    KroEnd req(client_ctx, KRO_SOCKET_REQUEST);
    req.connect(rep.last_endpoint());
    std::thread server([&] {
        while (rep.echo_forward() != kStopSize) {
        }
    });
    kro_msg_t msg;
    if (kro_msg_init_size(&msg, size) != 0) die("kro_msg_init_size: %s", kro_strerror(kro_errno()));
    auto* bytes = static_cast<unsigned char*>(kro_msg_data(&msg));
    for (size_t i = 0; i < size; ++i) bytes[i] = pattern(i);
    auto round_trips = [&](std::uint64_t first, long count) {
        for (long r = 0; r < count; ++r) {
            const std::uint64_t round = first + static_cast<std::uint64_t>(r);
            stamp(static_cast<unsigned char*>(kro_msg_data(&msg)), size, round);
            if (kro_msg_send(&msg, req.handle(), 0) != static_cast<int>(size))
                die("kro_msg_send: %s", kro_strerror(kro_errno()));
            kro_msg_init(&msg);
            const int got = kro_msg_recv(&msg, req.handle(), 0);
            if (got < 0) die("kro_msg_recv: %s", kro_strerror(kro_errno()));
            check_message(static_cast<unsigned char*>(kro_msg_data(&msg)), static_cast<size_t>(got),
                          size, round, run.full_check);
        }
    };
    round_trips(0, run.warmup);
    const std::int64_t begin = now_ns();
    round_trips(static_cast<std::uint64_t>(run.warmup), run.rounds);
    const double ns = static_cast<double>(now_ns() - begin) / static_cast<double>(run.rounds);
    kro_msg_close(&msg);
    stop_server(req);
    server.join();
    return ns;
}

}  // namespace bench
