// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// payload.hpp - what the campaign's clients ask and its servers answer, and
// the check that a reply answers the very request it was delivered for.
//
// A request has two frames: a header naming the client (and which start of
// it), the channel and the request's number on that channel, and a body of
// random bytes.  The server answers with four frames: the request's header,
// its own name, the checksum of the body it received (hex), and the body
// itself.  The client knows the request in flight on each channel, so a
// reply that answers another request (another channel's, an earlier one
// of this channel, another client's) or that lost bytes on the way is
// seen at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace campaign {

using Frames = std::vector<std::string>;

// A small generator with a seed: the same seed gives the same numbers.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next();
    // A number in [lo, hi].
    int64_t between(int64_t lo, int64_t hi);
    // True with probability percent / 100.
    bool chance(int percent) { return between(0, 99) < percent; }

private:
    uint64_t state_;
};

// FNV-1a, 64 bits.
uint64_t checksum(const std::string& bytes);
std::string hex(uint64_t value);

// The request number `seq` of channel `channel` of client `client` in its
// `start`th start; its body's size and bytes come from `rng`.
Frames make_request(int client, int start, int channel, uint64_t seq, Rng& rng);
// The server's answer to `request`: empty when the request is not of the
// campaign's form (the server then says so).
Frames make_reply(const Frames& request, const std::string& server);
// "" when `reply` answers `request`, else what is wrong with it, in words.
// `server` is set to the name of the server that answered.
std::string check_reply(const Frames& request, const Frames& reply, std::string& server);

}  // namespace campaign
