// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// main.cpp - kro_bench: libkro against raw Unix sockets, in the same run.
//
// Each figure alternates baseline and libkro runs for several rounds (the
// order rotates every round).  Each row shows the median of either side and
// the median of the rounds' ratios, so that a noisy, shared machine shifts
// both sides alike.  Every reply is checked; a wrong
// reply ends the program with status 1.  Timing never fails the program.
//
//   kro_bench [--smoke] [--rounds N] [--only KEY[,KEY...]] [--side all|kro|baseline|ref]
//             [--verbose] [--describe] [--sweep] [--idle-sweep] [--threads-sweep]
//
// KEYs: rr2 (two processes, 2x32 B), rr2io (the same with an I/O thread in
// each end's context, against libkro without), rr1 (one thread, 2x32 B), tcp (two
// processes over TCP on loopback, 64 B and 1 MiB, against raw TCP with
// TCP_NODELAY), tls (two processes over tls+tcp://, 64 B, 1 and 16 MiB,
// and new connections, against raw OpenSSL TLS 1.3: see tls_runs.hpp), big2 (two
// processes, 1 MiB), plain (plain calls at both ends, two frames of 1, 4 and
// 16 MiB each way, two processes and one thread), msg (message objects at
// both ends, one frame of 1 and 16 MiB each way), huge1 (one thread,
// 16 MiB, memory), fan (64 clients), idle (idle connections), threads (a
// reply socket served by 1, 2, 4 and 8 threads on channels, a 50 us
// handler), pipeline (1,000 request channels in flight from one thread),
// echo and echo-tcp (a reply socket serving 64 clients an echo, on 1 to 8
// threads, beside raw epoll echo servers; over ipc also the raw 8-thread
// server asked by raw clients against libkro's 8 threads), latency (p50,
// p90, p99, p99.9 and max of the round trips of echo servers' clients, 64 B
// over ipc: libkro with libkro clients against raw with raw clients, 1
// thread with 16 clients, 8 with 64, 4 with 256, one client alone), inproc
// (round trips between two threads of one process over inproc://, against
// handing the bytes over with no library and against ipc://; a 16 MiB
// message each way), inproc-pipeline (pipelining over inproc:// beside
// ipc://, the server's threads in the same process), spin and
// spin-tcp (KRO_OPTION_BUSY_POLL of 1 ms on both ends of a 64 B round trip,
// against raw ends that block and raw ends that spin on a non-blocking
// read), spin-cpu (the processor time a reply socket's thread takes to
// wait a second, with the spin and without), reconnect (the attempts a
// socket makes in 6 s against a listener that closes each at once: a
// count), slow (a request socket with 16 requests in flight before two fast
// servers and a ten times slower one, against the two fast alone), stopped
// (the same before two servers, one of them stopped, against both running)
// and overload (one reply socket that computes 1 ms per request, asked by
// 64 channels that give up after 20 ms and ask again: the time per answer
// that came in time, against the time per answer at the server's capacity,
// measured with clients that wait; see overload.hpp).
// --smoke runs a few round trips of each with every byte checked (idle with
// 10 and 50 idle connections).
// Rows marked "reference" time the raw baseline waiting in poll(2) before
// each read: the cost of event-driven waiting alone, with no library code.
// --side kro runs only the libkro side (for profilers), --side baseline
// (or raw) only the baselines, --side ref only the reference rows; a row
// whose sides did not both run shows no ratio.
// idle: one reply socket (an echo server) answers one active client, 32 B
// each way, while a third process holds 1,000 or 10,000 request sockets
// connected to it that never send; the baseline is the same server with
// none (--side baseline runs it alone, --side kro the runs with idle ones),
// and a reference row compares a second server with none to it.  Each
// side's processes start once, before the first round; every server and,
// while timed, the active client run on one CPU.  The program raises its
// descriptor limit to the hard limit and says how many idle connections
// that allows; a row marked "(fd limit)" has fewer than asked.  Further
// reference rows give the server's resident memory per idle connection:
// with them, minus with the active client alone.  It takes about 10 s
// while each wait of the library costs time in proportion to the
// connections.
// --describe prints the round trips in one run of rr2, rr1 and big2.
// --sweep runs only the round trips of the plain and msg figures, for frame
// sizes from 1 KiB to 16 MiB: plain calls with two frames each way and
// message objects with one, each between two processes and on one thread,
// and prints a table for plotting (bench/plot.sh): size_bytes, then for each
// of plain2, plain1, msg2 and msg1 (2: two processes, 1: one thread)
// libkro_us, raw_us and ratio.
// (kro_bench --idle-server ENDPOINT CPU is the idle figure's server, which
// the figure starts afresh, so that its memory is its own; kro_bench
// --memory-child FRAMES SIZE ROUNDS is huge1's child, for the same reason.)
// --idle-sweep runs only the idle figure's runs, for 0, 100, 300, 1,000,
// 3,000 and 10,000 idle connections in alternation, and prints a table for
// plotting (bench/plot_idle.sh): idle_connections, us_per_request,
// ratio_to_none.
// --threads-sweep runs only the echo servers (64 clients) on 1, 2, 4 and 8
// threads, libkro's and raw ones in alternation, over ipc and over tcp, and
// prints a table for plotting (bench/plot_threads.sh): threads, then for
// ipc and tcp libkro's and raw's requests per second.
// --latency-sweep runs only the latency figure's runs and prints the
// distribution of each side's round trips, all rounds together, for
// plotting (bench/plot_latency.sh).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "latency.hpp"
#include "many.hpp"
#include "overload.hpp"
#include "reconnect.hpp"
#include "runs.hpp"
#include "service.hpp"
#include "threads_rt.hpp"
#include "wait_cpu.hpp"
#ifdef KRO_BENCH_TLS
#include "tls_runs.hpp"
#endif

namespace {

using bench::Run;
using bench::Shape;

constexpr size_t kMiB = 1024 * 1024;

// The kinds of side a figure compares: the baseline, libkro, and reference
// variants of the baseline that have no target.
enum class Kind { baseline, kro, reference };

struct Options {
    bool smoke = false;
    bool verbose = false;
    int rounds = 9;
    bool describe = false;
    bool sweep = false;
    bool idle_sweep = false;
    bool threads_sweep = false;
    bool latency_sweep = false;
    // Which kinds of side to run (--side).
    bool run_baseline = true;
    bool run_kro = true;
    bool run_reference = true;
    std::vector<std::string> only;

    bool runs(Kind kind) const {
        switch (kind) {
        case Kind::baseline:
            return run_baseline;
        case Kind::kro:
            return run_kro;
        case Kind::reference:
            return run_reference;
        }
        return false;
    }

