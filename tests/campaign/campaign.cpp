// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// campaign.cpp - the campaign's course: the network and the processes
// made, a warm-up that takes the servers' figures, the faults of the
// schedule, the heal, the checks that everything recovered, the stop, and
// the summary.  See campaign.hpp.
#include "campaign.hpp"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../stress_support.hpp"
#include "children.hpp"
#include "fleet.hpp"
#include "network.hpp"
#include "processes.hpp"
#include "schedule.hpp"
#include "timing.hpp"

namespace campaign {

namespace {

// Runs one fault campaign as a chain of phases, all driven from Run::execute. run_campaign
// installs the signal handlers and clears leftovers, then execute builds the network and the fleet
// and lets time pass through pump_until, which pumps the fleet while it waits. Two things are
// shared by the phases: the violations and the interrupted flag. Either makes stop_early true,
// after which the remaining phases are skipped, while stopping the processes and the summary still
// happen. take_baselines has to come before run_faults, since check_resources compares each server
// with the figures it stored.
volatile sig_atomic_t interrupted = 0;
// Does no more than set the flag, as little else is allowed in a signal handler; stop_early reads
// it at the next turn of a wait.
void on_signal(int) { interrupted = 1; }

// The process id follows this prefix in the directory's name, and remove_stale reads it back from
// there. The prefix must keep its leading "/tmp/", which remove_stale cuts off by length.
constexpr const char* dir_prefix = "/tmp/kro-campaign-";

// The campaign's files: endpoints and logs.  Removed at the end unless the
// campaign failed (or was asked to keep them); a file "failed" marks one
// kept for a failure, which remove_stale leaves alone.
class WorkDir {
public:
    WorkDir() {
        std::string tmpl = dir_prefix + std::to_string(::getpid()) + "-XXXXXX";
        // mkdtemp replaces the Xs in tmpl itself, so tmpl then holds the real name. On failure
        // path_ stays empty, which execute takes as an error.
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    // A copy would remove the directory while the other object still uses it.
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    ~WorkDir() {
        if (!path_.empty() && !keep_) run({"rm", "-rf", path_}, "/dev/null");
    }
    const std::string& path() const { return path_; }
    // A directory kept only on request gets no marker, so remove_stale of a later campaign takes
    // it once this process has ended.
    void keep(bool failed) {
        keep_ = true;
        if (failed) std::ofstream(path_ + "/failed") << "kept for its logs\n";
    }

private:
    std::string path_;
    bool keep_ = false;
};

// Counts the descriptors whose link in /proc starts with "socket:". Returns -1 when the directory
// cannot be opened, as when the process is gone; that equals no real count, so a comparison with
// expected_sockets fails.
int sockets_of(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        char target[64];
        // readlink adds no terminating zero, hence the explicit length. A longer target is cut,
        // which does no harm as only its start is compared; "." and ".." are not links and fail
        // here, so they are not counted.
        ssize_t len = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0) ++n;
    }
    ::closedir(d);
    return n;
}

// Resident memory a server may hold after the faults beyond its figure
// before them: allocator slack and the library's buffer store, not a leak
// that grows with every fault.
long rss_allowance_kb(long before_kb) { return std::max(before_kb / 2, 16L * 1024); }

// The state of one campaign, which the phases fill in and summarize prints. The options are held
// by reference and must outlive it.
struct Run {
    const Options& o;
    Violations violations;
    Network net;
    WorkDir dir;
    // True only once net.make has succeeded; the addresses, the hosts given to the fleet and the
    // schedule's topology all depend on it.
    bool namespaces = false;
    // Indexed by the value of Fault; counts what was begun, not what was healed.
    int faults[fault_kinds] = {};
    int quiet_restarts = 0;  // graceful restarts checked to have failed nothing
    // Stays -1 in the summary when check_recovery was not reached or not every process came back.
    int64_t recovery_ms = -1;
    int quiet_ms = 0;
    // Sums over all servers; the figure of each single server is kept in the fleet.
    long fds_before = 0, fds_after = 0, rss_before = 0, rss_after = 0;

    explicit Run(const Options& options) : o(options) {}

    // Checked before each phase and within each wait, so the first violation ends the campaign
    // instead of piling up others that follow from it.
    bool stop_early() const { return violations.any() || interrupted; }

