// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fleet.hpp - the campaign's servers and clients as it sees them: started,
// killed, stopped and started again at its word; their lines read (a
// client's counts, a server's endpoint, anything violated); their deaths
// noticed, and told from the ones the campaign caused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "campaign.hpp"
#include "processes.hpp"

namespace campaign {

// The first thing that went wrong, in words, and how many did.
struct Violations {
    std::string first;
    int count = 0;
    int64_t origin_ms = 0;  // violations say when they happened from this
    void add(const std::string& what);
    bool any() const { return count > 0; }
};

// A client's counts, as it reports them.
struct Stat {
    uint64_t sent = 0, matched = 0, timeout = 0, send_timeout = 0, reset = 0;
    int64_t stale = 0;  // see client.cpp
    int channel = -1;
    void add(const Stat& other);
    static bool parse(const std::string& line, Stat& out);
};

enum class State { down, starting, up };

struct Server {
    std::string name;
    std::string netns;     // "" for the campaign's own
    std::string tcp_bind;  // what it binds: port 0 at first, then the port it got
    std::string tcp_endpoint;
    std::string ipc_endpoint;
    std::string log;
    Child child;
    State state = State::down;
    bool stopped = false;
    int starts = 0;
    int64_t started_ms = 0;
    int base_fds = -1;
    long base_rss_kb = 0;
};

struct Client {
    int index = 0;
    bool ipc = false;
    std::string netns;
    std::string log;
    Child child;
    State state = State::down;
    int starts = 0;
    Stat current;   // of the running process
    Stat finished;  // of the processes before it
    int64_t last_report_ms = 0;
    bool done = false;
    Stat total() const {
        Stat t = finished;
        t.add(current);
        return t;
    }
};

class Fleet {
public:
    Fleet(const Options& options, std::string dir, Violations& violations);
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;
    ~Fleet();

    std::vector<Server> servers;
    std::vector<Client> clients;

    // Adds a server whose tcp endpoint is `tcp_bind` ("-" for none) and a
    // client over tcp or ipc, in namespace `netns`.
    void add_server(const std::string& netns, const std::string& tcp_bind);
    void add_client(const std::string& netns, bool ipc);

    // Starts server i (again); it is up once it says where it is bound.
    void start_server(int i);
    // Whether server `i` runs with an I/O thread (KRO_CONTEXT_IO_THREADS 1),
    // chosen from the seed: every other server, so that a campaign of two
    // servers or more has both kinds whatever its seed.
    int server_io_threads(int i) const {
        return static_cast<int>((options_.seed + static_cast<uint64_t>(i)) % 2);
    }
    // The same for client `i`, the other way round.
    int client_io_threads(int i) const { return 1 - server_io_threads(i); }
    // Starts client i (again); the servers must be up (their endpoints known).
    void start_client(int i);
    void kill_server(int i);
    // Server i closes its reply socket gracefully and binds a new one to
    // the same endpoints, as a new process would.
    void restart_server(int i);
    void kill_client(int i);
    void stop_server(int i, bool stop);

    // Reads every child's lines and reaps those that ended, for up to
    // `timeout_ms`; a child that ended by no doing of the campaign, or
    // says it saw a violation, is a violation.
    void pump(int timeout_ms);
    bool all_up() const;

    // Asks every client, then every server, to finish, and waits (bounded)
    // for each to exit 0.
    void stop_all();
    // The first sanitizer report in any child's log, or "".
    std::string sanitizer_report() const;

private:
    void on_line(Server& s, const std::string& line);
    void on_line(Client& c, const std::string& line);
    void reap();
    std::string endpoints_for(bool ipc) const;

    const Options& options_;
    std::string dir_;
    Violations& violations_;
    bool stopping_ = false;
};

}  // namespace campaign
