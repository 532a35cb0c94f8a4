// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
/*
 * testutil.hpp - the test kit: checks and helpers for programs that drive
 * libkro sockets.
 *
 * The header defines every routine itself, with external linkage, so a
 * program includes it from exactly one source file and gets the whole kit
 * built in, whether it calls a routine or not.
 *
 * Checks are assertions that survive NDEBUG: a failed check reports its
 * expression (after macro expansion, so errno and error codes show as the
 * platform spells them), the file, the line and the function through the C
 * library's assertion facility, then the process aborts.  Nothing is closed
 * or released on that path.
 */
/* The checks report their expressions as written, spacing included, so the
 * layout of this file is kept by hand. */
/* clang-format off */
#ifndef KRO_TESTUTIL_HPP_INCLUDED
#define KRO_TESTUTIL_HPP_INCLUDED

#include "kro.h"

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The C library's assertion reporter.  <assert.h> hides it when NDEBUG is
 * set, so it is declared here, exactly as the C library declares it. */
extern "C" void __assert_fail (const char *assertion, const char *file,
                               unsigned int line, const char *function)
    noexcept __attribute__ ((__noreturn__));

/* Two levels, so that the argument is macro-expanded before it is turned
 * into text. */
#define TESTUTIL_STR_(x) #x
#define TESTUTIL_XSTR_(x) TESTUTIL_STR_ (x)

/* Fails, reporting the expanded text of expr, unless expr holds. */
#define TESTUTIL_CHECK(expr)                                                  \
    ((expr) ? static_cast<void> (0)                                          \
            : __assert_fail (TESTUTIL_XSTR_ (expr), __FILE__, __LINE__,      \
                             __PRETTY_FUNCTION__))

/* Fails, reporting the expanded text of expr, unless guard holds and then
 * expr holds.  expr is evaluated only when guard holds, so guard can keep it
 * from touching what it must not. */
#define TESTUTIL_CHECK_WHEN(guard, expr)                                      \
    (((guard) && (expr)) ? static_cast<void> (0)                             \
                         : __assert_fail (TESTUTIL_XSTR_ (expr), __FILE__,   \
                                          __LINE__, __PRETTY_FUNCTION__))

/* Ends the argument list of s_send_seq and s_recv_seq.  Not null, so that
 * null can stand for an empty frame, and the address of no text; the
 * routines compare items with it by pointer. */
const char *SEQ_END = (const char *) 1;

/* Prepares the environment before a test.  Nothing needs preparing here. */
void setup_test_environment ()
{
}

/* Two-frame round trip on a joined pair: client sends a 32-byte text twice as
 * one message, server checks both frames and the more-frames flag after each,
 * answers with two frames from its receive buffer, and client checks those
 * the same way.  One thread drives both ends, so this relies on a send not
 * waiting for the peer. */
