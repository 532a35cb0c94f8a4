/* SPDX-FileCopyrightText: 2026 The libkro authors */
/* SPDX-License-Identifier: MIT */
/* epoll_server - a reply server driven by an epoll loop of its own.
 *
 *     epoll_server [ENDPOINT [COUNT]]
 *
 * Does what reply_server does (answers every request with its own frames;
 * after COUNT requests prints how many it served and exits 0), but never
 * blocks inside the library: it watches the socket's event descriptor
 * (KRO_OPTION_FD) with epoll, next to whatever else such a program watches
 * (here a signalfd: SIGINT or SIGTERM stops the server), and on each wake-up
 * follows the rule of that descriptor: read KRO_OPTION_EVENTS and handle
 * events until it shows none, then go back to epoll_wait.
 */
#include <kro.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

enum { max_frames = 64, frame_bytes = 4096 };

static int report(const char *what) {
    fprintf(stderr, "epoll_server: %s: %s\n", what, kro_strerror(kro_errno()));
    return -1;
}

static int get_int(void *socket, int option, int *value) {
    size_t size = sizeof *value;
    return kro_getsockopt(socket, option, value, &size);
}

/* Answers the request whose first frame is ready: all its frames are there,
 * since a message arrives whole.  0, or -1 once reported. */
static int answer(void *socket) {
    static char frames[max_frames][frame_bytes];
    int sizes[max_frames];
    int count = 0, more = 1;
    while (more) {
        if (count == max_frames) {
            fprintf(stderr, "epoll_server: a request of more than %d frames\n",
                    max_frames);
            return -1;
        }
        int n = kro_recv(socket, frames[count], frame_bytes, 0);
        if (n < 0) return report("receive");
        sizes[count++] =
            n < frame_bytes ? n : frame_bytes; /* longer frames are cut */
        if (get_int(socket, KRO_OPTION_RECEIVE_MORE, &more) != 0)
            return report("read the more flag");
    }
    for (int i = 0; i < count; i++) {
        if (kro_send(socket, frames[i], (size_t)sizes[i],
                     i + 1 < count ? KRO_SEND_MORE : 0) < 0)
            return report("send");
    }
    return 0;
}

int main(int argc, char **argv) {
    const char *endpoint = argc > 1 ? argv[1] : "ipc:///tmp/kro-example";
    long count = argc > 2 ? strtol(argv[2], NULL, 10) : 0;
    if (argc > 3 || count < 0) {
        fprintf(stderr, "usage: epoll_server [ENDPOINT [COUNT]]\n");
        return 2;
    }
    void *context = kro_ctx_new();
    void *socket =
        context != NULL ? kro_socket(context, KRO_SOCKET_REPLY) : NULL;
    int fd = -1, ep = epoll_create1(0);
    if (socket == NULL || kro_bind(socket, endpoint) != 0 ||
        get_int(socket, KRO_OPTION_FD, &fd) != 0) {
        report(socket == NULL ? "create a socket" : "bind");
        return 1;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, NULL);
    int sig = signalfd(-1, &stop, SFD_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
    struct epoll_event sev = {.events = EPOLLIN, .data.fd = sig};
    if (ep < 0 || sig < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0 ||
        epoll_ctl(ep, EPOLL_CTL_ADD, sig, &sev) != 0) {
        perror("epoll_server: epoll");
        return 1;
    }

    long served = 0;
    int status = 0, running = 1;
    while (running && (count == 0 || served < count)) {
        struct epoll_event got[2];
        int n = epoll_wait(ep, got, 2, -1);
        if (n < 0) {
            perror("epoll_server: epoll_wait");
            status = 1;
            break;
        }
        for (int i = 0; i < n; i++) {
            if (got[i].data.fd == sig) {
                running = 0; /* asked to stop */
                continue;
            }
            /* The socket may have events: handle them until none is left. */
            int events;
            while (running && (count == 0 || served < count) &&
                   get_int(socket, KRO_OPTION_EVENTS, &events) == 0 &&
                   (events & KRO_POLLIN)) {
                if (answer(socket) != 0) {
                    status = 1;
                    running = 0;
                } else {
                    served++;
                }
            }
        }
    }
    printf("served %ld requests\n", served);
    if (count != 0 && served != count) status = 1;
    close(ep);
    close(sig);
    kro_close(socket); /* keeps the last reply for delivery (the linger time) */
    kro_ctx_term(context);
    return status;
}
