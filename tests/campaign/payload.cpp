// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// payload.cpp - see payload.hpp.
#include "payload.hpp"

#include <cstdio>

namespace campaign {

uint64_t Rng::next() {
    // splitmix64
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

int64_t Rng::between(int64_t lo, int64_t hi) {
    // An empty or reversed range gives lo without a draw, so the generator does not advance; this
    // also keeps the divisor below from being zero when hi is lo - 1.
    if (hi <= lo) return lo;
    // For between(0, 99) the remainder is next() % 100, so chance(2) holds when it is 0 or 1.
    return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
}

uint64_t checksum(const std::string& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : bytes) {
        // Plain char may be signed: without the cast a byte of 0xff would widen to all ones and
        // flip the upper 56 bits of h too.
        h ^= static_cast<uint8_t>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string hex(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

Frames make_request(int client, int start, int channel, uint64_t seq, Rng& rng) {
    // Built by appending (GCC 12's -O3 misreads the operator+ chain as an
    // overlapping copy, -Wrestrict).
    std::string header = "c";
    // Client 3, start 1, channel 2 and request 17 give c3.1/2#17; make_reply() looks for the
    // leading c.
    header += std::to_string(client);
    header += '.';
    header += std::to_string(start);
    header += '/';
    header += std::to_string(channel);
    header += '#';
    header += std::to_string(seq);
    // Mostly small bodies, now and then an empty one or one large enough
    // to take the path of large frames (read straight into the receiver's
    // buffer).
    size_t size = rng.chance(2)   ? static_cast<size_t>(rng.between(65536, 150000))
                  : rng.chance(5) ? 0
                                  : static_cast<size_t>(rng.between(1, 1500));
    std::string body(size, '\0');
    // A draw fills up to eight bytes, lowest first: a body of 10 bytes takes two draws and uses
    // two bytes of the second.
    for (size_t i = 0; i < size; i += 8) {
        uint64_t r = rng.next();
        for (size_t k = 0; k < 8 && i + k < size; ++k)
            body[i + k] = static_cast<char>(r >> (8 * k));
    }
    return {header, body};
}

Frames make_reply(const Frames& request, const std::string& server) {
    if (request.size() != 2 || request[0].empty() || request[0][0] != 'c') return {};
    return {request[0], server, hex(checksum(request[1])), request[1]};
}

std::string check_reply(const Frames& request, const Frames& reply, std::string& server) {
    server.clear();
    if (reply.size() != 4)
        return "a reply of " + std::to_string(reply.size()) + " frames (4 expected) to " +
               request[0];
    server = reply[1];
    // The header comes first, since a reply to another request would usually fail the checks below
    // too and pass for damage.
    if (reply[0] != request[0])
        return "the reply to " + reply[0] + " (from " + server + ") was delivered to " + request[0];
    // A mismatch here means the server hashed other bytes than were sent; once it passes, a
    // differing body below points at the way back.
    if (reply[2] != hex(checksum(request[1])))
        return "the server " + server + " saw another body for " + request[0] + " (checksum " +
               reply[2] + ", sent " + hex(checksum(request[1])) + ")";
    if (reply[3] != request[1])
        return "the body of the reply to " + request[0] + " from " + server + " differs (" +
               std::to_string(reply[3].size()) + " bytes, " + std::to_string(request[1].size()) +
               " sent)";
    return "";
}

}  // namespace campaign