    // Pumps the fleet until `done` holds, a violation, an interruption or
    // `timeout_ms`; whether `done` held.
    template <typename Done>
    bool pump_until(Fleet& fleet, int64_t timeout_ms, Done done) {
        int64_t deadline = now_ms() + timeout_ms;
        for (;;) {
            // The condition is tested before the time, so one that already holds succeeds even
            // with a time-out of zero or less. A condition that is always false turns the call
            // into a plain wait that still pumps the fleet.
            if (done()) return true;
            if (stop_early() || now_ms() >= deadline) return false;
            // Slices of at most 100 ms let `done` and stop_early be looked at regularly: 250 ms
            // are waited as about 100, 100 and 50.
            fleet.pump(static_cast<int>(std::min<int64_t>(100, deadline - now_ms())));
        }
    }

    // Called twice for an action, with `begin` true to inject it and false to undo it.
    void apply(Fleet& fleet, const Action& a, bool begin) {
        switch (a.kind) {
        case Fault::kill_server:
            if (begin) fleet.kill_server(a.target);
            else fleet.start_server(a.target);
            break;
        case Fault::stop_server:
            fleet.stop_server(a.target, begin);
            break;
        case Fault::link_down:
            // The second argument is whether the link is to be up, hence the negation.
            if (!net.set_link(a.target, !begin))
                violations.add("could not take host " + std::to_string(a.target) + "'s link " +
                               (begin ? "down" : "up"));
            break;
        case Fault::drop_packets:
            if (!(begin ? net.drop(a.target, a.percent) : net.stop_dropping(a.target)))
                violations.add("could not change the packet loss of host " +
                               std::to_string(a.target));
            break;
        case Fault::kill_client:
            if (begin) fleet.kill_client(a.target);
            else fleet.start_client(a.target);
            break;
        case Fault::restart_server:
            if (begin) fleet.restart_server(a.target);  // it heals itself
            break;
        }
        // Counted at the beginning only, or each fault would show up twice in the summary.
        if (begin) ++faults[static_cast<int>(a.kind)];
        char when[32];
        std::snprintf(when, sizeof when, "%.3f s ",
                      static_cast<double>(now_ms() - violations.origin_ms) / 1000);
        // Opened and closed for each entry, so the log is complete up to the last fault even if
        // the campaign dies. Times count from origin_ms: 12345 ms after it is written as "12.345
        // s".
        std::ofstream(dir.path() + "/faults.log", std::ios::app)
            << when << (begin ? "begin " : "heal ") << describe(a) << "\n";
    }

    // The requests that failed at every client so far.
    static uint64_t failures_of(const Fleet& fleet) {
        // The clients are processes of their own, so these figures are as old as their last
        // reports. Callers have to leave time for reports before they compare two results.
        uint64_t n = 0;
        for (const auto& c : fleet.clients) {
            Stat t = c.total();
            n += t.timeout + t.reset + t.send_timeout;
        }
        return n;
    }

    // Graceful restarts with no other fault near them (other restarts
    // aside): no request may fail from their start until the clients have
    // reported what came after.  The window opens early enough that no
    // earlier fault's failures fall in it.
    static std::vector<bool> isolated_restarts(const std::vector<Action>& actions) {
        // Room for a request of an earlier fault to run into its time-out, for a dead connection
        // to be noticed, and for the clients to report both.
        const int64_t before =
            timing::receive_timeout + timing::heartbeat_timeout + 2 * timing::report_interval;
        std::vector<bool> alone(actions.size(), false);
        for (size_t i = 0; i < actions.size(); ++i) {
            if (actions[i].kind != Fault::restart_server) continue;
            int64_t from = actions[i].start_ms - before;
            int64_t to = actions[i].end_ms + restart_margin;
            // Two spans overlap when each starts before the other ends. With a window from 10000
            // to 15000, a link fault starting at 15000 leaves the restart isolated, one starting
            // at 14999 and ending later does not. Restarts are skipped, which also keeps the
            // action from clashing with itself.
            alone[i] = std::none_of(actions.begin(), actions.end(), [&](const Action& other) {
                return other.kind != Fault::restart_server && other.start_ms < to &&
                       other.end_ms > from;
            });
        }
        return alone;
    }
    // After a restart's end, how long its clients have to report.
    static constexpr int64_t restart_margin = 4 * timing::report_interval + 500;

