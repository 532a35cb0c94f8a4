/* SPDX-FileCopyrightText: 2026 The libkro authors */
/* SPDX-License-Identifier: MIT */
/* threaded_server - a reply server served by a pool of threads, each on a
 * channel of its own.
 *
 *     threaded_server [ENDPOINT [COUNT [THREADS]]]
 *
 * Binds a reply socket to ENDPOINT (default ipc:///tmp/kro-example), opens
 * THREADS channels of it (default 4, at most 64) and serves each on a thread
 * of its own: a thread takes the next request that no other has taken and
 * answers it with its own frames, handed back without a copy, while the
 * others go on taking and answering theirs, so that a slow request holds
 * up only its own thread.  After COUNT requests in all (default 0: no
 * limit), or on SIGINT or SIGTERM, the threads stop; the server prints how
 * many requests it served and exits 0 (1 when a COUNT was given and not
 * reached, or on an error, after saying what failed).
 */
#define _POSIX_C_SOURCE 200809L /* sigaction, whatever the C dialect */

#include <errno.h>
#include <kro.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { max_threads = 64, wait_ms = 100 };

/* Set by SIGINT and SIGTERM.  A lock-free atomic may be written by a signal
 * handler and read by every thread; the threads look at it each time their
 * receive times out, every wait_ms. */
static atomic_int stop_requested;

static void on_signal(int sig) {
    (void)sig;
    atomic_store(&stop_requested, 1);
}

static int report(const char *what) {
    fprintf(stderr, "threaded_server: %s: %s\n", what,
            kro_strerror(kro_errno()));
    return -1;
}

/* A request's frames, each received into a message of its own and kept
 * until the last has come: a reply goes out once the whole request is in. */
struct request {
    kro_msg_t **frames;
    size_t count, room;
};

/* A new empty frame at the end of the request; NULL when out of memory. */
static kro_msg_t *add_frame(struct request *r) {
    if (r->count == r->room) {
        size_t room = r->room != 0 ? 2 * r->room : 4;
        kro_msg_t **grown = realloc(r->frames, room * sizeof *grown);
        if (grown == NULL) return NULL;
        r->frames = grown;
        r->room = room;
    }
    kro_msg_t *msg = malloc(sizeof *msg);
    if (msg == NULL) return NULL;
    kro_msg_init(msg);
    r->frames[r->count++] = msg;
    return msg;
}

static void free_request(struct request *r) {
    for (size_t i = 0; i < r->count; i++) {
        kro_msg_close(r->frames[i]);
        free(r->frames[i]);
    }
    free(r->frames);
}

/* Takes the next request on the channel and sends its frames back.  0 when
 * answered, 1 when no request came within the receive time-out, -1 once
 * reported. */
static int serve_one(void *channel) {
    struct request r = {NULL, 0, 0};
    int rc = 0, more = 1;
    while (rc == 0 && more) {
        kro_msg_t *msg = add_frame(&r);
        size_t size = sizeof more;
        if (msg == NULL) {
            fprintf(stderr, "threaded_server: out of memory\n");
            rc = -1;
        } else if (kro_msg_recv(msg, channel, 0) < 0) {
            /* Only the first frame waits: a message arrives whole. */
            rc = r.count == 1 && kro_errno() == EAGAIN ? 1 : report("receive");
        } else if (kro_getsockopt(channel, KRO_OPTION_RECEIVE_MORE, &more,
                                  &size) != 0) {
            rc = report("read the more-frames flag");
        }
    }
    for (size_t i = 0; rc == 0 && i < r.count; i++) {
        int flags = i + 1 < r.count ? KRO_SEND_MORE : 0;
        if (kro_msg_send(r.frames[i], channel, flags) < 0) rc = report("send");
    }
    free_request(&r);
    return rc;
}

/* What the threads share, under the lock (a default mutex, which locks and
 * unlocks without fail when used so): how many requests they are to serve
 * in all, how many they have set out to serve and served, and whether one
 * of them failed (which stops the others too). */
struct pool {
    pthread_mutex_t lock;
    long count; /* 0: no limit */
    long taken;
    long served;
    int failed;
};

struct worker {
    pthread_t thread;
    void *channel;
    struct pool *pool;
};

/* A thread failed: every thread stops. */
static void stop_pool(struct pool *p) {
    pthread_mutex_lock(&p->lock);
    p->failed = 1;
    pthread_mutex_unlock(&p->lock);
}

static int stopping_on_failure(struct pool *p) {
    pthread_mutex_lock(&p->lock);
    int failed = p->failed;
    pthread_mutex_unlock(&p->lock);
    return failed;
}

