/* SPDX-FileCopyrightText: 2026 The libkro authors */
/* SPDX-License-Identifier: MIT */
/* pipelined_client - keeps many requests in flight at once, one on each
 * channel of a request socket.
 *
 *     pipelined_client [ENDPOINT [COUNT [IN_FLIGHT]]]
 *
 * Connects a request socket to ENDPOINT (default ipc:///tmp/kro-example),
 * opens IN_FLIGHT channels of it (default 16, at most 1024) and sends COUNT
 * requests (default 1) through them, each of two frames, "hello" and the
 * request's number: every channel has one request in flight, kro_poll says
 * which replies are in, and a channel whose reply came takes the next
 * request.  Each reply reaches the channel that asked, whichever order the
 * server answers in.  Once all are in, it prints each reply in the order of
 * the requests as "reply N: hello N", the same as request_client, and
 * exits 0; 1 when a request could not be sent, its reply did not come
 * within TIMEOUT_MS or differs.  A server that answers several requests at
 * once (threaded_server.c) answers them together.
 */
#include <errno.h>
#include <kro.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TIMEOUT_MS 10000
enum { max_in_flight = 1024 };

/* Says what failed and why; returns -1 for the caller to return. */
static int report(const char *what, long request) {
    int error = kro_errno();
    fprintf(stderr, "pipelined_client: %s", what);
    if (request > 0) fprintf(stderr, " (request %ld)", request);
    fprintf(stderr, ": %s\n",
            error == EAGAIN ? "timed out" : kro_strerror(error));
    return -1;
}

/* Sends request number `i` on `channel`: "hello" and the number. */
static int send_request(void *channel, long i) {
    char number[32];
    snprintf(number, sizeof number, "%ld", i);
    if (kro_send(channel, "hello", 5, KRO_SEND_MORE) < 0 ||
        kro_send(channel, number, strlen(number), 0) < 0)
        return report("send", i);
    return 0;
}

/* Receives the reply of request `i` on `channel` and checks it. */
static int receive_reply(void *channel, long i) {
    char first[32], second[32], number[32];
    int more = 0;
    size_t size = sizeof more;
    int n = kro_recv(channel, first, sizeof first, 0);
    if (n < 0 ||
        kro_getsockopt(channel, KRO_OPTION_RECEIVE_MORE, &more, &size) != 0)
        return report("receive", i);
    int m = more ? kro_recv(channel, second, sizeof second, 0) : 0;
    if (m < 0) return report("receive", i);
    snprintf(number, sizeof number, "%ld", i);
    if (n != 5 || memcmp(first, "hello", 5) != 0 ||
        (size_t)m != strlen(number) || memcmp(second, number, (size_t)m) != 0) {
        fprintf(stderr, "pipelined_client: wrong reply to request %ld\n", i);
        return -1;
    }
    return 0;
}

/* Sends requests 1 to count, up to `in_flight` at a time, and takes their
 * replies as they come.  0, or -1 once reported. */
static int run(void *socket, long count, int in_flight) {
    kro_pollitem_t items[max_in_flight];
    long asked[max_in_flight]; /* the request each channel waits for, or 0 */
    int opened = 0, waiting = 0, rc = 0;
    long next = 1;
    for (; opened < in_flight; opened++) {
        items[opened].socket = kro_channel(socket);
        items[opened].events = KRO_POLLIN;
        asked[opened] = 0;
        if (items[opened].socket == NULL) {
            rc = report("open a channel", 0);
            break;
        }
    }
    for (int c = 0; rc == 0 && c < opened && next <= count; c++) {
        rc = send_request(items[c].socket, next);
        asked[c] = next++;
        waiting++;
    }
    while (rc == 0 && waiting > 0) {
        int ready = kro_poll(items, opened, TIMEOUT_MS);
        if (ready <= 0) {
            if (ready == 0) errno = EAGAIN;
            rc = report("wait for replies", 0);
            break;
        }
        for (int c = 0; rc == 0 && c < opened; c++) {
            if (items[c].revents == 0 || asked[c] == 0) continue;
            rc = receive_reply(items[c].socket, asked[c]);
            asked[c] = 0;
            waiting--;
            if (rc == 0 && next <= count) {
                rc = send_request(items[c].socket, next);
                asked[c] = next++;
                waiting++;
            }
        }
    }
    for (int c = 0; c < opened; c++) kro_close(items[c].socket);
    return rc;
}

int main(int argc, char **argv) {
    const char *endpoint = argc > 1 ? argv[1] : "ipc:///tmp/kro-example";
    long count = 1, in_flight = 16;
    char *end = NULL, *end2 = NULL;
    if (argc > 2) count = strtol(argv[2], &end, 10);
    if (argc > 3) in_flight = strtol(argv[3], &end2, 10);
    if (argc > 4 || (argc > 2 && (*argv[2] == '\0' || *end != '\0')) ||
        (argc > 3 && (*argv[3] == '\0' || *end2 != '\0')) || count < 0 ||
        in_flight < 1 || in_flight > max_in_flight) {
        fprintf(stderr,
                "usage: pipelined_client [ENDPOINT [COUNT [IN_FLIGHT]]]\n");
        return 2;
    }

    void *context = kro_ctx_new();
    if (context == NULL) {
        report("create a context", 0);
        return 1;
    }
    int status = 1;
    int timeout = TIMEOUT_MS;
    void *socket = kro_socket(context, KRO_SOCKET_REQUEST);
    if (socket == NULL) {
        report("create a socket", 0);
    } else if (kro_setsockopt(socket, KRO_OPTION_SEND_TIMEOUT, &timeout,
                              sizeof timeout) != 0 ||
               kro_setsockopt(socket, KRO_OPTION_RECEIVE_TIMEOUT, &timeout,
                              sizeof timeout) != 0) {
        report("set the time-outs", 0);
    } else if (kro_connect(socket, endpoint) != 0) {
        report(endpoint, 0);
    } else if (run(socket, count, (int)in_flight) == 0) {
        /* Every reply checked: print them in the order of the requests. */
        for (long i = 1; i <= count; i++)
            printf("reply %ld: hello %ld\n", i, i);
        status = 0;
    }
    if (socket != NULL && kro_close(socket) != 0) {
        report("close", 0);
        status = 1;
    }
    if (kro_ctx_term(context) != 0) {
        report("terminate the context", 0);
        status = 1;
    }
    return status;
}