void bounce (void *server, void *client)
{
    const char *content = "12345678ABCDEFGH12345678abcdefgh";
    char buffer[32];
    int rcvmore;
    size_t sz;
    int rc;

    rc = kro_send (client, content, 32, KRO_SEND_MORE);
    TESTUTIL_CHECK (rc == 32);
    rc = kro_send (client, content, 32, 0);
    TESTUTIL_CHECK (rc == 32);

    rc = kro_recv (server, buffer, 32, 0);
    TESTUTIL_CHECK (rc == 32);
    TESTUTIL_CHECK (memcmp (buffer, content, 32) == 0);
    sz = sizeof (rcvmore);
    rc = kro_getsockopt (server, KRO_OPTION_RECEIVE_MORE, &rcvmore, &sz);
    TESTUTIL_CHECK (rc == 0);
    TESTUTIL_CHECK (rcvmore);
    rc = kro_recv (server, buffer, 32, 0);
    TESTUTIL_CHECK (rc == 32);
    TESTUTIL_CHECK (memcmp (buffer, content, 32) == 0);
    rc = kro_getsockopt (server, KRO_OPTION_RECEIVE_MORE, &rcvmore, &sz);
    TESTUTIL_CHECK (rc == 0);
    TESTUTIL_CHECK (!rcvmore);

    /* The answer is what the server received, sent from its buffer. */
    rc = kro_send (server, buffer, 32, KRO_SEND_MORE);
    TESTUTIL_CHECK (rc == 32);
    rc = kro_send (server, buffer, 32, 0);
    TESTUTIL_CHECK (rc == 32);

    rc = kro_recv (client, buffer, 32, 0);
    TESTUTIL_CHECK (rc == 32);
    TESTUTIL_CHECK (memcmp (buffer, content, 32) == 0);
    rc = kro_getsockopt (client, KRO_OPTION_RECEIVE_MORE, &rcvmore, &sz);
    TESTUTIL_CHECK (rc == 0);
    TESTUTIL_CHECK (rcvmore);
    rc = kro_recv (client, buffer, 32, 0);
    TESTUTIL_CHECK (rc == 32);
    TESTUTIL_CHECK (memcmp (buffer, content, 32) == 0);
    rc = kro_getsockopt (client, KRO_OPTION_RECEIVE_MORE, &rcvmore, &sz);
    TESTUTIL_CHECK (rc == 0);
    TESTUTIL_CHECK (!rcvmore);
}

/* The counterpart of bounce for a pair between which nothing may pass: with
 * both time-outs of both sockets at 150, the client's sends may be refused
 * with EAGAIN (which ends the routine as a pass), and otherwise both
 * receives must time out while the server's sends go through. */
void expect_bounce_fail (void *server, void *client)
{
    const char *content = "12345678ABCDEFGH12345678abcdefgh";
    char buffer[32];
    int timeout = 150;
    int rc;

    rc = kro_setsockopt (client, KRO_OPTION_SEND_TIMEOUT, &timeout,
                         sizeof (int));
    TESTUTIL_CHECK (rc == 0);
    rc = kro_setsockopt (client, KRO_OPTION_RECEIVE_TIMEOUT, &timeout,
                         sizeof (int));
    TESTUTIL_CHECK (rc == 0);
    rc = kro_setsockopt (server, KRO_OPTION_SEND_TIMEOUT, &timeout,
                         sizeof (int));
    TESTUTIL_CHECK (rc == 0);
    rc = kro_setsockopt (server, KRO_OPTION_RECEIVE_TIMEOUT, &timeout,
                         sizeof (int));
    TESTUTIL_CHECK (rc == 0);

    /* A client send refused for want of time is the failure expected. */
    rc = kro_send (client, content, 32, KRO_SEND_MORE);
    if (rc == -1 && kro_errno () == EAGAIN)
        return;
    TESTUTIL_CHECK (rc == 32);
    rc = kro_send (client, content, 32, 0);
    if (rc == -1 && kro_errno () == EAGAIN)
        return;
    TESTUTIL_CHECK (rc == 32);

    rc = kro_recv (server, buffer, 32, 0);
    TESTUTIL_CHECK (rc == -1);
    TESTUTIL_CHECK (kro_errno () == EAGAIN);

    rc = kro_send (server, content, 32, KRO_SEND_MORE);
    TESTUTIL_CHECK (rc == 32);
    rc = kro_send (server, content, 32, 0);
    TESTUTIL_CHECK (rc == 32);

    rc = kro_recv (client, buffer, 32, 0);
    TESTUTIL_CHECK (rc == -1);
    TESTUTIL_CHECK (kro_errno () == EAGAIN);
}

/* Receives one frame as a new zero-terminated text of at most 255
 * characters (the rest of a longer frame is lost), or null when the receive
 * fails.  The caller frees the text. */
char *s_recv (void *socket)
{
    char buffer[256];
    int size = kro_recv (socket, buffer, 255, 0);
    if (size == -1)
        return NULL;
    if (size > 255)
        size = 255;
    buffer[size] = 0;
    return strdup (buffer);
}

