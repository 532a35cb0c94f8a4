// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// stats.cpp - the table of a socket's counters, by name and as text.
#include "core/stats.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/socket.hpp"
#include "kro.h"

namespace kro {

namespace {

// Decides how stats_text writes an entry: a counter as one "_total" sample from the snapshot's
// values, a gauge as one sample per endpoint from its connections.
enum class Kind { counter, gauge };
enum class Side { both, request, reply };

// A row is tied to its number only by position: row i describes element i of what collect returns.
struct Stat {
    const char* name;
    Kind kind;
    Side side;
    const char* help;
};

// The names are part of the interface (kro.h and the README list them).
constexpr Stat table[] = {
    {"requests_sent", Kind::counter, Side::request, "Requests sent, each once (resends apart)."},
    {"replies_received", Kind::counter, Side::request, "Replies delivered to their requests."},
    {"requests_resent", Kind::counter, Side::request,
     "Requests sent again (KRO_OPTION_REQUEST_RESEND_INTERVAL)."},
    {"requests_timed_out", Kind::counter, Side::request,
     "Requests whose receive ran out of time (KRO_OPTION_RECEIVE_TIMEOUT), each once."},
    {"requests_given_back", Kind::counter, Side::request,
     "Requests a server closing gracefully handed back unhandled."},
    {"requests_abandoned", Kind::counter, Side::request,
     "Requests given up before their reply came (a new send, a close)."},
    {"requests_received", Kind::counter, Side::reply, "Requests taken by a receive."},
    {"replies_sent", Kind::counter, Side::reply, "Replies sent to their clients."},
    {"requests_dropped", Kind::counter, Side::reply,
     "Requests not handled as they were out of time or cancelled."},
    {"connections", Kind::gauge, Side::both, "Connections made and not lost yet."},
    {"connects", Kind::counter, Side::both, "Outgoing connections made (greeted)."},
    {"accepts", Kind::counter, Side::both, "Incoming connections accepted."},
    {"connect_failures", Kind::counter, Side::both, "Attempts to connect that made no connection."},
    {"disconnects", Kind::counter, Side::both, "Connections lost after they were made."},
    {"handshake_failures", Kind::counter, Side::both,
     "Connections that failed their TLS handshake or greeting."},
    {"protocol_errors", Kind::counter, Side::both,
     "Connections dropped for breaking the wire protocol."},
    {"refused", Kind::counter, Side::both, "Peers the allow-lists did not admit."},
    {"messages_sent", Kind::counter, Side::both, "Messages handed to connections."},
    {"messages_received", Kind::counter, Side::both, "Messages received whole from connections."},
    {"bytes_sent", Kind::counter, Side::both,
     "Bytes written to connections, headers, greetings and heartbeats included."},
    {"bytes_received", Kind::counter, Side::both,
     "Bytes read from connections, headers, greetings and heartbeats included."},
};

// For a one-sided entry the two comparisons must agree: a request entry on a request socket gives
// true == true, a reply entry on a reply socket false == false. Any type but KRO_SOCKET_REQUEST
// counts as the reply side.
bool applies(const Stat& s, int type) {
    return s.side == Side::both || (s.side == Side::request) == (type == KRO_SOCKET_REQUEST);
}

// Every value of the table, in its order, from the socket's sums.
std::vector<uint64_t> collect(const Socket& socket, const PipeCounts& pipes,
                              const ChannelCounts& channels) {
    const SocketCounts& s = socket.counts();
    // The order must be that of the table, row for row, and the compiler does not check it. A
    // value put in here without its row, or at another place, makes the names after it report
    // their neighbours' numbers.
    return {
        channels.requests_sent.get(),
        channels.replies_received.get(),
        channels.requests_resent.get(),
        channels.requests_timed_out.get(),
        s.requests_given_back.get(),
        channels.requests_abandoned.get(),
        channels.requests_received.get(),
        channels.replies_sent.get(),
        s.requests_dropped.get(),
        socket.connections(),
        s.connects.get(),
        s.accepts.get(),
        s.connect_failures.get(),
        s.disconnects.get(),
        s.handshake_failures.get(),
        s.protocol_errors.get(),
        s.refused.get(),
        pipes.messages_sent.get(),
        pipes.messages_received.get(),
        pipes.bytes_sent.get(),
        pipes.bytes_received.get(),
    };
}

// A label value, escaped as the text format wants.
std::string escaped(const std::string& value) {
    // Works byte by byte, so the bytes of a multibyte character pass through as they are. For
    // example, a"b comes out as a\"b.
    std::string out;
    for (char ch : value) {
        if (ch == '\\' || ch == '"') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            // A raw line feed would end the sample's line inside the label, so it becomes two
            // characters, a backslash and an n.
            out += "\\n";
        } else {
            out += ch;
        }
    }
    return out;
}

// The help text goes out unescaped, so the table's texts must hold no line feed. For a histogram,
// `name` is the bare name, without _bucket, _sum or _count.
void header(std::string& out, const std::string& name, const char* help, const char* type) {
    out += "# HELP " + name + ' ' + help + '\n';
    out += "# TYPE " + name + ' ' + type + '\n';
}

// `labels` is written as it stands between the braces: the caller has already quoted and escaped
// its values.
void sample(std::string& out, const std::string& name, const std::string& labels,
            const char* value) {
    out += name + '{' + labels + "} " + value + '\n';
}

void sample(std::string& out, const std::string& name, const std::string& labels, uint64_t value) {
    // Room for the largest uint64_t, 20 digits, and the NUL.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    // `text` decays to const char*, which selects the overload above and not this one again.
    sample(out, name, labels, text);
}

// The snapshot's buckets each count only their own range, while the text format wants each to
// include all the smaller ones, so a running sum is written: buckets of 2, 0 and 3 come out as 2,
// 2 and 5.
void histogram(std::string& out, const StatsSnapshot& snap, const std::string& name,
               const char* help, const std::string& labels) {
    header(out, name, help, "histogram");
    uint64_t cumulative = 0;
    // Goes one past the last bound on purpose: the extra bucket has no upper bound and is written
    // as "+Inf".
    for (size_t i = 0; i <= Histogram::bounds_ns.size(); ++i) {
        cumulative += snap.buckets[i];
        char le[32];
        if (i < Histogram::bounds_ns.size()) {
            // Bounds are kept in nanoseconds and written in seconds: 5000000 becomes 0.005. %g
            // keeps six significant digits, so bounds that differ only beyond those would share a
            // label.
            std::snprintf(le, sizeof le, "%g", static_cast<double>(Histogram::bounds_ns[i]) / 1e9);
        } else {
            std::snprintf(le, sizeof le, "+Inf");
        }
        sample(out, name + "_bucket", labels + ",le=\"" + le + '"', cumulative);
    }
    char sum[40];
    // Nine decimals show single nanoseconds. A double holds the sum exactly up to 2^53 ns, about
    // 104 days; above that the last digits are rounded.
    std::snprintf(sum, sizeof sum, "%.9f", static_cast<double>(snap.sum_ns) / 1e9);
    sample(out, name + "_sum", labels, sum);
    // The running sum now covers every bucket, so the count equals the "+Inf" sample, as the
    // format requires.
    sample(out, name + "_count", labels, cumulative);
}

}  // namespace