    // The faults of the schedule, each begun and healed at its time.
    void run_faults(Fleet& fleet, const Topology& topology) {
        int64_t length = o.seconds * 1000;
        std::vector<Action> actions = make_schedule(o.seed, length, topology);
        struct Event {
            int64_t at;
            size_t action;
            bool begin;
            bool check = false;  // the end of an isolated restart's window
        };
        std::vector<Event> events;
        std::vector<bool> alone = isolated_restarts(actions);
        for (size_t i = 0; i < actions.size(); ++i) {
            events.push_back({actions[i].start_ms, i, true});
            events.push_back({actions[i].end_ms, i, false});
            // An isolated restart gets a third event, late enough for its clients' reports to be
            // in.
            if (alone[i]) events.push_back({actions[i].end_ms + restart_margin, i, false, true});
        }
        // At equal times heals and checks go before begins. If one fault on a server ends at 5000
        // and the next starts at 5000, the other order would let the heal undo the new fault.
        std::stable_sort(events.begin(), events.end(), [](const Event& x, const Event& y) {
            return x.at < y.at || (x.at == y.at && !x.begin && y.begin);
        });
        std::vector<bool> begun(actions.size(), false);
        std::vector<uint64_t> failed_before(actions.size(), 0);
        int64_t start = now_ms();
        for (const Event& e : events) {
            // Event times are offsets from `start`, so a slow apply does not shift the later
            // events. After an early stop this returns at once, and the heals still due follow
            // each other without waiting.
            pump_until(fleet, start + e.at - now_ms(), [] { return false; });
            if (e.check) {
                uint64_t failed = failures_of(fleet) - failed_before[e.action];
                if (failed > 0 && !stop_early())
                    violations.add(std::to_string(failed) + " request(s) failed in the graceful " +
                                   describe(actions[e.action]));
                // A violation added just above makes stop_early true, so a restart that failed
                // requests is not counted here.
                if (!stop_early()) ++quiet_restarts;
                continue;
            }
            // Taken right before the restart is applied; the check event subtracts it to get the
            // failures of this window alone.
            if (e.begin && alone[e.action]) failed_before[e.action] = failures_of(fleet);
            // Once stopping early, only what was begun is healed, so that
            // the stop finds every process running.
            if (e.begin ? stop_early() : !begun[e.action]) continue;
            // Set at the begin and cleared at the heal, so a fault that was never injected is not
            // healed either.
            begun[e.action] = e.begin;
            apply(fleet, actions[e.action], e.begin);
        }
        // Keeps the load running to the full length when the last event came earlier.
        pump_until(fleet, start + length - now_ms(), [] { return false; });
    }

    // Every channel of every client has had a reply to a request sent
    // since `healed`.
    bool all_answered_since(const Fleet& fleet, int64_t healed) const {
        // `stale` is the oldest send time among the last answered requests of a client's channels,
        // so one comparison covers all its channels. A channel without any answer makes it 0,
        // which fails too.
        for (const auto& c : fleet.clients)
            if (c.current.stale < healed) return false;
        return true;
    }

    void check_recovery(Fleet& fleet) {
        if (!pump_until(fleet, 15000, [&] { return fleet.all_up(); })) {
            if (!stop_early())
                violations.add("not every process was running again after the faults");
            return;
        }
        // Taken once all processes are up, so recovery_ms measures the way back to answered
        // requests and not the starting of processes.
        int64_t healed = now_ms();
        bool answered =
            pump_until(fleet, timing::recovery, [&] { return all_answered_since(fleet, healed); });
        // Set on failure as well, where it is the time waited in vain and appears in the message.
        recovery_ms = now_ms() - healed;
        if (!answered && !stop_early()) {
            // One client is enough for the message, so the loop ends at the first that is behind.
            // With `healed` at 50000 and `stale` at 47500 it says 2500 ms.
            for (const auto& c : fleet.clients) {
                if (c.current.stale >= healed) continue;
                std::string last = c.current.stale == 0
                                       ? "it has had no answer since the client started"
                                       : "its last answer was to a request sent " +
                                             std::to_string(healed - c.current.stale) +
                                             " ms before they stopped";
                violations.add("client c" + std::to_string(c.index) + " channel " +
                               std::to_string(c.current.channel) +
                               ": no request sent since the faults stopped was answered within " +
                               std::to_string(recovery_ms) + " ms (" + last + ")");
                break;
            }
        }
    }

