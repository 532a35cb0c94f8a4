// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// stats_text_dump DIR: live sockets' kro_stats_text, for the Prometheus
// parser's test (prometheus_text_test.py).  A reply socket bound to tcp on
// loopback and a request socket connected to it make 10 round trips, then
// one request that times out; DIR/request.prom and DIR/reply.prom get each
// socket's text, DIR/expected the endpoints and counts a reader should
// find ("NAME VALUE" lines).  Exits 0, or 1 saying what failed.
#include <kro.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "stats_text_dump: %s: %s\n", what, kro_strerror(kro_errno()));
    return 1;
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

bool text_of(void* socket, std::string& out) {
    size_t length = 0;
    if (kro_stats_text(socket, nullptr, &length) == 0) return true;
    if (kro_errno() != ENOBUFS) return false;
    out.resize(length);
    return kro_stats_text(socket, out.data(), &length) == 0 && length == out.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: stats_text_dump DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    void* ctx = kro_ctx_new();
    void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    int timeout = 5000;
    kro_setsockopt(req, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    kro_setsockopt(rep, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    if (kro_bind(rep, "tcp://127.0.0.1:0") != 0) return fail("bind");
    char bound[256];
    size_t length = sizeof bound;
    if (kro_getsockopt(rep, KRO_OPTION_LAST_ENDPOINT, bound, &length) != 0) return fail("endpoint");
    if (kro_connect(req, bound) != 0) return fail("connect");
    char buf[64];
    for (int i = 0; i < 10; ++i) {
        if (kro_send(req, "hello", 5, 0) != 5 || kro_recv(rep, buf, sizeof buf, 0) != 5 ||
            kro_send(rep, buf, 5, 0) != 5 || kro_recv(req, buf, sizeof buf, 0) != 5)
            return fail("round trip");
    }
    // One more, taken and left unanswered: its receive times out.
    timeout = 20;
    kro_setsockopt(req, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    if (kro_send(req, "late", 4, 0) != 4 || kro_recv(rep, buf, sizeof buf, 0) != 4)
        return fail("last request");
    if (kro_recv(req, buf, sizeof buf, 0) != -1 || kro_errno() != EAGAIN) return fail("time-out");
    std::string request_text, reply_text;
    if (!text_of(req, request_text) || !text_of(rep, reply_text)) return fail("stats text");
    std::string expected = std::string("endpoint ") + bound +
                           "\nrequests_sent 11\nreplies_received 10\nrequests_timed_out 1\n"
                           "requests_received 11\nreplies_sent 10\nrequest_durations 10\n"
                           "handling_times 10\n";
    if (!write_file(dir + "/request.prom", request_text) ||
        !write_file(dir + "/reply.prom", reply_text) || !write_file(dir + "/expected", expected)) {
        std::perror("stats_text_dump: write");
        return 1;
    }
    kro_close(req);
    kro_close(rep);
    return kro_ctx_term(ctx) == 0 ? 0 : fail("term");
}
