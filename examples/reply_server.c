/* SPDX-FileCopyrightText: 2026 The libkro authors */
/* SPDX-License-Identifier: MIT */
/* reply_server - answers each request with a reply of the same frames.
 *
 *     reply_server [ENDPOINT [COUNT]]
 *
 * Binds a reply socket to ENDPOINT (default ipc:///tmp/kro-example) and
 * answers every request with its own frames, in the same order.  After COUNT
 * requests (default 0: no limit) it prints how many it served and exits 0;
 * on an error it says what failed and exits 1.
 */
#include <kro.h>
#include <stdio.h>
#include <stdlib.h>

/* One frame of a request, kept until the whole request is in: a reply
 * socket replies only once it has received the last frame. */
struct frame {
    kro_msg_t msg;
    struct frame *next;
};

/* Says what failed and why; returns -1 for the caller to return. */
static int report(const char *what, const char *detail) {
    const char *text = kro_strerror(kro_errno());
    fprintf(stderr, "reply_server: %s%s: %s\n", what, detail, text);
    return -1;
}

/* Receives one request, frame by frame, onto the list *frames (which the
 * caller frees, whatever the outcome).  0, or -1 once reported. */
static int receive_request(void *socket, struct frame **frames) {
    int more = 1;
    while (more) {
        struct frame *f = malloc(sizeof *f);
        if (f == NULL) {
            fprintf(stderr, "reply_server: out of memory\n");
            return -1;
        }
        kro_msg_init(&f->msg);
        f->next = NULL;
        *frames = f;
        frames = &f->next;
        if (kro_msg_recv(&f->msg, socket, 0) < 0) return report("receive", "");
        size_t size = sizeof more;
        if (kro_getsockopt(socket, KRO_OPTION_RECEIVE_MORE, &more, &size) != 0)
            return report("read the more-frames flag", "");
    }
    return 0;
}

static void free_frames(struct frame *frames) {
    while (frames != NULL) {
        struct frame *next = frames->next;
        kro_msg_close(&frames->msg);
        free(frames);
        frames = next;
    }
}

/* Receives one request and sends its frames back.  0, or -1 once reported. */
static int serve_one(void *socket) {
    struct frame *frames = NULL;
    int rc = receive_request(socket, &frames);
    for (struct frame *f = frames; rc == 0 && f != NULL; f = f->next) {
        int flags = f->next != NULL ? KRO_SEND_MORE : 0;
        void *data = kro_msg_data(&f->msg);
        if (kro_send(socket, data, kro_msg_size(&f->msg), flags) < 0)
            rc = report("send", "");
    }
    free_frames(frames);
    return rc;
}

int main(int argc, char **argv) {
    const char *endpoint = argc > 1 ? argv[1] : "ipc:///tmp/kro-example";
    long count = 0;
    char *end = NULL;
    if (argc > 2) count = strtol(argv[2], &end, 10);
    if (argc > 3 || (argc > 2 && (*argv[2] == '\0' || *end != '\0')) ||
        count < 0) {
        fprintf(stderr, "usage: reply_server [ENDPOINT [COUNT]]\n");
        return 2;
    }

    void *context = kro_ctx_new();
    if (context == NULL) {
        report("create a context", "");
        return 1;
    }
    int status = 1;
    void *socket = kro_socket(context, KRO_SOCKET_REPLY);
    if (socket == NULL) {
        report("create a socket", "");
    } else if (kro_bind(socket, endpoint) != 0) {
        report("bind ", endpoint);
    } else {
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