    // Once recovered, with no fault left, every request is answered: a
    // request that fails now (a time-out, a reset) shows damage the faults
    // left behind (a connection or a channel that stays broken).
    void check_quiet(Fleet& fleet) {
        // Lets failures that still stem from the faults come in before the counting starts.
        pump_until(fleet, timing::heartbeat_timeout, [] { return false; });
        auto failures = [](const Client& c) {
            Stat t = c.total();
            return t.timeout + t.reset + t.send_timeout;
        };
        std::vector<uint64_t> before;
        for (const auto& c : fleet.clients) before.push_back(failures(c));
        // Long enough for a request sent at the start to run into its time-out, and another after
        // it, and for the clients to report that.
        int quiet = 2 * timing::receive_timeout + 2 * timing::report_interval;
        pump_until(fleet, quiet, [] { return false; });
        for (size_t i = 0; i < fleet.clients.size() && !stop_early(); ++i) {
            uint64_t failed = failures(fleet.clients[i]) - before[i];
            if (failed > 0)
                violations.add("client c" + std::to_string(i) + ": " + std::to_string(failed) +
                               " request(s) failed in the " + std::to_string(quiet) +
                               " ms after recovery, with no fault left");
        }
        quiet_ms = quiet;
    }

    // Descriptors and memory back to their figures before the faults.
    void check_resources(Fleet& fleet) {
        std::string what;
        // Looks at all servers afresh on each call, so a passing surplus is forgiven. `what` keeps
        // the first problem of the latest look, while the loop goes on so that the sums cover
        // every server.
        auto back = [&] {
            fds_after = rss_after = 0;
            what.clear();
            for (auto& s : fleet.servers) {
                int fds = fds_of(s.child.pid());
                long rss = stress::memory_of(s.child.pid()).rss_kb;
                fds_after += fds;
                rss_after += rss;
                int sockets = sockets_of(s.child.pid());
                // Must match exactly: more sockets mean connections not closed, fewer mean a
                // client not connected. The default options give 2 + 4 + 2 = 8.
                if (what.empty() && sockets != expected_sockets())
                    what = "server " + s.name + " has " + std::to_string(sockets) +
                           " sockets, not the " + std::to_string(expected_sockets()) +
                           " of its listeners and every client's connection";
                if (what.empty() && fds > s.base_fds)
                    what = "server " + s.name + " holds " + std::to_string(fds) + " descriptors, " +
                           std::to_string(s.base_fds) + " before the faults";
                // A server that held 20000 KiB may grow by 16384, the fixed minimum, to 36384; one
                // that held 40000 may grow by half, to 60000.
                if (what.empty() && stress::memory_figures_meaningful &&
                    rss > s.base_rss_kb + rss_allowance_kb(s.base_rss_kb))
                    what = "server " + s.name + " holds " + std::to_string(rss) +
                           " KiB resident, " + std::to_string(s.base_rss_kb) +
                           " KiB before the faults";
            }
            return what.empty();
        };
        // Leaves the servers several heartbeat time-outs to notice dead peers and close their
        // connections.
        int bound = 5 * timing::heartbeat_timeout + timing::lateness;
        // pump_until calls `back` once more before it gives up on time, so `what` is not empty
        // when the message is built.
        if (!pump_until(fleet, bound, back) && !stop_early())
            violations.add(what + ", " + std::to_string(bound) + " ms after recovery");
    }

    // A server's sockets: its two listeners and a connection of each client.
    int expected_sockets() const { return 2 + o.tcp_clients + o.ipc_clients; }

    // The figures of every server once every client is answered and every
    // connection made: what it must come back to.
    void take_baselines(Fleet& fleet) {
        bool settled = pump_until(fleet, 15000, [&] {
            for (auto& s : fleet.servers)
                if (sockets_of(s.child.pid()) != expected_sockets()) return false;
            return all_answered_since(fleet, 1);  // every channel once
        });
        // Returning without figures is fine, because a violation or an interruption keeps
        // check_resources from running.
        if (!settled && !stop_early()) {
            violations.add(
                "the warm-up did not settle: a client unanswered or a server without "
                "every client's connection");
            return;
        }
        for (auto& s : fleet.servers) {
            s.base_fds = fds_of(s.child.pid());
            s.base_rss_kb = stress::memory_of(s.child.pid()).rss_kb;
            fds_before += s.base_fds;
            rss_before += s.base_rss_kb;
        }
    }

