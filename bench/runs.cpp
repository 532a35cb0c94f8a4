// runs.cpp - see runs.hpp.
#include "runs.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "harness.hpp"
#include "kro_end.hpp"
#include "raw_end.hpp"

namespace bench {
namespace {

void no_server_work() {}

// Runs the warm-up and then the timed round trips; returns ns per round trip.
template <class Client, class Serve>
double timed_exchange(Client& client, Serve&& serve, Payload& payload, const Run& run) {
    exchange(client, serve, payload, 0, run.warmup, run.full_check);
    std::int64_t start = now_ns();
    exchange(client, serve, payload, static_cast<std::uint64_t>(run.warmup), run.rounds,
             run.full_check);
    return static_cast<double>(now_ns() - start) / static_cast<double>(run.rounds);
}

long total_rounds(const Run& run) { return run.warmup + run.rounds; }

void make_pair(int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        die("socketpair: %s", std::strerror(errno));
}

}  // namespace

double raw_two_process(const Run& run, RawWait wait) {
    int fds[2];
    make_pair(fds);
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

double kro_two_process(const Run& run) {
    TempDir dir;
    const std::string endpoint = dir.endpoint("rr");
    Gate bound;
    pid_t server = spawn([&] {
        KroContext ctx;
        KroEnd rep(ctx, KRO_SOCKET_REPLY);
        rep.bind(endpoint);
        bound.release();
        for (long i = 0; i < total_rounds(run); ++i) rep.echo_once();
        return 0;
    });
    bound.wait();
    double ns;
    {
        KroContext ctx;
        KroEnd req(ctx, KRO_SOCKET_REQUEST);
        req.connect(endpoint);
        Payload payload(run.shape, 1);
        ns = timed_exchange(req, no_server_work, payload, run);
    }
    reap(server, "libkro echo server");
    return ns;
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

MemoryUse kro_single_thread_memory(const Run& run) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe: %s", std::strerror(errno));
    pid_t child = spawn([&] {
        close(fds[0]);
        Payload payload(run.shape, 1);
        MemoryUse use;
        std::int64_t before = peak_rss_bytes();
        use.ns_per_round = kro_single_thread(run, payload);
        use.peak_growth = peak_rss_bytes() - before;
        if (write(fds[1], &use, sizeof use) != static_cast<ssize_t>(sizeof use))
            die("write: %s", std::strerror(errno));
        return 0;
    });
    close(fds[1]);
    MemoryUse use{};
    ssize_t n = read(fds[0], &use, sizeof use);
    close(fds[0]);
    reap(child, "large-frame child");
    if (n != static_cast<ssize_t>(sizeof use)) die("large-frame child sent no result");
    return use;
}

}  // namespace bench
