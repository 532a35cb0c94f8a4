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

enum class Kind { counter, gauge };
enum class Side { both, request, reply };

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

bool applies(const Stat& s, int type) {
    return s.side == Side::both || (s.side == Side::request) == (type == KRO_SOCKET_REQUEST);
}

// Every value of the table at once, in its order.
struct Values {
    uint64_t v[std::size(table)] = {};
};

Values collect(const Socket& socket) {
    PipeCounts pipes;
    ChannelCounts channels;
    socket.sum_counts(pipes, channels);
    const SocketCounts& s = socket.counts();
    Values out;
    uint64_t* v = out.v;
    *v++ = channels.requests_sent.get();
    *v++ = channels.replies_received.get();
    *v++ = channels.requests_resent.get();
    *v++ = channels.requests_timed_out.get();
    *v++ = s.requests_given_back.get();
    *v++ = channels.requests_abandoned.get();
    *v++ = channels.requests_received.get();
    *v++ = channels.replies_sent.get();
    *v++ = s.requests_dropped.get();
    *v++ = socket.connections();
    *v++ = s.connects.get();
    *v++ = s.accepts.get();
    *v++ = s.connect_failures.get();
    *v++ = s.disconnects.get();
    *v++ = s.handshake_failures.get();
    *v++ = s.protocol_errors.get();
    *v++ = s.refused.get();
    *v++ = pipes.messages_sent.get();
    *v++ = pipes.messages_received.get();
    *v++ = pipes.bytes_sent.get();
    *v++ = pipes.bytes_received.get();
    return out;
}

// A label value, escaped as the text format wants.
std::string escaped(const std::string& value) {
    std::string out;
    for (char ch : value) {
        if (ch == '\\' || ch == '"') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else {
            out += ch;
        }
    }
    return out;
}

void header(std::string& out, const std::string& name, const char* help, const char* type) {
    out += "# HELP " + name + ' ' + help + '\n';
    out += "# TYPE " + name + ' ' + type + '\n';
}

void sample(std::string& out, const std::string& name, const std::string& labels,
            const char* value) {
    out += name + '{' + labels + "} " + value + '\n';
}

void sample(std::string& out, const std::string& name, const std::string& labels, uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    sample(out, name, labels, text);
}

void histogram(std::string& out, const Histogram& h, const std::string& name, const char* help,
               const std::string& labels) {
    header(out, name, help, "histogram");
    uint64_t cumulative = 0;
    for (size_t i = 0; i <= Histogram::bounds.size(); ++i) {
        cumulative += h.bucket(i);
        char le[32];
        if (i < Histogram::bounds.size()) {
            std::snprintf(le, sizeof le, "%g", Histogram::bounds[i]);
        } else {
            std::snprintf(le, sizeof le, "+Inf");
        }
        sample(out, name + "_bucket", labels + ",le=\"" + le + '"', cumulative);
    }
    char sum[40];
    std::snprintf(sum, sizeof sum, "%.9f", static_cast<double>(h.sum_ns()) / 1e9);
    sample(out, name + "_sum", labels, sum);
    sample(out, name + "_count", labels, cumulative);
}

}  // namespace

int stat(const Socket& socket, const char* name, uint64_t& value) {
    for (size_t i = 0; i < std::size(table); ++i) {
        if (std::strcmp(table[i].name, name) != 0) continue;
        if (!applies(table[i], socket.type())) return EINVAL;
        value = collect(socket).v[i];
        return 0;
    }
    return EINVAL;
}

std::string stats_text(const Socket& socket) {
    const bool request = socket.type() == KRO_SOCKET_REQUEST;
    const std::string labels = request ? "type=\"request\"" : "type=\"reply\"";
    const Values values = collect(socket);
    std::string out;
    for (size_t i = 0; i < std::size(table); ++i) {
        const Stat& s = table[i];
        if (!applies(s, socket.type())) continue;
        std::string name = std::string("kro_") + s.name;
        if (s.kind == Kind::gauge) {
            // Per endpoint: where the connections are.
            header(out, name, s.help, "gauge");
            for (const std::string& ep : socket.endpoints())
                sample(out, name, labels + ",endpoint=\"" + escaped(ep) + '"',
                       socket.connections(ep));
            continue;
        }
        name += "_total";
        header(out, name, s.help, "counter");
        sample(out, name, labels, values.v[i]);
    }
    PipeCounts pipes;
    ChannelCounts channels;
    socket.sum_counts(pipes, channels);
    if (request) {
        histogram(out, channels.durations, "kro_request_duration_seconds",
                  "Time from a request's send to its reply.", labels);
    } else {
        histogram(out, channels.durations, "kro_request_handling_seconds",
                  "Time from a request's receive to its reply's send.", labels);
    }
    return out;
}

}  // namespace kro
