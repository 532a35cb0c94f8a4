/* SPDX-FileCopyrightText: 2026 The libkro authors */
/* SPDX-License-Identifier: MIT */
/* tls_server - a reply server over TLS that answers each request with its
 * own frames.
 *
 *     tls_server CERTIFICATE KEY [ENDPOINT [COUNT]]
 *
 * Binds a reply socket to ENDPOINT (default tls+tcp://127.0.0.1:4433) with
 * the PEM certificate chain CERTIFICATE and its private key KEY, prints
 * "listening on" and the endpoint as bound (with the port the system chose
 * for port 0), and answers every request with its frames, handed back
 * without a copy.  After COUNT requests (default 0: no limit) it prints how
 * many it served and exits 0; on an error it says what failed and exits 1.
 * Clients need the certificate of the CA that signed CERTIFICATE (see
 * tls_client.c).
 */
#include <kro.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { max_frames = 64 };

/* Says what failed and why; returns -1 for the caller to return. */
static int report(const char *what, const char *detail) {
    fprintf(stderr, "tls_server: %s%s: %s\n", what, detail,
            kro_strerror(kro_errno()));
    return -1;
}

static int set_text(void *socket, int option, const char *text) {
    return kro_setsockopt(socket, option, text, strlen(text));
}

/* Receives one request, up to max_frames frames, and sends its frames back
 * as they are: kro_msg_send hands each frame to the library without a copy.
 * 0, or -1 once reported. */
static int serve_one(void *socket) {
    kro_msg_t frames[max_frames];
    int count = 0, more = 1, rc = 0;
    while (more && rc == 0) {
        if (count == max_frames) {
            fprintf(stderr, "tls_server: a request of more than %d frames\n",
                    max_frames);
            rc = -1;
            break;
        }
        kro_msg_init(&frames[count]);
        if (kro_msg_recv(&frames[count++], socket, 0) < 0) {
            rc = report("receive", "");
            break;
        }
        size_t size = sizeof more;
        if (kro_getsockopt(socket, KRO_OPTION_RECEIVE_MORE, &more, &size) != 0)
            rc = report("read the more-frames flag", "");
    }
    for (int i = 0; i < count; i++) {
        int flags = i + 1 < count ? KRO_SEND_MORE : 0;
        if (rc == 0 && kro_msg_send(&frames[i], socket, flags) < 0)
            rc = report("send", "");
        kro_msg_close(&frames[i]);
    }
    return rc;
}

int main(int argc, char **argv) {
    const char *endpoint = argc > 3 ? argv[3] : "tls+tcp://127.0.0.1:4433";
    long count = 0;
    char *end = NULL;
    if (argc > 4) count = strtol(argv[4], &end, 10);
    if (argc < 3 || argc > 5 ||
        (argc > 4 && (*argv[4] == '\0' || *end != '\0')) || count < 0) {
        fprintf(stderr,
                "usage: tls_server CERTIFICATE KEY [ENDPOINT [COUNT]]\n");
        return 2;
    }

    void *context = kro_ctx_new();
    if (context == NULL) {
        report("create a context", "");
        return 1;
    }
    int status = 1;
    char bound[256];
    size_t bound_size = sizeof bound;
    void *socket = kro_socket(context, KRO_SOCKET_REPLY);
    if (socket == NULL) {
        report("create a socket", "");
    } else if (set_text(socket, KRO_OPTION_TLS_CERTIFICATE, argv[1]) != 0 ||
               set_text(socket, KRO_OPTION_TLS_PRIVATE_KEY, argv[2]) != 0) {
        report("set the certificate and key", "");
    } else if (kro_bind(socket, endpoint) != 0) {
        /* The files are read here: a missing or mismatched one fails now. */
        report("bind ", endpoint);
    } else if (kro_getsockopt(socket, KRO_OPTION_LAST_ENDPOINT, bound,
                              &bound_size) != 0) {
        report("read the endpoint as bound", "");
    } else {
        printf("listening on %s\n", bound);
        fflush(stdout);
        long served = 0;
        while ((count == 0 || served < count) && serve_one(socket) == 0)
            served++;
        printf("served %ld requests\n", served);
        status = served == count ? 0 : 1;
    }
    /* Closing keeps the last reply for delivery (the linger time). */
    if (socket != NULL && kro_close(socket) != 0) {
        report("close", "");
        status = 1;
    }
    if (kro_ctx_term(context) != 0) {
        report("terminate the context", "");
        status = 1;
    }
    return status;
}
