/* SPDX-FileCopyrightText: 2026 The libkro authors */
/* SPDX-License-Identifier: MIT */
/* request_client - sends requests to reply_server and checks the replies.
 *
 *     request_client [ENDPOINT [COUNT]]
 *
 * Connects a request socket to ENDPOINT (default ipc:///tmp/kro-example) and
 * sends COUNT requests (default 1), each of two frames: "hello" and the
 * request's number.  The server echoes them; the client prints each reply as
 * "reply N: hello N".  The server may start after the client: a request waits
 * for it.  Exits 0 when every reply came back as sent; 1 when a request could
 * not be sent, its reply did not come within TIMEOUT_MS or differs.
 */
#include <errno.h>
#include <kro.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TIMEOUT_MS 10000

/* Says what failed and why; returns -1 for the caller to return. */
static int report(const char *what) {
    int error = kro_errno();
    if (error == EAGAIN) {
        fprintf(stderr, "request_client: %s: timed out after %d ms\n", what,
                TIMEOUT_MS);
    } else {
        fprintf(stderr, "request_client: %s: %s\n", what, kro_strerror(error));
    }
    return -1;
}

/* Receives one frame of a reply as a string, and whether more follow. */
static int receive_frame(void *socket, char *buffer, size_t size, int *more) {
    int n = kro_recv(socket, buffer, size - 1, 0);
    if (n < 0) return report("receive");
    if ((size_t)n >= size) {
        fprintf(stderr, "request_client: reply frame too long (%d)\n", n);
        return -1;
    }
    buffer[n] = '\0';
    size_t length = sizeof *more;
    if (kro_getsockopt(socket, KRO_OPTION_RECEIVE_MORE, more, &length) != 0)
        return report("read the more-frames flag");
    return 0;
}

/* Sends request number `i` and checks its reply.  0, or -1 once reported. */
static int request(void *socket, long i) {
    char number[32], first[32], second[32] = "";
    int more = 0;
    snprintf(number, sizeof number, "%ld", i);
    if (kro_send(socket, "hello", 5, KRO_SEND_MORE) < 0 ||
        kro_send(socket, number, strlen(number), 0) < 0)
        return report("send");
    if (receive_frame(socket, first, sizeof first, &more) != 0 ||
        (more && receive_frame(socket, second, sizeof second, &more) != 0))
        return -1;
    if (more || strcmp(first, "hello") != 0 || strcmp(second, number) != 0) {
        fprintf(stderr, "request_client: wrong reply to request %ld\n", i);
        return -1;
    }
    printf("reply %ld: %s %s\n", i, first, second);
    return 0;
}

int main(int argc, char **argv) {
    const char *endpoint = argc > 1 ? argv[1] : "ipc:///tmp/kro-example";
    long count = 1;
    char *end = NULL;
    if (argc > 2) count = strtol(argv[2], &end, 10);
    if (argc > 3 || (argc > 2 && (*argv[2] == '\0' || *end != '\0')) ||
        count < 0) {
        fprintf(stderr, "usage: request_client [ENDPOINT [COUNT]]\n");
        return 2;
    }

    void *context = kro_ctx_new();
    if (context == NULL) {
        report("create a context");
        return 1;
    }
    int status = 1;
    int timeout = TIMEOUT_MS;
    void *socket = kro_socket(context, KRO_SOCKET_REQUEST);
    if (socket == NULL) {
        report("create a socket");
    } else if (kro_setsockopt(socket, KRO_OPTION_SEND_TIMEOUT, &timeout,
                              sizeof timeout) != 0 ||
               kro_setsockopt(socket, KRO_OPTION_RECEIVE_TIMEOUT, &timeout,
                              sizeof timeout) != 0) {
        report("set the time-outs");
    } else if (kro_connect(socket, endpoint) != 0) {
        /* Fails for a bad endpoint only: the server need not be up yet. */
        report(endpoint);
    } else {
        long i = 1;
        while (i <= count && request(socket, i) == 0) i++;
        status = i > count ? 0 : 1;
    }
    if (socket != NULL && kro_close(socket) != 0) {
        report("close");
        status = 1;
    }
    if (kro_ctx_term(context) != 0) {
        report("terminate the context");
        status = 1;
    }
    return status;
}