/* Sends a text, without its terminating zero, as the last frame of a
 * message; returns the send's result. */
int s_send (void *socket, const char *string)
{
    int size = strlen (string);
    return kro_send (socket, string, size, 0);
}

/* Sends a text, without its terminating zero, as a frame with more frames of
 * the message to follow; returns the send's result. */
int s_sendmore (void *socket, const char *string)
{
    int size = strlen (string);
    return kro_send (socket, string, size, KRO_SEND_MORE);
}

/* Sends one message, a frame for each item of the list that SEQ_END ends: a
 * text goes out with its terminating zero, a null item as an empty frame.
 * Every frame but the last carries KRO_SEND_MORE. */
void s_send_seq (void *socket, ...)
{
    va_list ap;
    va_start (ap, socket);
    const char *data = va_arg (ap, const char *);
    while (true) {
        const char *prev = data;
        data = va_arg (ap, const char *);
        bool end = data == SEQ_END;
        int flags = end ? 0 : KRO_SEND_MORE;
        int rc;
        if (!prev) {
            rc = kro_send (socket, NULL, 0, flags);
            TESTUTIL_CHECK (rc != -1);
        } else {
            rc = kro_send (socket, prev, strlen (prev) + 1, flags);
            TESTUTIL_CHECK (rc != -1);
        }
        if (end)
            break;
    }
    va_end (ap);
}

/* Receives one message and checks it frame by frame against the list that
 * SEQ_END ends: a null item wants an empty frame, a text item a frame that
 * holds the text up to a zero byte; the more-frames flag must be set after
 * every frame but the last and clear after the last.
 *
 * A frame with no zero byte within its size holds no zero-terminated text,
 * so it matches no text item: it fails the text comparison (with that
 * comparison's report) and no byte behind the frame is read.  So does an
 * empty frame compared with the empty text, which stands for a frame of one
 * zero byte. */
void s_recv_seq (void *socket, ...)
{
    kro_msg_t msg;
    int more;
    size_t more_size;
    int rc;

    kro_msg_init (&msg);
    more_size = sizeof (more);

    va_list ap;
    va_start (ap, socket);
    const char *data = va_arg (ap, const char *);
    while (true) {
        rc = kro_msg_recv (&msg, socket, 0);
        TESTUTIL_CHECK (rc != -1);
        if (!data) {
            TESTUTIL_CHECK (kro_msg_size (&msg) == 0);
        } else {
            TESTUTIL_CHECK_WHEN (
                kro_msg_size (&msg) != 0
                    && memchr (kro_msg_data (&msg), 0, kro_msg_size (&msg)),
                strcmp (data, (const char *)kro_msg_data (&msg)) == 0);
        }

        data = va_arg (ap, const char *);
        bool end = data == SEQ_END;
        rc = kro_getsockopt (socket, KRO_OPTION_RECEIVE_MORE, &more,
                             &more_size);
        TESTUTIL_CHECK (rc == 0);
        TESTUTIL_CHECK (!more == end);
        if (end)
            break;
    }
    va_end (ap);
    kro_msg_close (&msg);
}

/* Sets the socket's linger to zero and closes it.  A linger setting refused
 * because the socket's context is being terminated is accepted: the close
 * still has to succeed. */
void close_zero_linger (void *socket)
{
    int linger = 0;
    int rc = kro_setsockopt (socket, KRO_OPTION_LINGER, &linger, sizeof (int));
    TESTUTIL_CHECK (rc == 0 || errno == KRO_ETERM);
    rc = kro_close (socket);
    TESTUTIL_CHECK (rc == 0);
}

/* Sleeps for the given number of milliseconds, in one usleep call. */
void msleep (int milliseconds)
{
    usleep (static_cast<useconds_t> (milliseconds * 1000));
}

#endif /* KRO_TESTUTIL_HPP_INCLUDED */
/* clang-format on */
