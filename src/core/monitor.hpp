// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// monitor.hpp - a socket's events for a reader (kro_monitor): endpoints
// bound, connections made, refused, failed and lost, the socket closed.
//
// Each event is a line of text, "EVENT ENDPOINT [PEER][: REASON]", queued in
// every monitor of the socket.  A monitor's queue is bounded: when it is
// full the oldest event goes, and the reader is told how many went before
// the next one it gets.  A monitor outlives its socket: once the socket has
// closed it holds the "closed" event and what was before it, and then its
// receives fail.  Its descriptor (an eventfd) is readable while an event
// waits or the socket has closed, so that kro_poll and the reader's own
// event loop can wait on it.
//
// The socket posts under its context's lock; the reader takes with no lock
// but the monitor's own, which is taken last of all locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kro {

class Socket;

// The events a socket tells, and their names.
enum class Event {
    listening,         // a bind: ENDPOINT as bound
    accepted,          // a connection taken on ENDPOINT from PEER (its address, over IP)
    connected,         // a connection to ENDPOINT made and greeted
    disconnected,      // a connection made before was lost: REASON
    connect_failed,    // an attempt to connect to ENDPOINT made no connection: REASON
    refused,           // a peer the allow-lists do not admit, closed at once
    handshake_failed,  // a connection that failed before its greeting (TLS, time-out)
    resolved,          // a name connected to resolved: PEER its addresses
    given_back,        // a server closing handed requests back: REASON how many
    closed,            // the socket closed: the monitor's last event
};
const char* event_name(Event event);

class Monitor {
public:
    // `capacity`: the events kept for a reader that falls behind.
    explicit Monitor(Socket* socket, size_t capacity = default_capacity);
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;
    ~Monitor();
    static constexpr size_t default_capacity = 1000;

    // 0, or the errno of a failure to make the descriptor.
    int error() const { return fd_ < 0 ? errno_ : 0; }
    int fd() const { return fd_; }

    // ---- for the socket, under its context's lock
    void post(std::string text);
    // The socket closed: `text` is the last event.
    void end(std::string text);
    // Whether the reader closed the monitor: the socket forgets it.
    bool reader_gone() const;

    // ---- for the reader
    // The next event into `out`: 0, EAGAIN while none waits, ENOTSOCK once
    // the socket has closed and every event was taken.  After events were
    // lost, the next one taken is "lost N".
    int take(std::string& out);
    // KRO_POLLIN while an event waits, KRO_POLLERR once nothing more can come.
    int events() const;
    // The socket, or nullptr once it has closed.
    Socket* socket() const;
    void close_reader();
    // The options a monitor has: its receive time-out and its capacity.
    int receive_timeout() const;
    void set_receive_timeout(int ms);
    size_t capacity() const;
    void set_capacity(size_t capacity);

private:
    // The descriptor reflects the queue; under mutex_.
    void sync_fd();

    mutable std::mutex mutex_;
    Socket* socket_;
    std::deque<std::string> queue_;
    size_t capacity_;
    uint64_t lost_ = 0;
    bool ended_ = false;
    bool reader_gone_ = false;
    bool signalled_ = false;
    int receive_timeout_ = -1;
    int fd_ = -1;
    int errno_ = 0;
};

// The monitors of one socket, and the one place its events are told.
class Monitors {
public:
    bool empty() const { return list_.empty(); }
    // Adds a monitor, letting go of those their readers closed.
    void add(std::shared_ptr<Monitor> monitor);
    // Tells every monitor "EVENT ENDPOINT[ PEER][: REASON]".
    void tell(Event event, const std::string& endpoint, const std::string& peer = {},
              const std::string& reason = {});
    // The socket closed: every monitor gets "closed" and is let go.
    void end_all();

private:
    std::vector<std::shared_ptr<Monitor>> list_;
};

}  // namespace kro