    // Returns 0 when nothing was violated, 1 for a violation, 2 without a work directory, and 130
    // after any of the handled signals, the shell's usual code for an interrupt.
    int execute() {
        if (dir.path().empty()) {
            std::printf("fault campaign: seed=%llu result=ERROR no work directory\n",
                        static_cast<unsigned long long>(o.seed));
            return 2;
        }
        std::string log = dir.path() + "/network.log";
        // One host per server, then one per tcp client: by default hosts 0 to 2 are servers and 3
        // to 6 clients. The ipc clients need none of their own.
        int hosts = o.servers + o.tcp_clients;
        bool want = o.net != Options::Net::none;
        if (want && Network::available()) {
            std::string err = net.make(hosts, log);
            namespaces = err.empty();
            if (!namespaces) {
                // Namespaces that were asked for explicitly are a must; in automatic mode the
                // campaign goes on over loopback.
                if (o.net == Options::Net::namespaces) violations.add(err);
                else std::fprintf(stderr, "fault campaign: %s; tcp on loopback\n", err.c_str());
            }
        } else if (o.net == Options::Net::namespaces) {
            violations.add("network namespaces need root, iproute2 and nftables");
        }

        // Local to execute, so it is gone before the network and the work directory, which belong
        // to Run, are torn down.
        Fleet fleet(o, dir.path(), violations);
        for (int i = 0; i < o.servers; ++i)
            fleet.add_server(namespaces ? net.host(i) : "",
                             "tcp://" + (namespaces ? net.address(i) : "127.0.0.1") + ":0");
        for (int i = 0; i < o.tcp_clients; ++i)
            fleet.add_client(namespaces ? net.host(o.servers + i) : "", false);
        // The ipc clients are placed with server 0 and come after the tcp clients in the fleet's
        // numbering.
        for (int i = 0; i < o.ipc_clients; ++i)
            fleet.add_client(namespaces ? net.host(0) : "", true);

        int64_t began = now_ms();
        violations.origin_ms = began;
        if (!stop_early()) {
            for (int i = 0; i < o.servers; ++i) fleet.start_server(i);
            auto servers_up_now = [&] {
                return std::all_of(fleet.servers.begin(), fleet.servers.end(),
                                   [](const Server& s) { return s.state == State::up; });
            };
            // The clients have to wait for this: with port 0 the system picks a server's port when
            // it binds, so there is no address to connect to earlier.
            pump_until(fleet, 15000, servers_up_now);
            bool servers_up = std::all_of(fleet.servers.begin(), fleet.servers.end(),
                                          [](const Server& s) { return s.state == State::up; });
            if (!servers_up && !stop_early()) violations.add("the servers did not start");
        }
        if (!stop_early()) {
            for (int i = 0; i < static_cast<int>(fleet.clients.size()); ++i) fleet.start_client(i);
            pump_until(fleet, o.warmup_ms, [] { return false; });
            take_baselines(fleet);
        }
        if (!stop_early()) {
            // Without namespaces the host count is 0, as there are no separate links to cut or to
            // drop packets on.
            Topology topology{o.servers, static_cast<int>(fleet.clients.size()),
                              namespaces ? hosts : 0, o.restarts_only};
            run_faults(fleet, topology);
        }
        if (!stop_early()) check_recovery(fleet);
        if (!stop_early()) check_quiet(fleet);
        if (!stop_early()) check_resources(fleet);
        // Runs even after an early stop, and before the sanitizer reports are read, since some
        // findings, such as leaks, are written only when a process exits.
        fleet.stop_all();
        if (std::string report = fleet.sanitizer_report(); !report.empty())
            violations.add("a sanitizer reported in " + report);

        // Summed after the stop, so that the last report a client makes before it ends can count.
        Stat total;
        for (const auto& c : fleet.clients) total.add(c.total());
        summarize(total, now_ms() - began, fleet);
        bool failed = violations.any() && !interrupted;
        // `keep` wins over `discard`. An interrupted run is not taken as failed, so its directory
        // goes unless `keep` is set.
        if ((failed && !o.discard) || o.keep) dir.keep(failed);
        return interrupted ? 130 : violations.any() ? 1 : 0;
    }

