// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fleet.cpp - see fleet.hpp.
#include "fleet.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "../stress_support.hpp"
#include "children.hpp"
#include "timing.hpp"

namespace campaign {

// Keeps the text of the first violation only, while each one is counted and printed to stderr at
// once. The time is relative to origin_ms: with origin_ms 10000 and a clock of 12345, the text
// begins "at 2.345 s: ".
void Violations::add(const std::string& what) {
    char when[32];
    std::snprintf(when, sizeof when,
                  "at %.3f s: ", static_cast<double>(now_ms() - origin_ms) / 1000);
    if (count++ == 0) first = when + what;
    std::fprintf(stderr, "fault campaign: violation %s%s\n", when, what.c_str());
}

// Leaves stale and channel alone, since they are not sums; a client's total() therefore carries
// the values held in finished, not the running process's.
void Stat::add(const Stat& o) {
    sent += o.sent;
    matched += o.matched;
    timeout += o.timeout;
    send_timeout += o.send_timeout;
    reset += o.reset;
}

// Fills out only when all seven fields convert, in this order, so a cut-off or unrelated line
// leaves it untouched. The locals exist to match the %llu and %lld conversions exactly, whatever
// type uint64_t is on the platform.
bool Stat::parse(const std::string& line, Stat& out) {
    unsigned long long sent, matched, timeout, send_timeout, reset;
    long long stale;
    int channel;
    if (std::sscanf(line.c_str(),
                    "stat sent=%llu matched=%llu timeout=%llu send_timeout=%llu reset=%llu "
                    "stale=%lld channel=%d",
                    &sent, &matched, &timeout, &send_timeout, &reset, &stale, &channel) != 7)
        return false;
    out.sent = sent;
    out.matched = matched;
    out.timeout = timeout;
    out.send_timeout = send_timeout;
    out.reset = reset;
    out.stale = stale;
    out.channel = channel;
    return true;
}

// Options and violations are held by reference, so both must outlive the fleet; stop_all may still
// add violations late.
Fleet::Fleet(const Options& options, std::string dir, Violations& violations)
    : options_(options), dir_(std::move(dir)), violations_(violations) {}

Fleet::~Fleet() {
    for (auto& c : clients) c.child.kill_now();
    for (auto& s : servers) {
        // The running() check comes first because kill() with a pid of 0 or below would signal a
        // whole group of processes.
        if (s.stopped && s.child.running()) ::kill(s.child.pid(), SIGCONT);
        s.child.kill_now();
    }
}

// Only records the server, which stays down until start_server. Its position in the vector becomes
// its number, so the first is s0 with s0.ipc and s0.log in the directory. Adding may move the
// elements, so references to earlier servers do not survive it.
void Fleet::add_server(const std::string& netns, const std::string& tcp_bind) {
    Server s;
    int i = static_cast<int>(servers.size());
    s.name = numbered('s', i);
    s.netns = netns;
    s.tcp_bind = tcp_bind;
    s.ipc_endpoint = "ipc://" + dir_ + "/" + s.name + ".ipc";
    s.log = dir_ + "/" + s.name + ".log";
    servers.push_back(std::move(s));
}

void Fleet::add_client(const std::string& netns, bool ipc) {
    Client c;
    c.index = static_cast<int>(clients.size());
    c.ipc = ipc;
    c.netns = netns;
    c.log = dir_ + "/c" + std::to_string(c.index) + ".log";
    clients.push_back(std::move(c));
}

// If the start fails, state and starts keep their old values and the failure is recorded as a
// violation. Otherwise the server is only starting; on_line moves it to up when its "bound " line
// is read by pump.
void Fleet::start_server(int i) {
    Server& s = servers[static_cast<size_t>(i)];
    std::string err = s.child.start(
        {"server", s.name, s.tcp_bind, s.ipc_endpoint, std::to_string(options_.server_threads),
         std::to_string(server_io_threads(i))},
        s.netns, s.log);
    if (!err.empty()) {
        violations_.add("server " + s.name + " could not be started: " + err);
        return;
    }
    s.state = State::starting;
    s.stopped = false;
    s.started_ms = now_ms();
    ++s.starts;
}

// Builds the comma-separated list handed to a client. A server without a tcp endpoint, marked "-"
// or still empty because it has not reported yet, is skipped: "A", "-" and "B" give "A,B". The ipc
// endpoints are known from add_server on.
std::string Fleet::endpoints_for(bool ipc) const {
    std::string list;
    for (const auto& s : servers) {
        std::string ep = ipc ? s.ipc_endpoint : s.tcp_endpoint;
        if (ep.empty() || ep == "-") continue;
        if (!list.empty()) list += ',';
        list += ep;
    }
    return list;
}

void Fleet::start_client(int i) {
    Client& c = clients[static_cast<size_t>(i)];
    // The last process's counts are banked before current is cleared, or total() would lose them.
    // If the start then fails, a later try adds only zeros, so nothing is counted twice.
    c.finished.add(c.current);
    c.current = Stat{};
    std::string err =
        c.child.start({"client", std::to_string(c.index), std::to_string(c.starts),
                       endpoints_for(c.ipc), std::to_string(options_.client_threads),
                       std::to_string(options_.channels), std::to_string(options_.seed),
                       std::to_string(options_.pace_ms), std::to_string(client_io_threads(i))},
                      c.netns, c.log);
    if (!err.empty()) {
        violations_.add("client c" + std::to_string(i) + " could not be started: " + err);
        return;
    }
    c.state = State::up;
    c.done = false;
    // Silence is measured from the start, so a new process gets the full allowance for its first
    // report.
    c.last_report_ms = now_ms();
    c.current.stale = 0;  // no channel answered yet
    ++c.starts;
}

void Fleet::kill_server(int i) {
    Server& s = servers[static_cast<size_t>(i)];
    s.child.kill_now();
    // With the state down, pump no longer expects a "bound " line from this server, and all_up is
    // false until it has been started and has reported again.
    s.state = State::down;
    s.stopped = false;
}

// The process lives on, so starts and state do not change; the new "bound " line is checked
// against the endpoint already known.
void Fleet::restart_server(int i) {
    Server& s = servers[static_cast<size_t>(i)];
    if (s.child.running()) s.child.tell("restart");
}

void Fleet::kill_client(int i) {
    Client& c = clients[static_cast<size_t>(i)];
    // Lines it wrote before it died still count.
    c.child.read_available();
    for (std::string line; c.child.next_line(line);) on_line(c, line);
    c.child.kill_now();
    c.state = State::down;
}

void Fleet::stop_server(int i, bool stop) {
    Server& s = servers[static_cast<size_t>(i)];
    // The child must be running for its pid to be a valid target. A server held by SIGSTOP keeps
    // its state, which is why all_up looks at stopped as well.
    if (!s.child.running()) return;
    ::kill(s.child.pid(), stop ? SIGSTOP : SIGCONT);
    s.stopped = stop;
}

void Fleet::on_line(Server& s, const std::string& line) {
    if (line.rfind("bound ", 0) == 0) {
        std::string bound = line.substr(6);
        // The first report fixes the endpoint for the rest of the campaign. Clients were given
        // that address when they started, so a server that later reports another one is a
        // violation, though it still counts as up.
        if (s.tcp_endpoint.empty()) {
            s.tcp_endpoint = bound;
            s.tcp_bind = bound;  // a restart binds the same port
        } else if (bound != s.tcp_endpoint) {
            violations_.add("server " + s.name + " came back at " + bound + ", not " +
                            s.tcp_endpoint);
        }
        s.state = State::up;
    } else if (line.rfind("violation ", 0) == 0) {
        violations_.add(line.substr(10));
    }
}

void Fleet::on_line(Client& c, const std::string& line) {
    Stat stat;
    if (Stat::parse(line, stat)) {
        // A report replaces the previous one instead of adding to it, because its counts run from
        // the start of the process.
        c.current = stat;
        c.last_report_ms = now_ms();
    } else if (line == "done") {
        c.done = true;
    } else if (line.rfind("violation ", 0) == 0) {
        violations_.add("client c" + std::to_string(c.index) + ": " + line.substr(10));
    }
}

void Fleet::pump(int timeout_ms) {
    // The list is rebuilt on each call because children come and go between calls. The poll is
    // only a wait: all children are read afterwards whatever it returned, and a timeout of 0 skips
    // it.
    std::vector<pollfd> fds;
    for (auto& s : servers)
        if (s.child.out_fd() >= 0) fds.push_back({s.child.out_fd(), POLLIN, 0});
    for (auto& c : clients)
        if (c.child.out_fd() >= 0) fds.push_back({c.child.out_fd(), POLLIN, 0});
    if (timeout_ms > 0) ::poll(fds.data(), fds.size(), timeout_ms);
    for (auto& s : servers) {
        s.child.read_available();
        for (std::string line; s.child.next_line(line);) on_line(s, line);
        if (s.state == State::starting && now_ms() - s.started_ms > 10000 + timing::lateness) {
            violations_.add("server " + s.name + " did not say where it is bound within " +
                            std::to_string(now_ms() - s.started_ms) + " ms of its start");
            s.started_ms = now_ms();  // said once per start
        }
    }
    for (auto& c : clients) {
        c.child.read_available();
        for (std::string line; c.child.next_line(line);) on_line(c, line);
        // The clock is reset after a report, so one silence is not reported on each pump but again
        // only after another full report_silence. Once stop_all has begun, silence is expected.
        if (c.state == State::up && !stopping_ &&
            now_ms() - c.last_report_ms > timing::report_silence) {
            violations_.add("client c" + std::to_string(c.index) + " has said nothing for " +
                            std::to_string(now_ms() - c.last_report_ms) + " ms");
            c.last_report_ms = now_ms();
        }
    }
    // Comes after the reading, so that a child's own words about a violation are recorded ahead of
    // its death.
    reap();
}

void Fleet::reap() {
    // Adds the sanitizer's report from the child's log, if there is one, so that the violation
    // gives the cause along with the exit status.
    auto died = [&](const std::string& who, pid_t pid, int status, const std::string& log) {
        std::string report = campaign::sanitizer_report(log);
        violations_.add(who + " (pid " + std::to_string(pid) + ") " +
                        stress::describe_status(status) + " by no doing of the campaign" +
                        (report.empty() ? "" : ": " + report));
    };
    for (auto& s : servers) {
        pid_t pid = s.child.pid();
        int status = 0;
        if (s.child.ended(status) && !stopping_) {
            died("server " + s.name, pid, status, s.log);
            s.state = State::down;
        }
    }
    for (auto& c : clients) {
        pid_t pid = c.child.pid();
        int status = 0;
        if (c.child.ended(status) && !stopping_) {
            died("client c" + std::to_string(c.index), pid, status, c.log);
            c.state = State::down;
        }
    }
}

// An empty fleet counts as up.
bool Fleet::all_up() const {
    for (const auto& s : servers)
        if (s.state != State::up || s.stopped) return false;
    for (const auto& c : clients)
        if (c.state != State::up) return false;
    return true;
}

// Clients stop first, while the servers can still answer requests under way. All clients are told
// before the first is waited for, so they wind down together. stopping_ stays set from here on,
// and finish judges the exits instead of reap.
void Fleet::stop_all() {
    stopping_ = true;
    // Waits (bounded) for a child asked to stop, reading its last lines.
    auto finish = [&](Child& child, const std::string& who, const std::string& log,
                      const std::function<void(const std::string&)>& on) {
        if (!child.running()) return;
        // Room for a send and a receive that each run to their time-out and end late. The bound is
        // counted per child from when its turn comes, so several hanging children add up.
        int bound = timing::send_timeout + timing::receive_timeout + 2 * timing::lateness;
        int64_t deadline = now_ms() + bound;
        int status = 0;
        bool ended = false;
        // Waits in slices of at most 100 ms, so that an exit is noticed soon even when no output
        // arrives.
        while (!ended && now_ms() < deadline) {
            pollfd p{child.out_fd(), POLLIN, 0};
            ::poll(&p, 1, 100);
            child.read_available();
            for (std::string line; child.next_line(line);) on(line);
            ended = child.ended(status);
        }
        if (!ended) {
            violations_.add(who + " did not exit within " + std::to_string(bound) +
                            " ms of being asked to stop");
            child.kill_now();
            return;
        }
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            std::string report = campaign::sanitizer_report(log);
            violations_.add(who + " " + stress::describe_status(status) + " when asked to stop" +
                            (report.empty() ? "" : ": " + report));
        }
    };
    for (auto& c : clients) c.child.tell("stop");
    for (auto& c : clients)
        finish(c.child, "client c" + std::to_string(c.index), c.log,
               [&](const std::string& line) { on_line(c, line); });
    for (size_t i = 0; i < servers.size(); ++i) {
        // A process held by SIGSTOP cannot read the request, so it is continued first; otherwise
        // it would run into the bound and be killed.
        if (servers[i].stopped) stop_server(static_cast<int>(i), false);
        servers[i].child.tell("stop");
    }
    for (auto& s : servers)
        finish(s.child, "server " + s.name, s.log,
               [&](const std::string& line) { on_line(s, line); });
}

// First means first in fleet order, servers before clients, not first in time.
std::string Fleet::sanitizer_report() const {
    for (const auto& s : servers)
        if (std::string r = campaign::sanitizer_report(s.log); !r.empty()) return s.name + ": " + r;
    for (const auto& c : clients)
        if (std::string r = campaign::sanitizer_report(c.log); !r.empty())
            return numbered('c', c.index) + ": " + r;
    return "";
}

}  // namespace campaign
