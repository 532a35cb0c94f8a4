/* SPDX-FileCopyrightText: 2026 The libkro authors */
/* SPDX-License-Identifier: MIT */
/* metrics_textfile - an echo server that keeps its counters in a file for
 * node_exporter's textfile collector.
 *
 *     metrics_textfile ENDPOINT FILE.prom [INTERVAL_MS [COUNT]]
 *
 * Binds a reply socket to ENDPOINT and answers every request with its own
 * frames (up to 16 of them).  Every INTERVAL_MS milliseconds (default 10000),
 * and once more before it exits, it writes the socket's counters
 * (kro_stats_text, the Prometheus text format) to FILE.prom: into
 * FILE.prom.tmp first, then renamed over FILE.prom, so that the collector
 * never reads a file half written.  Point node_exporter's
 * --collector.textfile.directory at FILE.prom's directory.  After COUNT
 * requests (default 0: no limit) it exits 0; on an error it says what
 * failed and exits 1.
 */
#include <errno.h>
#include <kro.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int report(const char *what) {
    fprintf(stderr, "metrics_textfile: %s: %s\n", what,
            kro_strerror(kro_errno()));
    return -1;
}

static long long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Writes the socket's text to `path`, atomically.  0, or -1 once reported. */
static int write_metrics(void *socket, const char *path) {
    size_t length = 0;
    char *text = NULL;
    /* Asks for the size, then writes; the text may grow in between. */
    for (;;) {
        if (kro_stats_text(socket, text, &length) == 0) break;
        if (kro_errno() != ENOBUFS) {
            free(text);
            return report("read the counters");
        }
        free(text);
        length += 256;
        text = malloc(length);
        if (text == NULL) {
            fprintf(stderr, "metrics_textfile: out of memory\n");
            return -1;
        }
    }
    char tmp[4096];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp) {
        free(text);
        fprintf(stderr, "metrics_textfile: path too long\n");
        return -1;
    }
    FILE *f = fopen(tmp, "w");
    int ok = f != NULL && fwrite(text, 1, length, f) == length;
    if (f != NULL && fclose(f) != 0) ok = 0;
    free(text);
    if (!ok || rename(tmp, path) != 0) {
        fprintf(stderr, "metrics_textfile: write %s: %s\n", path,
                strerror(errno));
        remove(tmp);
        return -1;
    }
    return 0;
}

/* Receives a request and sends its frames back.  0, or -1 once reported. */
static int echo(void *socket) {
    enum { max_frames = 16 };
    kro_msg_t frames[max_frames];
    int count = 0;
    int more = 1;
    int rc = 0;
    while (rc == 0 && more) {
        if (count == max_frames) {
            fprintf(stderr,
                    "metrics_textfile: a request of more than %d frames\n",
                    max_frames);
            rc = -1;
            break;
        }
        kro_msg_init(&frames[count]);
        if (kro_msg_recv(&frames[count++], socket, 0) < 0)
            rc = report("receive");
        size_t size = sizeof more;
        if (rc == 0 &&
            kro_getsockopt(socket, KRO_OPTION_RECEIVE_MORE, &more, &size) != 0)
            rc = report("read the more-frames flag");
    }
    /* Each frame goes back as it came, without a copy. */
    for (int i = 0; rc == 0 && i < count; i++)
        if (kro_msg_send(&frames[i], socket,
                         i + 1 < count ? KRO_SEND_MORE : 0) < 0)
            rc = report("send");
    for (int i = 0; i < count; i++) kro_msg_close(&frames[i]);
    return rc;
}

int main(int argc, char **argv) {
    long interval = 10000;
    long count = 0;
    char *end = NULL;
    int bad = argc < 3 || argc > 5;
    if (!bad && argc > 3) {
        interval = strtol(argv[3], &end, 10);
        bad = *argv[3] == '\0' || *end != '\0' || interval < 1;
    }
    if (!bad && argc > 4) {
        count = strtol(argv[4], &end, 10);
        bad = *argv[4] == '\0' || *end != '\0' || count < 0;
    }
    if (bad) {
        fprintf(stderr,
                "usage: metrics_textfile ENDPOINT FILE.prom [INTERVAL_MS "
                "[COUNT]]\n");
        return 2;
    }
    const char *endpoint = argv[1];
    const char *path = argv[2];

    void *context = kro_ctx_new();
    if (context == NULL) {
        report("create a context");
        return 1;
    }
    int status = 1;
    void *socket = kro_socket(context, KRO_SOCKET_REPLY);
    if (socket == NULL) {
        report("create a socket");
    } else if (kro_bind(socket, endpoint) != 0) {
        report("bind");
    } else if (write_metrics(socket, path) == 0) {
        long served = 0;
        long long next = now_ms() + interval;
        status = 0;
        while (status == 0 && (count == 0 || served < count)) {
            /* Waits for a request, or for the next write. */
            long long left = next - now_ms();
            kro_pollitem_t item = {socket, -1, KRO_POLLIN, 0};
            int ready = kro_poll(&item, 1, left > 0 ? left : 0);
            if (ready < 0) {
                status = report("wait");
                break;
            }
            if (ready > 0) {
                if (echo(socket) != 0) {
                    status = 1;
                    break;
                }
                served++;
            }
            if (now_ms() >= next) {
                status = write_metrics(socket, path);
                next = now_ms() + interval;
            }
        }
        if (status == 0) status = write_metrics(socket, path);
        if (status == 0) printf("served %ld requests\n", served);
        status = status == 0 ? 0 : 1;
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