    bool wants(const char* key) const {
        if (only.empty()) return true;
        for (const auto& k : only) {
            if (k == key) return true;
        }
        return false;
    }
};

[[noreturn]] void usage() {
    std::fprintf(
        stderr,
        "usage: kro_bench [--smoke] [--rounds N]\n"
        "                 [--only "
        "rr2,rr2io,rr1,tcp,spin,spin-tcp,spin-cpu,tls,big2,plain,msg,huge1,fan,idle,threads,\n"
        "                         pipeline,echo,echo-tcp,latency,inproc,inproc-pipeline,\n"
        "                         reconnect,slow,stopped,overload]\n"
        "                 [--side all|kro|baseline|ref] [--verbose] [--describe] [--sweep]\n"
        "                 [--idle-sweep] [--threads-sweep] [--latency-sweep]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (arg == "--smoke") {
            o.smoke = true;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--describe") {
            o.describe = true;
        } else if (arg == "--sweep") {
            o.sweep = true;
        } else if (arg == "--idle-sweep") {
            o.idle_sweep = true;
        } else if (arg == "--threads-sweep") {
            o.threads_sweep = true;
        } else if (arg == "--latency-sweep") {
            o.latency_sweep = true;
        } else if (arg == "--rounds") {
            o.rounds = std::atoi(value().c_str());
            if (o.rounds < 1) usage();
        } else if (arg == "--only") {
            std::string list = value();
            size_t begin = 0;
            while (begin <= list.size()) {
                size_t end = list.find(',', begin);
                if (end == std::string::npos) end = list.size();
                if (end > begin) o.only.push_back(list.substr(begin, end - begin));
                begin = end + 1;
            }
        } else if (arg == "--side") {
            std::string side = value();
            if (side != "all") {
                o.run_baseline = side == "baseline" || side == "raw";
                o.run_kro = side == "kro";
                o.run_reference = side == "ref";
                if (!o.run_baseline && !o.run_kro && !o.run_reference) usage();
            }
        } else {
            usage();
        }
    }
    if (o.smoke) o.rounds = 1;
    return o;
}

// A figure whose sides are timed in alternation: sides[0] is the baseline,
// the others are compared with it.  A side's run may yield several figures
// from the same measurement (a time and a CPU time; the quantiles of a
// distribution); each row picks one side and one figure.
using Figures = std::array<double, 5>;

struct Side {
    const char* label;  // for --verbose
    Kind kind;
    std::function<Figures()> run;
};

struct Row {
    const char* name;
    size_t side;
    size_t figure;
    double target;  // 0 for a reference row, which has no target
    // A figure of another kind than the others (memory beside time) has its
    // own unit and scale; nullptr and 0 take the figure's.
    const char* unit = nullptr;
    double scale = 0;
    // The side compared with, and its name in the baseline column: the
    // figure's baseline unless given.
    size_t base = 0;
    const char* base_name = nullptr;
};

struct Paired {
    const char* key;
    const char* unit;
    double scale;  // ns per unit
    const char* baseline_name;
    std::vector<Side> sides;
    std::vector<Row> rows;
};

Figures one(double ns) { return {ns, 0}; }

// Every side's figures, one per round, as the runs return them (before any
// scale): got[side][figure].
using Samples = std::vector<std::array<std::vector<double>, std::tuple_size_v<Figures>>>;

Samples collect(const Options& o, const Paired& f) {
    const size_t n = f.sides.size();
    Samples got(n);
    for (int r = 0; r < o.rounds; ++r) {
        // The order rotates every round, so that no side always runs first.
        for (size_t k = 0; k < n; ++k) {
            const size_t i = (k + static_cast<size_t>(r)) % n;
            if (!o.runs(f.sides[i].kind)) continue;
            const Figures figures = f.sides[i].run();
            for (size_t j = 0; j < figures.size(); ++j) got[i][j].push_back(figures[j]);
        }
        if (o.verbose) {
            std::printf("  %s round %d:", f.key, r + 1);
            for (size_t i = 0; i < n; ++i) {
                if (!got[i][0].empty())
                    std::printf(" %s %.2f", f.sides[i].label, got[i][0].back() / f.scale);
            }
            std::printf(" %s\n", f.unit);
        }
    }
    return got;
}

// The median of each round's ratio of `value` to `base`: runs of the same
// round are close in time, so a machine that slows down for a while slows
// both.  0 when either side did not run, or when the baseline has no such
// figure (0: a figure only the other sides have).
double median_ratio(const std::vector<double>& value, const std::vector<double>& base) {
    std::vector<double> ratios;
    for (size_t r = 0; r < value.size() && r < base.size(); ++r) {
        if (base[r] > 0) ratios.push_back(value[r] / base[r]);
    }
    return bench::median(ratios);
}

void run_paired(const Options& o, const Paired& f) {
    if (!o.wants(f.key)) return;
    const Samples got = collect(o, f);
    for (const Row& row : f.rows) {
        const std::vector<double>& value = got[row.side][row.figure];
        const std::vector<double>& base = got[row.base][row.figure];
        const double scale = row.scale > 0 ? row.scale : f.scale;
        bench::print_row(row.name, bench::median(value) / scale, bench::median(base) / scale,
                         median_ratio(value, base), row.unit ? row.unit : f.unit, row.target,
                         row.base_name ? row.base_name : f.baseline_name);
    }
}

// A figure of a sweep's table, "-" for a side that did not run (--side).
std::string table_text(double value) {
    char buffer[32] = "-";
    if (value > 0) std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
}

// ---- large frames: plain calls and message objects -----------------------

// One timed run of round trips of `shape` with both ends making `calls`.
// Runs of small frames are bounded by a count of round trips, runs of large
// ones by the bytes they move (`bytes_per_run`, both ways together), so that
// no size takes most of the time.
Run calls_run(bench::Shape shape, bench::Calls, bool smoke, size_t bytes_per_run) {
    if (smoke) return Run{shape, 3, 1, true};
    const size_t per_round_trip = 2 * shape.frames * shape.frame_size;
    const long rounds = std::clamp(static_cast<long>(bytes_per_run / per_round_trip), 8L, 5000L);
    return Run{shape, rounds, std::max(rounds / 10, 2L), false};
}

// The sides of a figure of round trips of `run` with `calls`, placed so.
std::vector<Side> calls_sides(const Run& run, bench::Calls calls, bench::Placement placement) {
    return {{"raw", Kind::baseline, [=] { return one(bench::raw_calls(run, calls, placement)); }},
            {"libkro", Kind::kro, [=] { return one(bench::kro_calls(run, calls, placement)); }}};
}

// The series of the sweep, and of the large-frame figures: how the ends
// call the library, how many frames of the size go each way, where the
// ends run.
struct Series {
    const char* name;  // for the sweep's table
    bench::Calls calls;
    size_t frames;
    bench::Placement placement;
};
constexpr Series kSeries[] = {
    {"plain2", bench::Calls::plain, 2, bench::Placement::two_processes},
    {"plain1", bench::Calls::plain, 2, bench::Placement::one_thread},
    {"msg2", bench::Calls::messages, 1, bench::Placement::two_processes},
    {"msg1", bench::Calls::messages, 1, bench::Placement::one_thread},
    {"tcp_plain2", bench::Calls::plain, 2, bench::Placement::tcp},
    {"tcp_msg2", bench::Calls::messages, 1, bench::Placement::tcp},
};