StatsSnapshot snapshot(const Socket& socket) {
    PipeCounts pipes;
    ChannelCounts channels;
    // Fills both sums, so it has to come before collect and before the durations are read below.
    socket.sum_counts(pipes, channels);
    StatsSnapshot snap;
    snap.type = socket.type();
    // Holds the values of both sides whatever the socket's type; stats_text leaves out those that
    // do not apply.
    snap.values = collect(socket, pipes, channels);
    for (const std::string& ep : socket.endpoints())
        snap.connections.emplace_back(ep, socket.connections(ep));
    for (size_t i = 0; i < snap.buckets.size(); ++i) snap.buckets[i] = channels.durations.bucket(i);
    snap.sum_ns = channels.durations.sum_ns();
    return snap;
}

// Takes the table's bare name, such as "connects", not the "kro_connects_total" of the text.
// `value` is written only when 0 is returned.
int stat(const Socket& socket, const char* name, uint64_t& value) {
    for (size_t i = 0; i < std::size(table); ++i) {
        if (std::strcmp(table[i].name, name) != 0) continue;
        if (!applies(table[i], socket.type())) return EINVAL;
        PipeCounts pipes;
        ChannelCounts channels;
        socket.sum_counts(pipes, channels);
        // The row's index picks the value, so a lookup by name relies on the same shared order as
        // the text.
        value = collect(socket, pipes, channels)[i];
        return 0;
    }
    return EINVAL;
}

// Reads nothing but the snapshot and the constant table, so it needs no access to the socket.
std::string stats_text(const StatsSnapshot& snap) {
    const bool request = snap.type == KRO_SOCKET_REQUEST;
    const std::string labels = request ? "type=\"request\"" : "type=\"reply\"";
    std::string out;
    for (size_t i = 0; i < std::size(table); ++i) {
        const Stat& s = table[i];
        if (!applies(s, snap.type)) continue;
        std::string name = std::string("kro_") + s.name;
        if (s.kind == Kind::gauge) {
            // Per endpoint: where the connections are.
            header(out, name, s.help, "gauge");
            // A socket without endpoints gets the two header lines and no sample. The total over
            // the socket, which stat returns for this name, is not written.
            for (const auto& [ep, count] : snap.connections)
                sample(out, name, labels + ",endpoint=\"" + escaped(ep) + '"', count);
            continue;
        }
        // Added before the header, so that the HELP, TYPE and sample lines carry the same name.
        name += "_total";
        header(out, name, s.help, "counter");
        sample(out, name, labels, snap.values[i]);
    }
    // Both types fill the same buckets, but what they time differs, hence a name for each.
    if (request) {
        histogram(out, snap, "kro_request_duration_seconds",
                  "Time from a request's send to its reply.", labels);
    } else {
        histogram(out, snap, "kro_request_handling_seconds",
                  "Time from a request's receive to its reply's send.", labels);
    }
    return out;
}

}  // namespace kro