    void summarize(const Stat& t, int64_t took_ms, const Fleet& fleet) {
        int io_thread_servers = 0;
        int io_thread_clients = 0;
        for (int i = 0; i < static_cast<int>(fleet.servers.size()); ++i)
            io_thread_servers += fleet.server_io_threads(i);
        for (int i = 0; i < static_cast<int>(fleet.clients.size()); ++i)
            io_thread_clients += fleet.client_io_threads(i);
        int total_faults = 0;
        std::string kinds;
        // Relies on the values of Fault running from 0 to fault_kinds - 1.
        for (int k = 0; k < fault_kinds; ++k) {
            total_faults += faults[k];
            kinds += std::string(" ") + fault_name(static_cast<Fault>(k)) + "=" +
                     std::to_string(faults[k]);
        }
        kinds += " restarts_checked=" + std::to_string(quiet_restarts);
        // An interruption comes before a violation here, as it does in the exit code.
        const char* result = interrupted ? "INTERRUPTED" : violations.any() ? "FAIL" : "PASS";
        // The pairs read as count x size: by default servers=3x3 for three threads each, and
        // clients=6x12 for 3 threads of 4 channels.
        std::printf(
            "fault campaign: seed=%llu seconds=%lld took_s=%.1f net=%s servers=%zux%d "
            "io_thread_servers=%d clients=%zux%d io_thread_clients=%d sent=%llu matched=%llu "
            "timeout=%llu "
            "send_timeout=%llu reset=%llu "
            "faults=%d%s recovery_ms=%lld quiet_ms=%d server_fds=%ld->%ld server_rss_kb=%ld->%ld "
            "violations=%d result=%s\n",
            static_cast<unsigned long long>(o.seed), static_cast<long long>(o.seconds),
            static_cast<double>(took_ms) / 1000.0, namespaces ? "namespaces" : "loopback",
            fleet.servers.size(), o.server_threads, io_thread_servers, fleet.clients.size(),
            o.client_threads * o.channels, io_thread_clients,
            static_cast<unsigned long long>(t.sent), static_cast<unsigned long long>(t.matched),
            static_cast<unsigned long long>(t.timeout),
            static_cast<unsigned long long>(t.send_timeout),
            static_cast<unsigned long long>(t.reset), total_faults, kinds.c_str(),
            static_cast<long long>(recovery_ms), quiet_ms, fds_before, fds_after, rss_before,
            rss_after, violations.count, result);
        if (violations.any())
            std::printf(
                "fault campaign FAILED, seed %llu: %s (replay: tools/fault-campaign.sh "
                "%lld %llu; logs in %s)\n",
                static_cast<unsigned long long>(o.seed), violations.first.c_str(),
                static_cast<long long>(o.seconds), static_cast<unsigned long long>(o.seed),
                dir.path().c_str());
        std::fflush(stdout);
    }
};

}  // namespace

void remove_stale() {
    Network::remove_stale("/dev/null");
    DIR* d = ::opendir("/tmp");
    if (d == nullptr) return;
    std::vector<std::string> stale;
    std::string prefix = std::string(dir_prefix).substr(5);  // after "/tmp/"
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind(prefix, 0) != 0) continue;
        // atol stops at the dash after the number: "kro-campaign-4242-Ab12Cd" gives 4242.
        pid_t pid = static_cast<pid_t>(std::atol(n.c_str() + prefix.size()));
        std::string path = "/tmp/" + n;
        // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; EPERM means
        // it runs under another user, so its directory stays. Zero and negative ids are ruled out
        // because kill would address process groups.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH &&
            ::access((path + "/failed").c_str(), F_OK) != 0)
            stale.push_back(path);
    }
    ::closedir(d);
    // Removed after the scan, so that entries do not vanish from /tmp while it is being read.
    for (const auto& path : stale) run({"rm", "-rf", path}, "/dev/null");
}

int run_campaign(const Options& options) {
    // Zeroed, so SA_RESTART is not set and a signal can break off a blocking call such as poll.
    // SIGPIPE is ignored further down because children are killed on purpose: writing to the pipe
    // of a dead one then fails with an error instead of ending the campaign.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    remove_stale();
    Run run(options);
    return run.execute();
}

}  // namespace campaign
