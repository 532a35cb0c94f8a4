/* SPDX-FileCopyrightText: 2026 The libkro authors */
/* SPDX-License-Identifier: MIT */
/* consumer ENDPOINT - one request and its reply through an installed libkro,
 * one thread driving both sockets, and a check that the library running and
 * the header built against agree on the version.  Prints "ok VERSION". */
#include <kro.h>
#include <stdio.h>
#include <string.h>

static int fail(const char* what) {
    fprintf(stderr, "consumer: %s: %s\n", what, kro_strerror(kro_errno()));
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer ENDPOINT\n");
        return 2;
    }
    int major = -1, minor = -1, patch = -1;
    if (kro_version(&major, &minor, &patch) != KRO_VERSION || major != KRO_VERSION_MAJOR ||
        minor != KRO_VERSION_MINOR || patch != KRO_VERSION_PATCH) {
        fprintf(stderr, "consumer: library %d.%d.%d, header %d.%d.%d\n", major, minor, patch,
                KRO_VERSION_MAJOR, KRO_VERSION_MINOR, KRO_VERSION_PATCH);
        return 1;
    }

    void* context = kro_ctx_new();
    if (context == NULL) return fail("kro_ctx_new");
    void* server = kro_socket(context, KRO_SOCKET_REPLY);
    void* client = kro_socket(context, KRO_SOCKET_REQUEST);
    if (server == NULL || client == NULL) return fail("kro_socket");
    int timeout = 10000; /* fail rather than hang if the library is broken */
    if (kro_setsockopt(server, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout) != 0 ||
        kro_setsockopt(client, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout) != 0)
        return fail("kro_setsockopt");
    if (kro_bind(server, argv[1]) != 0) return fail("kro_bind");
    if (kro_connect(client, argv[1]) != 0) return fail("kro_connect");

    char buffer[16];
    if (kro_send(client, "ping", 4, 0) != 4) return fail("send the request");
    if (kro_recv(server, buffer, sizeof buffer, 0) != 4 || memcmp(buffer, "ping", 4) != 0)
        return fail("receive the request");
    if (kro_send(server, "pong", 4, 0) != 4) return fail("send the reply");
    if (kro_recv(client, buffer, sizeof buffer, 0) != 4 || memcmp(buffer, "pong", 4) != 0)
        return fail("receive the reply");

    if (kro_close(client) != 0 || kro_close(server) != 0) return fail("kro_close");
    if (kro_ctx_term(context) != 0) return fail("kro_ctx_term");
    printf("ok %d.%d.%d\n", major, minor, patch);
    return 0;
}