// The large-frame figures (keys plain and msg).  Plain calls, two frames
// each way: at most 1.3 times the baseline at 1 MiB, 1.5 at 4 MiB, 2.0 at
// 16 MiB, between two processes and on one thread; about one copy per
// byte more than the baseline is the floor of these calls (a send that
// does not wait copies what the kernel does not take at once, and a
// receive holds the frames after the one being read).  Message objects,
// one frame each way: at most 1.1 times between two processes, where
// nothing needs copying; on one thread for reference.
void run_large(const Options& o) {
    struct Figure {
        const char* key;
        const Series& series;
        size_t size;
        double target;
        std::string name;
    };
    auto label = [](const Series& s, size_t size) {
        std::string text = s.calls == bench::Calls::plain ? "plain " : "messages ";
        text += (s.frames == 2 ? "2x" : "") + std::to_string(size / kMiB) + " MiB, ";
        text += s.placement == bench::Placement::two_processes ? "2 procs" : "1 thread";
        return text;
    };
    std::vector<Figure> figures;
    for (const Series& s : kSeries) {
        if (s.placement == bench::Placement::tcp) continue;  // the sweep's only; see "tcp"
        if (s.calls == bench::Calls::plain) {
            for (auto [size, target] : {std::pair{kMiB, 1.3}, {4 * kMiB, 1.5}, {16 * kMiB, 2.0}})
                figures.push_back({"plain", s, size, target, label(s, size)});
        } else {
            const double target = s.placement == bench::Placement::two_processes ? 1.1 : 0;
            for (size_t size : {kMiB, 16 * kMiB})
                figures.push_back(
                    {"msg", s, size, target, (target > 0 ? "" : "  reference: ") + label(s, size)});
        }
    }
    for (const Figure& f : figures) {
        const Run run =
            calls_run(bench::Shape{f.series.frames, f.size}, f.series.calls, o.smoke, 512 * kMiB);
        run_paired(o, {f.key,
                       "us/rt",
                       1000,
                       "(raw)",
                       calls_sides(run, f.series.calls, f.series.placement),
                       {{f.name.c_str(), 1, 0, f.target}}});
    }
}

// The sweep's frame sizes: 1 KiB to 16 MiB, a factor of 4 apart.
constexpr size_t kSweepSizes[] = {1024,       4 * 1024, 16 * 1024, 64 * 1024,
                                  256 * 1024, kMiB,     4 * kMiB,  16 * kMiB};

