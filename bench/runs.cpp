// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// runs.cpp - see runs.hpp.
#include "runs.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "kro_end.hpp"
#include "raw_end.hpp"
#include "run_parts.hpp"

namespace bench {

void make_tcp_pair(int fds[2]) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        die("tcp listener: %s", std::strerror(errno));
    fds[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fds[0] < 0 || connect(fds[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        die("tcp connect: %s", std::strerror(errno));
    fds[1] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fds[1] < 0) die("tcp accept: %s", std::strerror(errno));
    close(listener);
    int one = 1;
    for (int i = 0; i < 2; ++i)
        if (setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
            die("TCP_NODELAY: %s", std::strerror(errno));
}

namespace {

void make_pair(int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        die("socketpair: %s", std::strerror(errno));
}

// A raw echo server in a child on one end of `fds`, the timed client on the
// other.
double raw_pair_two_process(const Run& run, RawWait wait, int fds[2]) {
    pid_t server = spawn([&] {
        close(fds[0]);
        RawEnd rep(fds[1], wait);
        for (long i = 0; i < total_rounds(run); ++i) rep.echo_once();
        return 0;
    });
    close(fds[1]);
    double ns;
    {
        RawEnd req(fds[0], wait);
        Payload payload(run.shape, 1);
        ns = timed_exchange(req, no_server_work, payload, run);
    }
    reap(server, "raw echo server");
    return ns;
}

// A libkro echo server in a child bound to `bind_to`, the timed client here;
// both contexts with `io_threads`, both ends' waits spinning for
// `busy_poll_us` (KRO_OPTION_BUSY_POLL) first.
double kro_server_two_process(const Run& run, const std::string& bind_to, int io_threads = 0,
                              int busy_poll_us = 0) {
    std::string endpoint;
    pid_t server = spawn_kro_server(
        bind_to,
        [&](KroEnd& rep) {
            for (long i = 0; i < total_rounds(run); ++i) rep.echo_once();
        },
        endpoint, [&](KroEnd& rep) { rep.set_int(KRO_OPTION_BUSY_POLL, busy_poll_us); },
        io_threads);
    double ns;
    {
        KroContext ctx(io_threads);
        KroEnd req(ctx, KRO_SOCKET_REQUEST);
        req.set_int(KRO_OPTION_BUSY_POLL, busy_poll_us);
        req.connect(endpoint);
        Payload payload(run.shape, 1);
        ns = timed_exchange(req, no_server_work, payload, run);
    }
    reap(server, "libkro echo server");
    return ns;
}

}  // namespace

double raw_two_process(const Run& run, RawWait wait) {
    int fds[2];
    make_pair(fds);
    return raw_pair_two_process(run, wait, fds);
}

double kro_two_process(const Run& run, int io_threads, int busy_poll_us) {
    TempDir dir;
    return kro_server_two_process(run, dir.endpoint("rr"), io_threads, busy_poll_us);
}

double raw_tcp_two_process(const Run& run, RawWait wait) {
    int fds[2];
    make_tcp_pair(fds);
    return raw_pair_two_process(run, wait, fds);
}

double kro_tcp_two_process(const Run& run, int busy_poll_us) {
    return kro_server_two_process(run, "tcp://127.0.0.1:0", 0, busy_poll_us);
}

double raw_single_thread(const Run& run, RawWait wait) {
    int fds[2];
    make_pair(fds);
    RawEnd req(fds[0], wait);
    RawEnd rep(fds[1], wait);
    Payload payload(run.shape, 1);
    return timed_exchange(
        req, [&] { rep.echo_once(); }, payload, run);
}

double kro_single_thread(const Run& run, Payload& payload) {
    TempDir dir;
    const std::string endpoint = dir.endpoint("rr");
    KroContext ctx;
    KroEnd rep(ctx, KRO_SOCKET_REPLY);
    rep.bind(endpoint);
    KroEnd req(ctx, KRO_SOCKET_REQUEST);
    req.connect(endpoint);
    return timed_exchange(
        req, [&] { rep.echo_once(); }, payload, run);
}

namespace {

// The server's side of a round trip with `calls`: one message received and
// sent back.
void kro_echo(KroEnd& rep, Calls calls, std::vector<std::vector<unsigned char>>& buffers) {
    if (calls == Calls::plain) {
        rep.echo_plain(buffers);
    } else {
        rep.echo_forward();
    }
}

// The client's round trips with `calls`, warm-up and timed; ns per round trip.
template <class Client, class Serve>
double timed_calls(Client& client, Calls calls, Serve&& serve, const Run& run) {
    Payload payload(run.shape, 1);
    if (calls == Calls::plain) return timed_exchange(client, serve, payload, run);
    exchange_filled(client, serve, payload, 0, run.warmup, run.full_check);
    std::int64_t start = now_ns();
    exchange_filled(client, serve, payload, static_cast<std::uint64_t>(run.warmup), run.rounds,
                    run.full_check);
    return static_cast<double>(now_ns() - start) / static_cast<double>(run.rounds);
}

// Buffers for a plain server: one per frame, each as large as the frames.
std::vector<std::vector<unsigned char>> server_buffers(const Run& run) {
    return std::vector<std::vector<unsigned char>>(
        run.shape.frames, std::vector<unsigned char>(run.shape.frame_size, 0));
}

double raw_calls_one_thread(const Run& run, Calls calls) {
    int fds[2];
    make_pair(fds);
    RawLink link(fds[0], fds[1]);
    Payload payload(run.shape, 1);
    const size_t frames = run.shape.frames;
    std::vector<std::vector<unsigned char>> at_server = server_buffers(run);
    std::vector<std::vector<unsigned char>> filled = server_buffers(run);
    std::vector<std::vector<unsigned char>> replies(frames);
    std::vector<Frame> request(frames);
    std::vector<Frame> reply(frames);
    std::int64_t start = 0;
    for (long r = 0; r < total_rounds(run); ++r) {
        if (r == run.warmup) start = now_ns();
        const Frame* sent = payload.stamp(static_cast<std::uint64_t>(r));
        if (calls == Calls::messages) {
            // The request made anew in memory of the client's, as the
            // library's client fills its message objects.
            for (size_t f = 0; f < frames; ++f) {
                std::memcpy(filled[f].data(), sent[f].data, sent[f].size);
                request[f] = {filled[f].data(), sent[f].size};
            }
            sent = request.data();
        }
        link.to_server(sent, frames, at_server);
        for (size_t f = 0; f < frames; ++f) reply[f] = {at_server[f].data(), at_server[f].size()};
        link.to_client(reply.data(), frames, replies);
        for (size_t f = 0; f < frames; ++f)
            payload.check(f, Frame{replies[f].data(), replies[f].size()}, f + 1 < frames,
                          run.full_check);
    }
    return static_cast<double>(now_ns() - start) / static_cast<double>(run.rounds);
}

}  // namespace

double raw_calls(const Run& run, Calls calls, Placement placement) {
    if (placement == Placement::one_thread) return raw_calls_one_thread(run, calls);
    int fds[2];
    if (placement == Placement::tcp) {
        make_tcp_pair(fds);
    } else {
        make_pair(fds);
    }
    pid_t server = spawn([&] {
        close(fds[0]);
        RawEnd rep(fds[1]);
        for (long i = 0; i < total_rounds(run); ++i) rep.echo_once();
        return 0;
    });
    close(fds[1]);
    double ns;
    {
        RawEnd req(fds[0]);
        ns = timed_calls(req, calls, no_server_work, run);
    }
    reap(server, "raw echo server");
    return ns;
}

double kro_calls(const Run& run, Calls calls, Placement placement) {
    TempDir dir;
    const std::string endpoint = dir.endpoint("rr");
    if (placement == Placement::one_thread) {
        KroContext ctx;
        KroEnd rep(ctx, KRO_SOCKET_REPLY);
        rep.bind(endpoint);
        KroEnd req(ctx, KRO_SOCKET_REQUEST);
        req.connect(endpoint);
        std::vector<std::vector<unsigned char>> buffers = server_buffers(run);
        return timed_calls(
            req, calls, [&] { kro_echo(rep, calls, buffers); }, run);
    }
    std::string bound;
    pid_t server = spawn_kro_server(
        placement == Placement::tcp ? "tcp://127.0.0.1:0" : endpoint,
        [&](KroEnd& rep) {
            std::vector<std::vector<unsigned char>> buffers = server_buffers(run);
            for (long i = 0; i < total_rounds(run); ++i) kro_echo(rep, calls, buffers);
        },
        bound);
    double ns;
    {
        KroContext ctx;
        KroEnd req(ctx, KRO_SOCKET_REQUEST);
        req.connect(bound);
        ns = timed_calls(req, calls, no_server_work, run);
    }
    reap(server, "libkro echo server");
    return ns;
}

ServerCost kro_fan_in(const Run& run, int clients) {
    TempDir dir;
    const std::string endpoint = dir.endpoint("fan");
    Gate bound;
    Gate start;
    // At least one warm-up request per client, so every client is connected
    // before the clock starts.
    const long warm_each = run.warmup > 0 ? run.warmup : 1;
    std::vector<pid_t> pids;
    for (int c = 0; c < clients; ++c) {
        pids.push_back(spawn([&] {
            bound.drop_writer();
            start.drop_writer();
            bound.wait();
            KroContext ctx;
            KroEnd req(ctx, KRO_SOCKET_REQUEST);
            req.connect(endpoint);
            Payload payload(run.shape, static_cast<std::uint64_t>(c) + 1);
            exchange(req, no_server_work, payload, 0, warm_each, run.full_check);
            start.wait();
            exchange(req, no_server_work, payload, static_cast<std::uint64_t>(warm_each),
                     run.rounds, run.full_check);
            return 0;
        }));
    }
    bound.drop_reader();
    start.drop_reader();
    ServerCost cost;
    {
        KroContext ctx;
        KroEnd rep(ctx, KRO_SOCKET_REPLY);
        rep.bind(endpoint);
        bound.release();
        for (long i = 0; i < clients * warm_each; ++i) rep.echo_once();
        const double requests = static_cast<double>(clients) * static_cast<double>(run.rounds);
        std::int64_t begin = now_ns();
        std::int64_t cpu_begin = thread_cpu_ns();
        start.release();
        for (long i = 0; i < clients * run.rounds; ++i) rep.echo_once();
        cost.cpu_ns = static_cast<double>(thread_cpu_ns() - cpu_begin) / requests;
        cost.wall_ns = static_cast<double>(now_ns() - begin) / requests;
    }
    for (pid_t pid : pids) reap(pid, "fan-in client");
    return cost;
}

namespace {

// Idle connections are made this many at a time, each batch followed by a
// probe: a round trip on a connection made after the batch, in a context of
// its own.  The server accepts connections in the order they arrive, so the
// probe's reply means the whole batch is accepted; a batch this small never
// finds the listen backlog full, which matters because a connect that found
// it full would be retried only in a wait of the idle context, which never
// runs one.
constexpr int kIdleBatch = 64;

// How long the untimed round trips before a timed run last at least.  They
// wait out what an earlier run leaves for the CPU: after its last reply, a
// server goes on to prepare its next wait, which takes a millisecond or more
// when that costs time in proportion to the connections, and slowed the
// next run by a tenth to a half.
constexpr std::int64_t kIdleSettleNs = 10'000'000;

// The idle process: connects `idle` request sockets batch by batch, lets the
// parent go on, and holds them without a wait until woken.
int hold_idle(const std::string& endpoint, const Run& run, int idle, Gate& connect, Gate& connected,
              Gate& finish) {
    connected.drop_reader();
    connect.wait();
    KroContext ctx;
    KroContext probe_ctx;
    std::vector<std::unique_ptr<KroEnd>> sockets;
    sockets.reserve(static_cast<size_t>(idle));
    for (int probe = 1; static_cast<int>(sockets.size()) < idle; ++probe) {
        const int batch_end = std::min(idle, static_cast<int>(sockets.size()) + kIdleBatch);
        while (static_cast<int>(sockets.size()) < batch_end) {
            sockets.push_back(std::make_unique<KroEnd>(ctx, KRO_SOCKET_REQUEST));
            sockets.back()->connect(endpoint);
        }
        KroEnd req(probe_ctx, KRO_SOCKET_REQUEST);
        req.connect(endpoint);
        Payload payload(run.shape, static_cast<std::uint64_t>(probe) + 1);
        exchange(req, no_server_work, payload, 0, 1, run.full_check);
    }
    connected.release();
    finish.wait();
    sockets.clear();  // before their context ends
    return 0;
}

}  // namespace

int serve_idle(const char* endpoint, int cpu) {
    PinnedCpu pinned(cpu);
    KroContext ctx;
    KroEnd rep(ctx, KRO_SOCKET_REPLY);
    rep.bind(endpoint);
    close(3);
    while (rep.echo_once() > 0) {
    }
    return 0;
}

IdleServer::IdleServer(const Run& run, int idle, int cpu)
    : run_(run),
      idle_(idle),
      cpu_(cpu),
      endpoint_(dir_.endpoint("idle")),
      req_(ctx_, KRO_SOCKET_REQUEST),
      payload_(run.shape, 1) {
    Gate bound;
    server_ = respawn({kIdleServerArg, endpoint_, std::to_string(cpu_)}, bound.writer());
    bound.wait();
    Gate connect;
    Gate connected;
    idler_ = spawn([&] { return hold_idle(endpoint_, run_, idle_, connect, connected, finish_); });
    finish_.drop_reader();
    req_.connect(endpoint_);
    round_trips(std::max(run_.warmup, 1L));
    const int descriptors_alone = open_descriptors(server_);
    rss_alone_ = resident_bytes(server_);
    connect.release();
    connected.wait();
    // The last probe closed before the gate opened, so by the time the
    // server has answered a request sent after that, it has seen the close
    // too: what it holds beyond its count with the active client alone is
    // the idle connections.
    round_trips(1);
    const int added = open_descriptors(server_) - descriptors_alone;
    if (added < idle_)
        die("idle: the server holds %d more descriptors, not the %d idle connections", added,
            idle_);
}

IdleServer::~IdleServer() {
    const Frame stop{nullptr, 0};
    req_.send(&stop, 1);
    char reply[16];
    bool more = false;
    if (req_.recv(reply, sizeof reply, &more) != 0 || more)
        die("idle: the reply to the empty request is not empty");
    finish_.wake();
    reap(idler_, "idle client");
    reap(server_, "idle-figure echo server");
}

void IdleServer::round_trips(long count) {
    exchange(req_, no_server_work, payload_, sent_, count, run_.full_check);
    sent_ += static_cast<std::uint64_t>(count);
}

IdleCost IdleServer::time() {
    PinnedCpu pinned(cpu_);
    const std::int64_t settled = now_ns() + kIdleSettleNs;
    for (long i = 0; i < run_.warmup || now_ns() < settled; ++i) round_trips(1);
    const std::int64_t start = now_ns();
    round_trips(run_.rounds);
    IdleCost cost{};
    cost.ns_per_request = static_cast<double>(now_ns() - start) / static_cast<double>(run_.rounds);
    if (idle_ > 0)
        cost.rss_bytes_per_idle = static_cast<double>(resident_bytes(server_) - rss_alone_) / idle_;
    return cost;
}

int measure_memory(size_t frames, size_t frame_size, long rounds) {
    const Run run{Shape{frames, frame_size}, rounds, 0, true};
    Payload payload(run.shape, 1);
    MemoryUse use;
    std::int64_t before = peak_rss_bytes();
    use.ns_per_round = kro_single_thread(run, payload);
    use.peak_growth = peak_rss_bytes() - before;
    if (write(3, &use, sizeof use) != static_cast<ssize_t>(sizeof use))
        die("write: %s", std::strerror(errno));
    return 0;
}

MemoryUse kro_single_thread_memory(const Run& run) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe: %s", std::strerror(errno));
    pid_t child = respawn({kMemoryChildArg, std::to_string(run.shape.frames),
                           std::to_string(run.shape.frame_size), std::to_string(run.rounds)},
                          fds[1]);
    close(fds[1]);
    MemoryUse use{};
    ssize_t n = read(fds[0], &use, sizeof use);
    close(fds[0]);
    reap(child, "large-frame child");
    if (n != static_cast<ssize_t>(sizeof use)) die("large-frame child sent no result");
    return use;
}

}  // namespace bench
