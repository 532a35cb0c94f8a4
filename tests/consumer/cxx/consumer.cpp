// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// consumer ENDPOINT - the C++ interface of an installed libkro, which the
// program reaches through <kro.hpp> alone: a two-frame request and its reply,
// one thread driving both sockets, and a check that the library running and
// the header built against agree on the version.  Prints "ok VERSION".
#include <chrono>
#include <cstdio>
#include <kro.hpp>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer ENDPOINT\n");
        return 2;
    }
    int major = -1, minor = -1, patch = -1;
    if (kro_version(&major, &minor, &patch) != KRO_VERSION) return fail("another version");

    try {
        kro::context ctx;
        kro::socket server(ctx, kro::socket_type::reply);
        kro::socket client(ctx, kro::socket_type::request);
        // Fail rather than hang if the library is broken.
        server.set_receive_timeout(std::chrono::seconds(10));
        client.set_receive_timeout(std::chrono::seconds(10));
        server.bind(argv[1]);
        client.connect(argv[1]);

        const std::vector<std::string> request = {"ping", "twice"};
        if (!client.send_message(request)) return fail("send the request");
        auto got = server.recv_message();
        if (!got || got->size() != 2 || (*got)[0].view() != "ping" || (*got)[1].view() != "twice")
            return fail("receive the request");
        if (!server.send("pong")) return fail("send the reply");
        auto reply = client.recv();
        if (!reply || reply->view() != "pong" || reply->more()) return fail("receive the reply");
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "consumer: %s\n", e.what());
        return 1;
    }
    std::printf("ok %d.%d.%d\n", major, minor, patch);
    return 0;
}