// For each frame size, each series (plain calls, two frames each way, and
// message objects, one frame each way; between two processes and on one
// thread), libkro and the raw baseline in alternation as in run_paired.
// Prints one line per size: for each series the median of either side in
// microseconds and the median of the rounds' ratios; "-" for a side that
// did not run (--side).
void run_sweep(const Options& o) {
    std::printf("# size_bytes");
    for (const Series& s : kSeries)
        std::printf(" %s_libkro_us %s_raw_us %s_ratio", s.name, s.name, s.name);
    std::printf("\n");
    std::fflush(stdout);
    for (size_t size : kSweepSizes) {
        std::printf("%zu", size);
        for (const Series& s : kSeries) {
            const Run run = calls_run(bench::Shape{s.frames, size}, s.calls, o.smoke, 128 * kMiB);
            const std::string key = std::string("sweep ") + s.name + " " + std::to_string(size);
            const Paired f{
                key.c_str(), "us/rt", 1000, "(raw)", calls_sides(run, s.calls, s.placement), {}};
            const Samples got = collect(o, f);
            std::printf(" %s %s %s", table_text(bench::median(got[1][0]) / f.scale).c_str(),
                        table_text(bench::median(got[0][0]) / f.scale).c_str(),
                        table_text(median_ratio(got[1][0], got[0][0])).c_str());
            std::fflush(stdout);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
}

// ---- TLS -------------------------------------------------------------------

#ifdef KRO_BENCH_TLS
// Round trips of 64 B, 1 MiB and 16 MiB over tls+tcp:// against raw OpenSSL
// TLS 1.3 with the same framing, and new connections one after another.
// The connections' target is a rate at least 0.8 times the raw one: a time
// per connection at most 1.25 times.
void run_tls(const Options& o) {
    if (!o.wants("tls")) return;
    const bool s = o.smoke;
    struct Figure {
        const char* name;
        bench::Run run;
        double target;
    };
    const Figure round_trips[] = {
        {"tls round trip, 2 procs, 64 B", {Shape{1, 64}, s ? 20 : 10000, s ? 5 : 1000, s}, 1.2},
        {"tls round trip, 2 procs, 1 MiB", {Shape{1, kMiB}, s ? 3 : 300, s ? 1 : 20, s}, 1.3},
        {"tls round trip, 2 procs, 16 MiB", {Shape{1, 16 * kMiB}, s ? 2 : 30, s ? 1 : 3, s}, 1.3},
    };
    for (const Figure& f : round_trips) {
        const bench::Run run = f.run;
        run_paired(
            o, {"tls",
                "us/rt",
                1000,
                "(raw tls)",
                {{"raw", Kind::baseline, [run] { return one(bench::raw_tls_two_process(run)); }},
                 {"libkro", Kind::kro, [run] { return one(bench::kro_tls_two_process(run)); }}},
                {{f.name, 1, 0, f.target}}});
    }
    const bench::Run connections{Shape{1, 64}, s ? 5 : 300, s ? 2 : 20, s};
    run_paired(o, {"tls",
                   "us/conn",
                   1000,
                   "(raw tls)",
                   {{"raw", Kind::baseline,
                     [connections] { return one(bench::raw_tls_connections(connections)); }},
                    {"libkro", Kind::kro,
                     [connections] { return one(bench::kro_tls_connections(connections)); }}},
                   {{"tls connect+handshake+64 B request", 1, 0, 1.25}}});
}
#endif

// ---- reconnects -----------------------------------------------------------

// Connection attempts a request socket makes in 6 s against a listener that
// closes each at once, waits of 100 ms doubling to 1 s: a count against its
// target (at most 15), not a ratio; beside it for reference the same with a
// fixed 100 ms, as every socket retried before the waits backed off.  The
// smoke run counts for 1 s.
void run_reconnect(const Options& o) {
    if (!o.wants("reconnect") || !o.run_kro) return;
    const int ms = o.smoke ? 1000 : 6000;
    std::vector<double> backoff, fixed;
    for (int r = 0; r < std::min(o.rounds, 3); ++r) {
        backoff.push_back(bench::kro_reconnect_attempts(100, 1000, ms));
        if (o.run_reference) fixed.push_back(bench::kro_reconnect_attempts(100, 0, ms));
        if (o.verbose)
            std::printf("  reconnect round %d: %.0f attempts, fixed %.0f\n", r + 1, backoff.back(),
                        fixed.empty() ? 0.0 : fixed.back());
    }
    auto attempts = [](double n) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f attempts", n);
        return std::string(text);
    };
    const double count = bench::median(backoff);
    const char* verdict = o.smoke ? "" : count <= 15 ? "  meets" : "  MISSES";
    const char* name =
        o.smoke ? "reconnects in 1 s, 100 ms to 1 s" : "reconnects in 6 s, 100 ms to 1 s";
    std::printf("%-34s %16s %24s %8s %8s%s\n", name, attempts(count).c_str(), "-", "-",
                o.smoke ? "(smoke)" : "<= 15", verdict);
    if (!fixed.empty())
        std::printf("%-34s %16s %24s %8s %8s\n", "  reference: fixed 100 ms",
                    attempts(bench::median(fixed)).c_str(), "-", "-", "(ref)");
    std::fflush(stdout);
}

// ---- idle connections ----------------------------------------------------

// Idle connections in the `idle` figure (the smoke run's are few, so that it
// stays quick) and in the sweep.
constexpr int kIdleCounts[] = {1000, 10000};
constexpr int kIdleSmokeCounts[] = {10, 50};
constexpr int kIdleSweepCounts[] = {0, 100, 300, 1000, 3000, 10000};

// One run with `idle` idle connections: a 32 B request and its reply.  More
// round trips where each is cheap, so that no run lasts only milliseconds; a
// few hundred where each may take over a millisecond.
Run idle_run(int idle, bool smoke) {
    if (smoke) return Run{Shape{1, 32}, 20, 2, true};
    const long rounds = std::clamp(3000000L / (idle + 1000L), 300L, 2000L);
    return Run{Shape{1, 32}, rounds, 20, false};
}

// "10,000"
std::string grouped(long n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

struct IdleCount {
    int asked;
    int allowed;  // what the descriptor limit allows a process
};

// Prints what the descriptor limit allows and, for each count it cuts, a
// note.  `prefix` starts every line ("# " in the sweep's table).
std::vector<IdleCount> allowed_idle(std::span<const int> asked, bench::DescriptorLimit limit,
                                    const char* prefix) {
    const long most = std::max(0L, limit.soft - bench::kIdleReservedDescriptors);
    std::printf("%sdescriptor limit %ld (hard limit %ld): up to %s idle connections\n", prefix,
                limit.soft, limit.hard, grouped(most).c_str());
    std::vector<IdleCount> counts;
    for (int count : asked) {
        counts.push_back({count, static_cast<int>(std::min<long>(count, most))});
        if (counts.back().allowed < count)
            std::printf("%snote: %s idle connections asked, the limit allows %s\n", prefix,
                        grouped(count).c_str(), grouped(counts.back().allowed).c_str());
    }
    return counts;
}

// A side of an idle figure, planned: its server is started later.
struct IdleSide {
    std::string label;
    Kind kind;
    int idle;
};

// Starts the server of each side of `plan` that runs (--side) into
// `servers` and returns the figure's sides, which time them.  The servers
// end when `servers` does; `plan` must outlive the sides.  Starting every
// server before the first round keeps each start away from the timed runs.
std::vector<Side> idle_sides(const Options& o, const std::vector<IdleSide>& plan,
                             std::vector<std::unique_ptr<bench::IdleServer>>& servers) {
    const int cpu = bench::current_cpu();  // all on one, see IdleServer
    std::vector<Side> sides;
    for (const IdleSide& side : plan) {
        servers.push_back(o.runs(side.kind) ? std::make_unique<bench::IdleServer>(
                                                  idle_run(side.idle, o.smoke), side.idle, cpu)
                                            : nullptr);
        bench::IdleServer* server = servers.back().get();
        sides.push_back({side.label.c_str(), side.kind, [server] {
                             const bench::IdleCost cost = server->time();
                             return Figures{cost.ns_per_request, cost.rss_bytes_per_idle};
                         }});
    }
    return sides;
}

// One reply socket serving one active client, with no idle connections
// (the baseline) and with each count of idle ones.  Per request and, for
// reference, the server's memory per idle connection.  A second server
// with none, in a reference row, shows how far two runs of the same work
// differ on this machine: how sharp the other ratios are.
void run_idle(const Options& o, bench::DescriptorLimit limit) {
    if (!o.wants("idle")) return;
    const std::vector<IdleCount> counts = allowed_idle(
        o.smoke ? std::span<const int>(kIdleSmokeCounts) : kIdleCounts, limit, "idle: ");
    std::vector<IdleSide> plan{{"none", Kind::baseline, 0}, {"none again", Kind::reference, 0}};
    std::vector<std::string> names;  // all made before any pointer to them is taken
    for (const IdleCount& count : counts) {
        const std::string n = grouped(count.allowed);
        plan.push_back({n + " idle", Kind::kro, count.allowed});
        names.push_back(n + (count.allowed < count.asked ? " idle vs none (fd limit)"
                                                         : " idle vs none, per request"));
        names.push_back("  server RSS per idle conn, " + n);
    }
    std::vector<std::unique_ptr<bench::IdleServer>> servers;
    Paired f{"idle", "us/req", 1000, "(none)", idle_sides(o, plan, servers), {}};
    for (size_t i = 0; i < counts.size(); ++i)
        f.rows.push_back({names[2 * i].c_str(), i + 2, 0, 1.2});
    f.rows.push_back({"  reference: none vs none", 1, 0, 0});
    for (size_t i = 0; i < counts.size(); ++i)
        f.rows.push_back({names[2 * i + 1].c_str(), i + 2, 1, 0, "B/conn", 1});
    run_paired(o, f);
}

// The cost per request for each count of idle connections, all counts in
// alternation as the sides of one figure.  Prints a table for plotting
// (bench/plot_idle.sh): idle_connections, us_per_request, and the ratio to
// the run with none in the same rounds.
void run_idle_sweep(const Options& o, bench::DescriptorLimit limit) {
    std::vector<IdleSide> plan;
    for (const IdleCount& count : allowed_idle(kIdleSweepCounts, limit, "# ")) {
        plan.push_back({std::to_string(count.allowed),
                        count.allowed == 0 ? Kind::baseline : Kind::kro, count.allowed});
    }
    std::vector<std::unique_ptr<bench::IdleServer>> servers;
    const Paired f{"idle-sweep", "us/req", 1000, "(none)", idle_sides(o, plan, servers), {}};
    const Samples got = collect(o, f);
    std::printf("# idle_connections us_per_request ratio_to_none\n");
    for (size_t i = 0; i < plan.size(); ++i) {
        std::printf("%d %s %s\n", plan[i].idle,
                    table_text(bench::median(got[i][0]) / f.scale).c_str(),
                    table_text(median_ratio(got[i][0], got[0][0])).c_str());
    }
    std::fflush(stdout);
}

// ---- a service of several servers ------------------------------------------

// A request socket with 16 requests in flight on channels before a service
// of servers in processes of their own.  slow: two fast servers (200 us of
// CPU a request) and a ten times slower one, against the two fast alone
// (target: at least 0.9 times the requests per second, at most 1/0.9 times
// the time per request).  stopped: two servers (an echo) with a resend
// interval of 250 ms, one of them stopped (SIGSTOP) for the timed requests,
// against both running (target: at least 0.35 times the requests per
// second), and the longest round trip with one stopped against 1 s (target:
// at most that).
void run_service(const Options& o) {
    const bool s = o.smoke;
    constexpr int kInFlight = 16;
    constexpr int kFastUs = 200;
    // Each run a window of time: several resend intervals.
    const std::int64_t window_ns = s ? 300'000'000 : 1'500'000'000;
    auto service = [window_ns](std::vector<bench::ServerPlan> plan, int resend_ms) {
        const bench::ServiceCost cost = bench::kro_service(plan, kInFlight, window_ns, resend_ms);
        return Figures{cost.ns_per_request, cost.longest_ns};
    };
    run_paired(o, {"slow",
                   "us/req",
                   1000,
                   "(2 fast)",
                   {{"2 fast", Kind::baseline,
                     [&] {
                         return service({{kFastUs}, {kFastUs}}, 0);
                     }},
                    {"2 fast + 1 slow", Kind::kro,
                     [&] {
                         return service({{kFastUs}, {kFastUs}, {10 * kFastUs}}, 0);
                     }}},
                   {{"2 fast + 1 slow vs 2 fast", 1, 0, 1 / 0.9}}});
    if (!o.wants("stopped")) return;
    constexpr int kResendMs = 250;
    const Paired f{"stopped",
                   "us/req",
                   1000,
                   "(both)",
                   {{"both running", Kind::baseline,
                     [&] {
                         return service({{0}, {0}}, kResendMs);
                     }},
                    {"one stopped", Kind::kro,
                     [&] {
                         return service({{0}, {0, true}}, kResendMs);
                     }}},
                   {}};
    const Samples got = collect(o, f);
    bench::print_row("1 of 2 stopped vs both, resend", bench::median(got[1][0]) / f.scale,
                     bench::median(got[0][0]) / f.scale, median_ratio(got[1][0], got[0][0]), f.unit,
                     1 / 0.35, f.baseline_name);
    // The longest round trip of every round, against a bound, not a side.
    auto longest_ms = [](const std::vector<double>& ns) {
        return ns.empty() ? 0.0 : *std::max_element(ns.begin(), ns.end()) / 1e6;
    };
    for (size_t side : {1, 0}) {
        const double ms = longest_ms(got[side][1]);
        bench::print_row(
            side == 1 ? "  longest round trip, 1 stopped" : "  longest round trip, both running",
            ms, 1000, ms / 1000, "ms", side == 1 ? 1.0 : 0, "(1 s)");
    }
}

// Requests per second of the echo servers of the echo figures for each
// count of threads, one figure of eight sides per transport.
void run_threads_sweep(const Options& o) {
    constexpr std::array<int, 4> kThreads{1, 2, 4, 8};
    constexpr std::array<const char*, 8> kLabels{"raw-1", "kro-1", "raw-2", "kro-2",
                                                 "raw-4", "kro-4", "raw-8", "kro-8"};
    const long each = o.smoke ? 5 : 500;
    std::array<Samples, 2> got;
    for (bool tcp : {false, true}) {
        std::vector<Side> sides;
        for (size_t i = 0; i < kThreads.size(); ++i) {
            const int w = kThreads[i];
            sides.push_back({kLabels[2 * i], Kind::baseline,
                             [=] { return one(bench::raw_echo_server(w, 64, each, tcp)); }});
            sides.push_back({kLabels[2 * i + 1], Kind::kro,
                             [=] { return one(bench::kro_threaded_server(w, 64, each, 0, tcp)); }});
        }
        const Paired f{
            tcp ? "threads-sweep tcp" : "threads-sweep ipc", "us/req", 1000, "(raw)", sides, {}};
        got[tcp ? 1 : 0] = collect(o, f);
    }
    // ns per request to requests per second; 0 for a side that did not run.
    auto rate = [](const std::vector<double>& ns) {
        const double m = bench::median(ns);
        return m > 0 ? 1e9 / m : 0.0;
    };
    std::printf("# threads ipc_libkro_rps ipc_raw_rps tcp_libkro_rps tcp_raw_rps\n");
    for (size_t i = 0; i < kThreads.size(); ++i) {
        std::printf("%d", kThreads[i]);
        for (const Samples& g : got)
            std::printf(" %.0f %.0f", rate(g[2 * i + 1][0]), rate(g[2 * i][0]));
        std::printf("\n");
    }
    std::fflush(stdout);
}

// ---- the distribution of round trips --------------------------------------

// The figures of one side's run: its quantiles, in ns.
Figures latency_figures(const std::vector<std::int64_t>& sorted) {
    Figures f{};
    for (size_t i = 0; i < bench::kRowQuantiles.size(); ++i)
        f[i] = bench::quantile(sorted, bench::kRowQuantiles[i]);
    return f;
}

// Key latency: p50, p90, p99, p99.9 and the largest round trip of libkro's
// echo server with libkro clients and of the raw one with raw clients, in
// alternating rounds, for each setting of kLatencySetups (reference rows:
// each compares the same quantile of both).
void run_latency(const Options& o) {
    std::vector<std::string> names;  // all made before the rows point at them
    for (const bench::LatencySetup& setup : bench::kLatencySetups)
        for (const char* q : bench::kRowQuantileNames)
            names.push_back(std::string(setup.name) + ": " + q);
    for (size_t s = 0; s < bench::kLatencySetups.size(); ++s) {
        const bench::LatencySetup& setup = bench::kLatencySetups[s];
        Paired f{"latency",
                 "us",
                 1000,
                 "(raw)",
                 {{"raw", Kind::baseline,
                   [&o, &setup] { return latency_figures(bench::raw_latencies(setup, o.smoke)); }},
                  {"libkro", Kind::kro,
                   [&o, &setup] { return latency_figures(bench::kro_latencies(setup, o.smoke)); }}},
                 {}};
        for (size_t q = 0; q < bench::kRowQuantiles.size(); ++q)
            f.rows.push_back({names[s * bench::kRowQuantiles.size() + q].c_str(), 1, q, 0});
        run_paired(o, f);
    }
}

// --latency-sweep: the same runs, every round's round trips of a side put
// together, and a table of their distribution for plotting
// (bench/plot_latency.sh): the quantile, its "nines" (-log10(1 - q); the
// largest is given 5), then libkro's and raw's round trip in microseconds
// for each setting.
void run_latency_sweep(const Options& o) {
    constexpr double kQuantiles[] = {0.01,  0.05,  0.1,    0.2,    0.3,    0.4,  0.5,  0.6,
                                     0.7,   0.8,   0.9,    0.95,   0.97,   0.98, 0.99, 0.995,
                                     0.997, 0.999, 0.9995, 0.9997, 0.9999, 1.0};
    const size_t n = bench::kLatencySetups.size();
    std::vector<std::array<std::vector<std::int64_t>, 2>> pooled(n);  // [setup][kro, raw]
    for (int r = 0; r < o.rounds; ++r) {
        for (size_t s = 0; s < n; ++s) {
            const bench::LatencySetup& setup = bench::kLatencySetups[s];
            for (size_t k = 0; k < 2; ++k) {
                const bool kro = (k + static_cast<size_t>(r)) % 2 == 0;  // the order alternates
                if (!(kro ? o.run_kro : o.run_baseline)) continue;
                std::vector<std::int64_t> got = kro ? bench::kro_latencies(setup, o.smoke)
                                                    : bench::raw_latencies(setup, o.smoke);
                auto& into = pooled[s][kro ? 0 : 1];
                into.insert(into.end(), got.begin(), got.end());
                if (o.verbose)
                    std::printf("# %s round %d %s p99 %.1f us\n", setup.key, r + 1,
                                kro ? "libkro" : "raw", bench::quantile(got, 0.99) / 1000);
            }
        }
    }
    for (auto& sides : pooled)
        for (auto& v : sides) std::sort(v.begin(), v.end());
    std::printf("# quantile nines");
    for (const bench::LatencySetup& setup : bench::kLatencySetups)
        std::printf(" %s_libkro_us %s_raw_us", setup.key, setup.key);
    std::printf("\n");
    for (double q : kQuantiles) {
        std::printf("%.4f %.3f", q, q < 1 ? -std::log10(1 - q) : 5.0);
        for (const auto& sides : pooled)
            for (const auto& v : sides)
                std::printf(" %s", table_text(bench::quantile(v, q) / 1000).c_str());
        std::printf("\n");
    }
    std::fflush(stdout);
}

// ---- between threads of one process ---------------------------------------

// inproc: 64 B round trips between two threads over inproc://, against the
// floor of handing 64 bytes over with no library (each side spinning up to
// 50 us for its turn, then sleeping on a condition variable; at most 2
// times its time) and against libkro over ipc:// between the same two
// threads (at most 0.3 times), with ipc and a busy poll of 50 us at both
// ends, inproc with both ends in one context and inproc with that busy
// poll, for reference, and a message of two 32 B frames over inproc, against
// the hand-over floor and the one-frame 64 B inproc round trip; a 16 MiB message each way with
// kro_msg_send and kro_msg_recv over inproc against the 64 B round trip (at most 3 times), ipc's
// for reference.  inproc-pipeline: one thread with 1,000 request channels in flight against an echo
// reply socket served by 4 threads of the same process, over inproc beside the same over ipc.
void run_inproc(const Options& o) {
    const bool s = o.smoke;
    const std::string inproc = "inproc://kro-bench-threads";
    const Run small{Shape{1, 64}, s ? 50 : 100000, s ? 5 : 5000, s};
    const Run small2{Shape{2, 32}, s ? 50 : 100000, s ? 5 : 5000, s};
    const Run ipc_small{Shape{1, 64}, s ? 50 : 30000, s ? 5 : 2000, s};
    const Run huge{Shape{1, 16 * kMiB}, s ? 3 : 500, s ? 1 : 50, s};
    const Run ipc_huge{Shape{1, 16 * kMiB}, s ? 3 : 40, s ? 1 : 4, s};
    run_paired(
        o, {"inproc",
            "us/rt",
            1000,
            "(hand-over)",
            {{"hand-over", Kind::baseline, [&] { return one(bench::handover_floor(small, 50)); }},
             {"inproc", Kind::kro, [&] { return one(bench::kro_two_threads(small, inproc)); }},
             {"ipc", Kind::baseline, [&] { return one(bench::kro_two_threads(ipc_small, "ipc")); }},
             {"ipc busy 50us", Kind::reference,
              [&] { return one(bench::kro_two_threads(ipc_small, "ipc", 50)); }},
             {"inproc 1 ctx", Kind::reference,
              [&] { return one(bench::kro_two_threads(small, inproc, 0, true)); }},
             {"inproc busy 50us", Kind::reference,
              [&] { return one(bench::kro_two_threads(small, inproc, 50)); }},
             {"inproc 2x32 B", Kind::reference,
              [&] { return one(bench::kro_two_threads(small2, inproc)); }}},
            {{"inproc 64 B, 2 threads vs hand-over", 1, 0, 2.0},
             {"inproc 64 B vs ipc, 2 threads", 1, 0, 0.3, nullptr, 0, 2, "(ipc)"},
             {"  reference: ipc vs hand-over", 2, 0, 0},
             {"  reference: ipc busy 50us vs h-o", 3, 0, 0},
             {"  reference: inproc, 1 context", 4, 0, 0},
             {"  reference: inproc busy 50us", 5, 0, 0},
             {"  reference: inproc 2x32 B", 6, 0, 0},
             {"  reference: inproc 2x32 B vs 64 B", 6, 0, 0, nullptr, 0, 1, "(inproc)"}}});
    run_paired(
        o, {"inproc",
            "us/rt",
            1000,
            "(inproc 64 B)",
            {{"inproc 64 B", Kind::baseline,
              [&] { return one(bench::kro_two_threads(small, inproc)); }},
             {"inproc 16 MiB", Kind::kro,
              [&] { return one(bench::kro_two_threads_messages(huge, inproc)); }},
             {"ipc 16 MiB", Kind::reference,
              [&] { return one(bench::kro_two_threads_messages(ipc_huge, "ipc")); }}},
            {{"inproc 16 MiB msg vs 64 B", 1, 0, 3.0}, {"  reference: ipc 16 MiB msg", 2, 0, 0}}});
    const long pipelined = s ? 2000 : 100000;
    bench::TempDir dir;
    const std::string ipc = dir.endpoint("pipelined");
    run_paired(o,
               {"inproc-pipeline",
                "us/req",
                1000,
                "(ipc)",
                {{"ipc", Kind::baseline,
                  [&] { return one(bench::kro_pipelined_threads(ipc, 1000, pipelined, 4)); }},
                 {"inproc", Kind::kro,
                  [&] { return one(bench::kro_pipelined_threads(inproc, 1000, pipelined, 4)); }}},
                {{"inproc 1,000 ch vs 4 thr, vs ipc", 1, 0, 0}}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], bench::kIdleServerArg) == 0)
        return bench::serve_idle(argv[2], std::atoi(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], bench::kMemoryChildArg) == 0)
        return bench::measure_memory(std::strtoull(argv[2], nullptr, 10),
                                     std::strtoull(argv[3], nullptr, 10), std::atol(argv[4]));
    const Options o = parse(argc, argv);
    const bool s = o.smoke;

    const Run small2{Shape{2, 32}, s ? 50 : 20000, s ? 5 : 2000, s};
    const Run small1{Shape{2, 32}, s ? 50 : 50000, s ? 5 : 2000, s};
    const Run big2{Shape{1, kMiB}, s ? 5 : 300, s ? 1 : 20, s};
    const Run tcp64{Shape{1, 64}, s ? 50 : 20000, s ? 5 : 2000, s};
    const Run huge1{Shape{1, 16 * kMiB}, 2, 0, true};
    const Run fan64{Shape{2, 32}, s ? 5 : 300, s ? 2 : 20, s};
    const Run fan1{Shape{2, 32}, s ? 20 : 6000, s ? 2 : 200, s};
    constexpr int kClients = 64;

    if (o.describe) {
        // Round trips in one run of each side (warm-up included), for tools
        // that count events over a whole run (bench/profile.sh).
        for (auto [key, run] : {std::pair{"rr2", small2}, {"rr1", small1}, {"big2", big2}})
            std::printf("%s %ld\n", key, run.rounds + run.warmup);
        return 0;
    }

    if (o.sweep) {
        run_sweep(o);
        return 0;
    }

    // For the idle connections; every process forked from here inherits it.
    const bench::DescriptorLimit descriptor_limit = bench::raise_descriptor_limit();
    if (o.idle_sweep) {
        run_idle_sweep(o, descriptor_limit);
        return 0;
    }
    if (o.threads_sweep) {
        run_threads_sweep(o);
        return 0;
    }
    if (o.latency_sweep) {
        run_latency_sweep(o);
        return 0;
    }

    if (s)
        std::printf(
            "smoke run: replies are checked byte by byte; the counts are too small "
            "for the figures to mean anything\n");
    bench::print_header();

    // Reference rows: the raw baseline waiting in poll(2) before each read,
    // as any event-driven reader must, shows the share of a gap that comes
    // from that way of waiting rather than from the library's own work.
    run_paired(o,
               {"rr2",
                "us/rt",
                1000,
                "(raw)",
                {{"raw", Kind::baseline, [&] { return one(bench::raw_two_process(small2)); }},
                 {"libkro", Kind::kro, [&] { return one(bench::kro_two_process(small2)); }},
                 {"raw-poll", Kind::reference,
                  [&] { return one(bench::raw_two_process(small2, bench::RawWait::poll_first)); }}},
                {{"round trip, 2 procs, 2x32 B", 1, 0, 1.2},
                 {"  reference: raw, poll then read", 2, 0, 0}}});

    // The I/O thread stays off the message path: the same round trip with
    // one in each end's context, against libkro without.
    run_paired(o,
               {"rr2io",
                "us/rt",
                1000,
                "(no I/O thread)",
                {{"libkro", Kind::baseline, [&] { return one(bench::kro_two_process(small2)); }},
                 {"libkro-io", Kind::kro, [&] { return one(bench::kro_two_process(small2, 1)); }}},
                {{"round trip, 2 procs, I/O threads", 1, 0, 1.1}}});

    run_paired(
        o, {"rr1",
            "us/rt",
            1000,
            "(raw)",
            {{"raw", Kind::baseline, [&] { return one(bench::raw_single_thread(small1)); }},
             {"libkro", Kind::kro,
              [&] {
                  bench::Payload payload(small1.shape, 1);
                  return one(bench::kro_single_thread(small1, payload));
              }},
             {"raw-poll", Kind::reference,
              [&] { return one(bench::raw_single_thread(small1, bench::RawWait::poll_first)); }}},
            {{"round trip, 1 thread, 2x32 B", 1, 0, 1.5},
             {"  reference: raw, poll then read", 2, 0, 0}}});

    run_paired(o, {"big2",
                   "us/rt",
                   1000,
                   "(raw)",
                   {{"raw", Kind::baseline, [&] { return one(bench::raw_two_process(big2)); }},
                    {"libkro", Kind::kro, [&] { return one(bench::kro_two_process(big2)); }}},
                   {{"round trip, 2 procs, 1 MiB", 1, 0, 1.2}}});

    run_paired(o, {"tcp",
                   "us/rt",
                   1000,
                   "(raw tcp)",
                   {{"raw", Kind::baseline, [&] { return one(bench::raw_tcp_two_process(tcp64)); }},
                    {"libkro", Kind::kro, [&] { return one(bench::kro_tcp_two_process(tcp64)); }}},
                   {{"tcp round trip, 2 procs, 64 B", 1, 0, 1.2}}});
    run_paired(o, {"tcp",
                   "us/rt",
                   1000,
                   "(raw tcp)",
                   {{"raw", Kind::baseline, [&] { return one(bench::raw_tcp_two_process(big2)); }},
                    {"libkro", Kind::kro, [&] { return one(bench::kro_tcp_two_process(big2)); }}},
                   {{"tcp round trip, 2 procs, 1 MiB", 1, 0, 1.3}}});

    // Waits that spin (KRO_OPTION_BUSY_POLL, 1 ms on both ends), 64 B
    // between two processes: against a raw echo whose ends block in their
    // reads (at most 0.5 times its time) and one whose ends never sleep,
    // reading a non-blocking socket again and again (at most 1.5 times);
    // libkro without the option for reference.  Over ipc, and over tcp on
    // loopback (reported, no target).
    for (bool tcp : {false, true}) {
        auto raw = [&, tcp](bench::RawWait wait) {
            return one(tcp ? bench::raw_tcp_two_process(tcp64, wait)
                           : bench::raw_two_process(tcp64, wait));
        };
        auto kro = [&, tcp](int busy_us) {
            return one(tcp ? bench::kro_tcp_two_process(tcp64, busy_us)
                           : bench::kro_two_process(tcp64, 0, busy_us));
        };
        const double spin_target = tcp ? 0 : 1.5;
        const double block_target = tcp ? 0 : 0.5;
        run_paired(o, {tcp ? "spin-tcp" : "spin",
                       "us/rt",
                       1000,
                       "(raw)",
                       {{"raw", Kind::baseline, [&] { return raw(bench::RawWait::block); }},
                        {"libkro busy 1ms", Kind::kro, [&] { return kro(1000); }},
                        {"raw-spin", Kind::reference, [&] { return raw(bench::RawWait::spin); }},
                        {"libkro", Kind::reference, [&] { return kro(0); }}},
                       {{tcp ? "tcp busy poll 1 ms, 64 B vs raw" : "busy poll 1 ms, 64 B vs raw", 1,
                         0, block_target},
                        {tcp ? "tcp busy poll 1 ms vs raw spin" : "busy poll 1 ms vs raw spin", 1,
                         0, spin_target, nullptr, 0, 2, "(raw spin)"},
                        {"  reference: raw spin vs raw", 2, 0, 0},
                        {"  reference: libkro, no busy poll", 3, 0, 0}}});
    }

    // What a waiting thread costs with the spin: a reply socket's thread
    // receiving with a 100 ms time-out, with no request coming (each wait
    // spins once: 10 ms a second), and with a request every 10 ms (each
    // wait spins in full before the next comes: about 100 ms a second).
    // Processor time per second, against the same without the option
    // (reference rows: the cost the option buys its latency with).
    run_paired(o,
               {"spin-cpu",
                "ms/s",
                1e6,
                "(no spin)",
                {{"no spin, idle", Kind::baseline, [] { return one(bench::kro_wait_cpu(0, 0)); }},
                 {"busy 1ms, idle", Kind::kro, [] { return one(bench::kro_wait_cpu(1000, 0)); }},
                 {"no spin, 10ms", Kind::reference, [] { return one(bench::kro_wait_cpu(0, 10)); }},
                 {"busy 1ms, 10ms", Kind::kro, [] { return one(bench::kro_wait_cpu(1000, 10)); }}},
                {{"busy poll 1 ms: CPU, nothing comes", 1, 0, 0},
                 {"  the same, a request every 10 ms", 3, 0, 0, nullptr, 0, 2}}});

#ifdef KRO_BENCH_TLS
    run_tls(o);
#endif
    run_large(o);

    if (o.wants("huge1") && o.run_kro) {
        bench::MemoryUse use = bench::kro_single_thread_memory(huge1);
        const double payload = static_cast<double>(huge1.shape.frame_size);
        const double growth = static_cast<double>(use.peak_growth);
        bench::print_row("16 MiB, 1 thread: peak RSS growth", growth / kMiB, payload / kMiB,
                         growth / payload, "MiB", 2.5, "(payload)");
        std::printf("%-34s %13.2f ms/rt  (completed, %ld round trips, every byte checked)\n",
                    "16 MiB, 1 thread: time", use.ns_per_round / 1e6, huge1.rounds);
    }

    // The target is the server's wall time per request.  Its CPU time per
    // request is shown beside it: with one client the wall time is mostly
    // the client's round-trip latency, so work that grows with the number of
    // connections shows first in the CPU figure.
    auto fan = [](const Run& run, int clients) {
        bench::ServerCost cost = bench::kro_fan_in(run, clients);
        return Figures{cost.wall_ns, cost.cpu_ns};
    };
    run_paired(o, {"fan",
                   "us/req",
                   1000,
                   "(1 client)",
                   {{"1 client", Kind::baseline, [&] { return fan(fan1, 1); }},
                    {"64 clients", Kind::kro, [&] { return fan(fan64, kClients); }}},
                   {{"64 clients vs 1, per request", 1, 0, 1.5},
                    {"64 clients vs 1, server CPU/req", 1, 1, 1.5}}});

    run_idle(o, descriptor_limit);

    // Many requests at once on one socket.  Threads: one reply socket served
    // by W threads on W channels, a handler of 50 us of CPU per request, 16
    // client processes with a request each in flight; W threads against 1,
    // time per request (target: 8 threads at least 6 times as many requests
    // per second, 1/6 of the time).  Pipelining: one thread with 1,000
    // request channels in flight against an echo reply socket served by 4
    // threads, against the same thread making one request at a time (target:
    // at least 5 times the requests per second).
    const long per_client = s ? 5 : 1000;
    auto threaded = [&](int threads) {
        return one(bench::kro_threaded_server(threads, 16, per_client, 50));
    };
    run_paired(o, {"threads",
                   "us/req",
                   1000,
                   "(1 thread)",
                   {{"1 thread", Kind::baseline, [&] { return threaded(1); }},
                    {"2 threads", Kind::kro, [&] { return threaded(2); }},
                    {"4 threads", Kind::kro, [&] { return threaded(4); }},
                    {"8 threads", Kind::kro, [&] { return threaded(8); }}},
                   {{"2 threads vs 1, 50 us handler", 1, 0, 0},
                    {"4 threads vs 1, 50 us handler", 2, 0, 0},
                    {"8 threads vs 1, 50 us handler", 3, 0, 1.0 / 6}}});
    // A reply socket serving 64 client processes an echo: on one thread
    // against a raw single-threaded epoll server of the same framing (at
    // least 0.75 times its requests per second: 1.33 times its time per
    // request), with a raw server on 8 threads for reference; and on 2, 4
    // and 8 threads against 1 (at least 3 times the requests per second).
    // Over ipc, and over tcp on loopback.
    const long echo_each = s ? 5 : 500;
    for (bool tcp : {false, true}) {
        auto kro_echo = [&, tcp](int threads) {
            return one(bench::kro_threaded_server(threads, 64, echo_each, 0, tcp));
        };
        auto raw_echo = [&, tcp](int threads) {
            return one(bench::raw_echo_server(threads, 64, echo_each, tcp));
        };
        // Raw clients of the same framing speak ipc only.
        auto raw_echo_raw_clients = [&](int threads) {
            return one(bench::raw_echo_server(threads, 64, echo_each, false,
                                              bench::FleetKind{bench::Clients::raw, 32, false}));
        };
        const char* key = tcp ? "echo-tcp" : "echo";
        run_paired(
            o,
            {key,
             "us/req",
             1000,
             "(raw 1 thread)",
             {{"raw 1 thread", Kind::baseline, [&] { return raw_echo(1); }},
              {"libkro 1 thread", Kind::kro, [&] { return kro_echo(1); }},
              {"raw 8 threads", Kind::reference, [&] { return raw_echo(8); }}},
             {{tcp ? "tcp echo, 64 clients, 1 thread vs raw" : "echo, 64 clients, 1 thread vs raw",
               1, 0, 1 / 0.75},
              {"  ref: raw 8 thr, libkro clients", 2, 0, 0}}});
        // The raw 8-thread server asked by raw clients, against libkro on 8
        // threads with libkro clients: each side with its own clients, so
        // that the clients' cost does not cap both (ipc only).
        if (!tcp)
            run_paired(o, {key,
                           "us/req",
                           1000,
                           "(raw 8 thr)",
                           {{"raw 8 threads, raw clients", Kind::baseline,
                             [&] { return raw_echo_raw_clients(8); }},
                            {"libkro 8 threads", Kind::kro, [&] { return kro_echo(8); }}},
                           {{"echo, 8 thr vs raw, own clients", 1, 0, 0}}});
        run_paired(o,
                   {key,
                    "us/req",
                    1000,
                    "(1 thread)",
                    {{"1 thread", Kind::baseline, [&] { return kro_echo(1); }},
                     {"2 threads", Kind::kro, [&] { return kro_echo(2); }},
                     {"4 threads", Kind::kro, [&] { return kro_echo(4); }},
                     {"8 threads", Kind::kro, [&] { return kro_echo(8); }}},
                    {{tcp ? "tcp echo, 2 threads vs 1" : "echo, 2 threads vs 1", 1, 0, 0},
                     {tcp ? "tcp echo, 4 threads vs 1" : "echo, 4 threads vs 1", 2, 0, 0},
                     {tcp ? "tcp echo, 8 threads vs 1" : "echo, 8 threads vs 1", 3, 0, 1.0 / 3}}});
    }

    run_latency(o);

    const long pipelined = s ? 2000 : 100000;
    run_paired(o, {"pipeline",
                   "us/req",
                   1000,
                   "(1 at a time)",
                   {{"1 at a time", Kind::baseline,
                     [&] { return one(bench::kro_pipelined(1, pipelined / 5, 4)); }},
                    {"1000 in flight", Kind::kro,
                     [&] { return one(bench::kro_pipelined(1000, pipelined, 4)); }}},
                   {{"1,000 channels in flight vs 1", 1, 0, 0.2}}});

    run_inproc(o);

    run_reconnect(o);
    run_service(o);

    // Figures of time per answer, as the others are: at least 0.6 times
    // the capacity answered in time is at most 1 / 0.6 times the time per
    // answer.  A run takes over 3 s: three rounds at most.
    Options few = o;
    few.rounds = std::min(o.rounds, 3);
    auto per_answer = [](bench::OverloadFigures f) -> Figures {
        return {f.answered_in_time > 0 ? 1e9 / f.answered_in_time : 1e12,
                f.offered > 0 ? 1e9 / f.offered : 0};
    };
    run_paired(
        few, {"overload",
              "ms/answer",
              1e6,
              "(capacity)",
              {{"capacity", Kind::baseline, [&] { return per_answer(bench::kro_overload(-1, s)); }},
               {"give up after 20 ms", Kind::kro,
                [&] { return per_answer(bench::kro_overload(20, s)); }}},
              {{"3x overload: per answer in time", 1, 0, 1 / 0.6},
               {"  reference: per request offered", 1, 1, 0}}});
    return 0;
}
