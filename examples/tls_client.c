/* SPDX-FileCopyrightText: 2026 The libkro authors */
/* SPDX-License-Identifier: MIT */
/* tls_client - sends requests to tls_server over TLS and checks the replies.
 *
 *     tls_client CA ENDPOINT [COUNT]
 *
 * Connects a request socket to ENDPOINT (tls+tcp://HOST:PORT), trusting the
 * CA certificates in the PEM file CA to sign the server's, which must be
 * valid for HOST, and sends COUNT requests (default 1), each the frame
 * "hello N".  The server echoes them; the client prints each reply as
 * "reply N: hello N".  Exits 0 when every reply came back as sent; 1 when a
 * request could not be sent, or its reply did not come within TIMEOUT_MS
 * (saying then why the last connection failed: a server whose certificate
 * is not trusted, say) or differs.
 */
#include <errno.h>
#include <kro.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TIMEOUT_MS 10000

/* Says what failed and why, with the socket's last peer error if there is
 * one; returns -1 for the caller to return. */
static int report(void *socket, const char *what) {
    int error = kro_errno();
    char peer[512] = "";
    size_t size = sizeof peer;
    if (socket != NULL)
        kro_getsockopt(socket, KRO_OPTION_LAST_PEER_ERROR, peer, &size);
    fprintf(stderr, "tls_client: %s: %s%s%s\n", what,
            error == EAGAIN ? "timed out" : kro_strerror(error),
            peer[0] != '\0' ? "; last peer error: " : "", peer);
    return -1;
}

/* Sends request number `i` and checks its reply.  0, or -1 once reported. */
static int request(void *socket, long i) {
    char sent[32], reply[64];
    snprintf(sent, sizeof sent, "hello %ld", i);
    if (kro_send(socket, sent, strlen(sent), 0) < 0)
        return report(socket, "send");
    int n = kro_recv(socket, reply, sizeof reply - 1, 0);
    if (n < 0) return report(socket, "receive");
    reply[n < (int)sizeof reply - 1 ? n : (int)sizeof reply - 1] = '\0';
    if (strcmp(reply, sent) != 0) {
        fprintf(stderr, "tls_client: wrong reply to request %ld\n", i);
        return -1;
    }
    printf("reply %ld: %s\n", i, reply);
    return 0;
}

int main(int argc, char **argv) {
    long count = 1;
    char *end = NULL;
    if (argc > 3) count = strtol(argv[3], &end, 10);
    if (argc < 3 || argc > 4 ||
        (argc > 3 && (*argv[3] == '\0' || *end != '\0')) || count < 0) {
        fprintf(stderr, "usage: tls_client CA ENDPOINT [COUNT]\n");
        return 2;
    }
    const char *ca = argv[1], *endpoint = argv[2];

    void *context = kro_ctx_new();
    if (context == NULL) {
        report(NULL, "create a context");
        return 1;
    }
    int status = 1;
    int timeout = TIMEOUT_MS;
    void *socket = kro_socket(context, KRO_SOCKET_REQUEST);
    if (socket == NULL) {
        report(NULL, "create a socket");
    } else if (kro_setsockopt(socket, KRO_OPTION_TLS_CA, ca, strlen(ca)) != 0 ||
               kro_setsockopt(socket, KRO_OPTION_SEND_TIMEOUT, &timeout,
                              sizeof timeout) != 0 ||
               kro_setsockopt(socket, KRO_OPTION_RECEIVE_TIMEOUT, &timeout,
                              sizeof timeout) != 0) {
        report(socket, "set the CA and the time-outs");
    } else if (kro_connect(socket, endpoint) != 0) {
        /* Fails for a bad endpoint or CA file only: the server need not be
         * up yet. */
        report(socket, endpoint);
    } else {
        long i = 1;
        while (i <= count && request(socket, i) == 0) i++;
        status = i > count ? 0 : 1;
    }
    if (socket != NULL && kro_close(socket) != 0) {
        report(NULL, "close");
        status = 1;
    }
    if (kro_ctx_term(context) != 0) {
        report(NULL, "terminate the context");
        status = 1;
    }
    return status;
}