static int stopping(struct pool *p) {
    return stopping_on_failure(p) || atomic_load(&stop_requested);
}

/* Sets out to serve one more request: 0 when COUNT are served or under way
 * already. */
static int claim(struct pool *p) {
    pthread_mutex_lock(&p->lock);
    int ok = p->count == 0 || p->taken < p->count;
    if (ok) p->taken++;
    pthread_mutex_unlock(&p->lock);
    return ok;
}

/* The end of a claim: served (rc 0), given up as the pool stops (1), or
 * failed (-1). */
static void finish(struct pool *p, int rc) {
    pthread_mutex_lock(&p->lock);
    if (rc == 0) {
        p->served++;
    } else {
        p->taken--;
        if (rc < 0) p->failed = 1;
    }
    pthread_mutex_unlock(&p->lock);
}

static void *work(void *arg) {
    struct worker *w = arg;
    while (!stopping(w->pool) && claim(w->pool)) {
        int rc = 1;
        while (rc == 1 && !stopping(w->pool)) rc = serve_one(w->channel);
        finish(w->pool, rc);
    }
    return NULL;
}

/* A whole decimal number from min to max, or -1. */
static long number(const char *text, long min, long max) {
    char *end = NULL;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || n < min || n > max)
        return -1;
    return n;
}

/* Serves the bound socket on `threads` channels until the pool stops.  0,
 * or -1 once reported. */
static int serve(void *socket, struct pool *pool, long threads) {
    struct worker workers[max_threads];
    long opened = 0, started = 0;
    int rc = 0;
    while (opened < threads) {
        workers[opened].pool = pool;
        workers[opened].channel = kro_channel(socket);
        if (workers[opened].channel == NULL) {
            rc = report("open a channel");
            break;
        }
        opened++;
    }
    while (rc == 0 && started < threads) {
        int err = pthread_create(&workers[started].thread, NULL, work,
                                 &workers[started]);
        if (err != 0) {
            fprintf(stderr, "threaded_server: start a thread: %s\n",
                    kro_strerror(err));
            stop_pool(pool); /* the threads already started stop too */
            rc = -1;
            break;
        }
        started++;
    }
    for (long i = 0; i < started; i++) {
        int err = pthread_join(workers[i].thread, NULL);
        if (err != 0) {
            fprintf(stderr, "threaded_server: join a thread: %s\n",
                    kro_strerror(err));
            rc = -1;
        }
    }
    for (long i = 0; i < opened; i++) {
        if (kro_close(workers[i].channel) != 0) rc = report("close a channel");
    }
    return stopping_on_failure(pool) ? -1 : rc;
}

int main(int argc, char **argv) {
    const char *endpoint = argc > 1 ? argv[1] : "ipc:///tmp/kro-example";
    long count = argc > 2 ? number(argv[2], 0, 1000000000) : 0;
    long threads = argc > 3 ? number(argv[3], 1, max_threads) : 4;
    if (argc > 4 || count < 0 || threads < 0) {
        fprintf(
            stderr,
            "usage: threaded_server [ENDPOINT [COUNT [THREADS (1 to %d)]]]\n",
            max_threads);
        return 2;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, NULL) != 0 ||
        sigaction(SIGTERM, &action, NULL) != 0) {
        perror("threaded_server: sigaction");
        return 1;
    }

    void *context = kro_ctx_new();
    if (context == NULL) {
        report("create a context");
        return 1;
    }
    struct pool pool = {PTHREAD_MUTEX_INITIALIZER, count, 0, 0, 0};
    int status = 1;
    int timeout = wait_ms; /* channels start with the socket's time-outs */
    void *socket = kro_socket(context, KRO_SOCKET_REPLY);
    if (socket == NULL) {
        report("create a socket");
    } else if (kro_setsockopt(socket, KRO_OPTION_RECEIVE_TIMEOUT, &timeout,
                              sizeof timeout) != 0) {
        report("set the receive time-out");
    } else if (kro_bind(socket, endpoint) != 0) {
        fprintf(stderr, "threaded_server: bind %s: %s\n", endpoint,
                kro_strerror(kro_errno()));
    } else {
        if (serve(socket, &pool, threads) == 0)
            status = count == 0 || pool.served == count ? 0 : 1;
        printf("served %ld requests\n", pool.served);
    }
    /* Closing keeps the last replies for delivery (the linger time). */
    if (socket != NULL && kro_close(socket) != 0) status = report("close");
    if (kro_ctx_term(context) != 0) status = report("terminate the context");
    return status < 0 ? 1 : status;
}
