// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// counters.hpp - what a socket counts (kro_stat, kro_stats_text).
//
// Counting must cost next to nothing on the message path, so nothing is
// counted in one place that every thread writes: each connection counts its
// own messages and bytes, each channel its own requests, replies and
// durations, and the socket the rarer connection events.  Reading sums
// them (under the context's lock, which keeps the lists of connections and
// channels still), and the socket keeps what connections and channels that
// went had counted.  Every writer holds the context's lock (the system
// calls a connection makes without it are counted once it is taken again),
// so an add is a relaxed load and store, with no locked instruction; the
// count is still atomic, for a reader that looks without the lock.  Built
// with KRO_COUNTERS=OFF (KRO_NO_COUNTERS), every add is nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "event/ticks.hpp"

namespace kro {

#ifdef KRO_NO_COUNTERS
inline constexpr bool counting = false;
#else
inline constexpr bool counting = true;
#endif

class Counter {
public:
    // The caller holds the context's lock.
    void add(uint64_t n = 1) {
        if constexpr (counting)
            value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    uint64_t get() const { return value_.load(std::memory_order_relaxed); }
    void merge(const Counter& other) { add(other.get()); }

private:
    std::atomic<uint64_t> value_{0};
};

// Durations in buckets, in nanoseconds; exported in seconds.
class Histogram {
public:
    // The upper bounds of the buckets, in nanoseconds (exported in
    // seconds); a last one, +Inf, takes the rest.  From 50 us (a round trip
    // on one machine) to 10 s.
    static constexpr std::array<uint64_t, 14> bounds_ns = {
        50'000,      100'000,     250'000,       500'000,       1'000'000,
        2'500'000,   5'000'000,   10'000'000,    25'000'000,    50'000'000,
        100'000'000, 500'000'000, 1'000'000'000, 10'000'000'000};
    void observe(uint64_t ns) {
        if constexpr (counting) {
            size_t i = 0;
            while (i < bounds_ns.size() && ns > bounds_ns[i]) ++i;
            buckets_[i].add();
            sum_ns_.add(ns);
        }
    }
    // The time from `start` (a reading of ticks::now()) to now; nothing
    // when counting is compiled out.
    void observe_since(uint64_t start) {
        if constexpr (counting) observe(ticks::ns_between(start, ticks::now()));
    }
    void merge(const Histogram& other) {
        for (size_t i = 0; i < buckets_.size(); ++i) buckets_[i].merge(other.buckets_[i]);
        sum_ns_.merge(other.sum_ns_);
    }
    // The count in bucket i alone (not cumulative); i == bounds_ns.size() is +Inf.
    uint64_t bucket(size_t i) const { return buckets_[i].get(); }
    uint64_t count() const {
        uint64_t n = 0;
        for (const Counter& b : buckets_) n += b.get();
        return n;
    }
    uint64_t sum_ns() const { return sum_ns_.get(); }

private:
    std::array<Counter, bounds_ns.size() + 1> buckets_;
    Counter sum_ns_;
};

// One connection's: messages and bytes as they cross it.  Bytes are those
// written to and read from the connection, the wire format's headers,
// greetings and heartbeats included.
struct PipeCounts {
    Counter messages_sent;
    Counter messages_received;
    Counter bytes_sent;
    Counter bytes_received;
    void merge(const PipeCounts& o) {
        messages_sent.merge(o.messages_sent);
        messages_received.merge(o.messages_received);
        bytes_sent.merge(o.bytes_sent);
        bytes_received.merge(o.bytes_received);
    }
};

// One channel's exchanges.  A request socket's channels count requests_*
// and replies_received and time their requests; a reply socket's count
// requests_received and replies_sent and time their handling.
struct ChannelCounts {
    Counter requests_sent;
    Counter replies_received;
    Counter requests_resent;
    Counter requests_timed_out;
    Counter requests_abandoned;
    Counter requests_received;
    Counter replies_sent;
    Histogram durations;
    void merge(const ChannelCounts& o) {
        requests_sent.merge(o.requests_sent);
        replies_received.merge(o.replies_received);
        requests_resent.merge(o.requests_resent);
        requests_timed_out.merge(o.requests_timed_out);
        requests_abandoned.merge(o.requests_abandoned);
        requests_received.merge(o.requests_received);
        replies_sent.merge(o.replies_sent);
        durations.merge(o.durations);
    }
};

// The socket's own: connections as they come and go, under the context's
// lock.
struct SocketCounts {
    Counter connects;          // outgoing connections made (greeted)
    Counter accepts;           // incoming connections taken
    Counter connect_failures;  // outgoing attempts that made no connection
    Counter disconnects;       // connections lost after they were made
    Counter handshake_failures;
    Counter protocol_errors;
    Counter refused;  // by the allow-lists
    // Requests a server closing gracefully handed back unhandled, as none
    // of its channels had taken them (request sockets), and requests not
    // handled because they were out of time or their sender cancelled them
    // (reply sockets): the one place that counts each.
    Counter requests_given_back;
    Counter requests_dropped;
    void count_given_back(uint64_t n = 1) { requests_given_back.add(n); }
    void count_dropped(uint64_t n = 1) { requests_dropped.add(n); }
};

}  // namespace kro
