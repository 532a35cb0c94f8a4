// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// reversing_server - a reply server for tests/krocat_test.sh that answers
// requests out of the order they came in, so that a client printing
// replies as they arrive, rather than in the order of its requests, shows:
//
//   reversing_server ENDPOINT K ROUNDS
//
// Binds a reply socket to ENDPOINT and, ROUNDS times, takes K requests on
// K channels (the first request on the first channel, and so on), then
// answers them last first, each with "ROUND.I": its round and the place it
// was taken in, from 1.  A client must thus have K requests in flight at
// once, or the round never ends.  Exits 0 once every round is answered;
// 1, saying why on standard error, when a call fails or a request does
// not come within 20 s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <kro.hpp>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace std::chrono_literals;

int serve(const std::string& endpoint, int k, int rounds) {
    kro::context ctx;
    kro::socket rep(ctx, kro::socket_type::reply);
    rep.set_receive_timeout(20s);  // a bound, should the client never ask
    rep.bind(endpoint);
    std::vector<kro::channel> channels;
    channels.reserve(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i) channels.emplace_back(rep);
    for (int round = 1; round <= rounds; ++round) {
        for (int i = 0; i < k; ++i) {
            if (!channels[static_cast<size_t>(i)].recv_message()) {
                std::fprintf(stderr, "reversing_server: round %d: request %d did not come\n", round,
                             i + 1);
                return 1;
            }
        }
        for (int i = k; i >= 1; --i) {
            if (!channels[static_cast<size_t>(i - 1)].send(std::to_string(round) + "." +
                                                           std::to_string(i))) {
                std::fprintf(stderr, "reversing_server: round %d: reply %d not sent\n", round, i);
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int k = argc == 4 ? std::atoi(argv[2]) : 0;
    int rounds = argc == 4 ? std::atoi(argv[3]) : 0;
    if (k < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: reversing_server ENDPOINT K ROUNDS\n");
        return 2;
    }
    try {
        return serve(argv[1], k, rounds);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "reversing_server: %s\n", e.what());
        return 1;
    }
}
