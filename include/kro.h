/* SPDX-FileCopyrightText: 2026 The libkro authors */
/* SPDX-License-Identifier: MIT */
/*
 * kro.h - the public C interface of libkro: request and reply sockets over
 * ipc://, tcp://, tls+tcp:// and inproc:// endpoints, carrying multi-frame
 * messages, all I/O on the calling threads (and, if asked, on a thread of
 * the context's own while none calls: KRO_CONTEXT_IO_THREADS).
 *
 * The manual pages are the full contract: kro(7) for the concepts (sockets,
 * channels, endpoints and transports, options, errors, threads) and a page
 * in section 3 for each call (kro_send(3), ...; the options in
 * kro_setsockopt(3)), made from docs/man/ in the source tree.  The comments
 * here say each call's contract in short and name its page.
 *
 * Errors: a failing call returns -1 (or NULL) and leaves an error code in
 * errno; kro_errno() returns the same code.  Threads: each socket, and each
 * channel, is used by one thread at a time; a context by any number.
 * fork: a child may use nothing of its parent's contexts, sockets and
 * channels (calls on them fail, EFAULT or ENOTSOCK); it may make its own.
 */
#ifndef KRO_H_INCLUDED
#define KRO_H_INCLUDED

#include <stddef.h>
#include <stdint.h>

#include "kro_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KRO_BUILDING_LIBRARY) && defined(__GNUC__)
#define KRO_EXPORT __attribute__((visibility("default")))
#else
#define KRO_EXPORT
#endif

/* ---- Socket types (kro_socket(3)) ------------------------------------- */

/* Request side (client): sends a request, then receives its reply, in turn.
 * Each request carries its receive time-out as the time its client waits;
 * one it abandons (a new send, a close, a resend elsewhere) is cancelled on
 * its server. */
#define KRO_SOCKET_REQUEST 3
/* Reply side (server): receives a request, then sends its reply, in turn.
 * A request whose client cancelled it or whose time ran out before a
 * channel took it is never handed over; while others wait, neither is one
 * that waited half its client's time. */
#define KRO_SOCKET_REPLY 4

/* ---- Send flags (kro_send(3)) ------------------------------------------ */

/* More frames of the same message follow; a send without it ends it. */
#define KRO_SEND_MORE 2

/* ---- Socket options: each in full in kro_setsockopt(3) ----------------- */
/* All are int (length sizeof(int)) but where a string is said. */

/* Read only: more frames of the current message follow. */
#define KRO_OPTION_RECEIVE_MORE 13
/* Ms that kro_close keeps queued frames for delivery; -1 for ever, 0 none.
 * Default 1000.  On a reply socket also the longest a graceful close lasts
 * (0: abrupt; kro_close(3)). */
#define KRO_OPTION_LINGER 17
/* Receive and send time-outs in ms (EAGAIN after); -1 (default) for ever, 0
 * never waits. */
#define KRO_OPTION_RECEIVE_TIMEOUT 27
#define KRO_OPTION_SEND_TIMEOUT 28
/* High-water marks of one connection's queues, in messages.  Default 1000. */
#define KRO_OPTION_SEND_HWM 23
#define KRO_OPTION_RECEIVE_HWM 24
/* Largest message accepted from a peer, in bytes (16 more counted for each
 * frame after the first); -1 no limit.  Default 1 GiB.  A reply socket
 * tells its clients, whose requests over every connected server's limit
 * fail with EMSGSIZE (kro_send(3)). */
#define KRO_OPTION_MAX_MESSAGE_SIZE 22
/* Ms before the first attempt to (re)connect; the waits double after each
 * failure, up to KRO_OPTION_RECONNECT_INTERVAL_MAX.  Default 100. */
#define KRO_OPTION_RECONNECT_INTERVAL 18
/* Heartbeats in ms: a ping after INTERVAL of silence, the connection dropped
 * after TIMEOUT (0: three intervals).  INTERVAL 0 (default) turns them off. */
#define KRO_OPTION_HEARTBEAT_INTERVAL 33
#define KRO_OPTION_HEARTBEAT_TIMEOUT 34
/* Ms a new connection has to complete its greeting; 0 for ever.  Default
 * 5000. */
#define KRO_OPTION_HANDSHAKE_TIMEOUT 35
/* Read only, a string: the endpoint of the last bind as bound. */
#define KRO_OPTION_LAST_ENDPOINT 32
/* Read only: a descriptor for an event loop of one's own to watch for
 * readability, then read KRO_OPTION_EVENTS. */
#define KRO_OPTION_FD 14
/* Read only: the socket's events now (KRO_POLLIN, KRO_POLLOUT, KRO_POLLERR). */
#define KRO_OPTION_EVENTS 15
/* Permission bits of the socket file of later ipc:// binds; -1 (default) the
 * umask's. */
#define KRO_OPTION_IPC_FILE_MODE 36
/* Write only: add a uid (gid) to the allow-list of ipc peers; -1 empties it. */
#define KRO_OPTION_ALLOW_UID 37
#define KRO_OPTION_ALLOW_GID 38
/* Strings, for tls+tcp://: the paths of this end's PEM certificate chain and
 * key and of the CAs it trusts; the name a server's certificate must bear. */
#define KRO_OPTION_TLS_CERTIFICATE 39
#define KRO_OPTION_TLS_PRIVATE_KEY 40
#define KRO_OPTION_TLS_CA 41
#define KRO_OPTION_TLS_SERVER_NAME 42
/* -1 (default: a client checks the server, a server asks no certificate), 0
 * or 1 (mutual TLS on a server). */
#define KRO_OPTION_TLS_VERIFY_PEER 43
/* Read only, a string: the last reason a connection was refused or dropped. */
#define KRO_OPTION_LAST_PEER_ERROR 44
/* Ms after which a request with no reply is sent again, to the least loaded
 * connection it has not been sent on; 0 (default) never. */
#define KRO_OPTION_REQUEST_RESEND_INTERVAL 45
/* Ms between lookups of the host names of connected tcp endpoints; 0 only
 * when a connection is lost.  Default 30000. */
#define KRO_OPTION_RESOLVE_INTERVAL 46
/* The longest reconnect wait, in ms.  Default 2000. */
#define KRO_OPTION_RECONNECT_INTERVAL_MAX 47
/* Read only, of a reply socket or channel: ms its client will still wait
 * for the reply to the request received last, from its arrival; -1 for
 * ever, 0 once passed.  KRO_EFSM before any request. */
#define KRO_OPTION_REQUEST_TIME_LEFT 48
/* Read only, of a socket or channel: who asked (on a reply socket) or who
 * answered (on a request socket) in the last exchange.  The peer's address,
 * a string ("tcp://ADDR:PORT"; over ipc the endpoint); over ipc its
 * process's uid, gid and pid (-1 otherwise); over TLS the subject of the
 * certificate it presented and this end verified, in RFC 2253 form, a
 * string ("" without one). */
#define KRO_OPTION_PEER_ADDRESS 49
#define KRO_OPTION_PEER_UID 50
#define KRO_OPTION_PEER_GID 51
#define KRO_OPTION_PEER_PID 52
#define KRO_OPTION_PEER_CERTIFICATE_SUBJECT 53
/* Microseconds a thread waiting on the socket or channel (a receive, a send,
 * kro_poll) looks for its event without sleeping before it sleeps: once per
 * wait, never past its time-out.  Of a socket and of each channel.  Default
 * 0 (off); at least 0.  Not set, a wait on an inproc connection spins 10 us. */
#define KRO_OPTION_BUSY_POLL 54

/* ---- Error codes (kro_errno(3)) ---------------------------------------- */

#define KRO_ERROR_BASE 156384712
/* The socket's context has been terminated (kro_ctx_term was called). */
#define KRO_ETERM (KRO_ERROR_BASE + 53)
/* The call is out of turn in the request/reply exchange. */
#define KRO_EFSM (KRO_ERROR_BASE + 54)

/* ---- Messages (kro_msg_init(3)) ---------------------------------------- */

/* One frame, in the caller's storage.  Opaque; initialised with
 * kro_msg_init or kro_msg_init_size, released with kro_msg_close.  Its size
 * is part of the ABI. */
typedef struct kro_msg_t {
    unsigned char _[32];
} kro_msg_t;

/* ---- Contexts (kro_ctx_new(3)) ----------------------------------------- */

/* Creates a context.  NULL with errno on failure. */
KRO_EXPORT void *kro_ctx_new(void);

/* Terminates a context: its sockets' calls fail with KRO_ETERM; returns once
 * every socket is closed and lingering frames are gone.  0 or -1. */
KRO_EXPORT int kro_ctx_term(void *context);

/* Context options, for kro_ctx_set.  The number of threads of the library's
 * own that keep the context's connections moving (heartbeats, accepts,
 * greetings, reconnects, queued output) while no application thread is in
 * a call; they stay off the message path.  0 (default) or 1. */
#define KRO_CONTEXT_IO_THREADS 1

/* Sets a context option before the context's first socket (kro_ctx_set(3)).
 * 0 or -1 (EINVAL once a socket was made or for a bad option or value). */
KRO_EXPORT int kro_ctx_set(void *context, int option, int value);

/* ---- Sockets ----------------------------------------------------------- */

/* Creates a socket of a KRO_SOCKET_* type (kro_socket(3)).  NULL on failure. */
KRO_EXPORT void *kro_socket(void *context, int type);

/* Closes a socket or a channel, keeping queued frames for the linger time
 * (kro_close(3)); a reply socket with a linger closes gracefully: clients
 * told, requests no channel took given back, owed replies still sent.
 * 0 or -1. */
KRO_EXPORT int kro_close(void *socket);

/* Opens a channel of a socket: one more exchange, with its own turn, used
 * in place of the socket (kro_channel(3)).  NULL on failure. */
KRO_EXPORT void *kro_channel(void *socket);

/* Binds to an endpoint, "ipc://PATH", "ipc://@NAME", "tcp://HOST:PORT",
 * "tls+tcp://HOST:PORT" or "inproc://NAME" (the scheme in any case), and
 * listens for peers (kro_bind(3)).  inproc:// connects sockets of this
 * process, in any of its contexts: NAME is 1 to 256 bytes, one table for
 * the process (EADDRINUSE when bound already, free again once its socket
 * closes or unbinds it); heartbeats, the handshake time-out, allow-lists
 * and TLS options do not apply to it.  0 or -1. */
KRO_EXPORT int kro_bind(void *socket, const char *endpoint);

/* Connects to an endpoint, now or once it is bound, and again after a loss
 * (kro_connect(3)).  0 or -1. */
KRO_EXPORT int kro_connect(void *socket, const char *endpoint);

/* Stops listening on an endpoint bound before, as given to kro_bind or as
 * KRO_OPTION_LAST_ENDPOINT tells it; its connections stay (kro_unbind(3)).
 * 0 or -1 (ENOENT for one the socket is not bound to). */
KRO_EXPORT int kro_unbind(void *socket, const char *endpoint);

/* Forgets an endpoint connected before: it is never connected again, and
 * its connections go once what they carry is answered (kro_disconnect(3)).
 * 0 or -1 (ENOENT for one the socket has not connected to). */
KRO_EXPORT int kro_disconnect(void *socket, const char *endpoint);

/* Sends a frame (KRO_SEND_MORE: more follow) without waiting for the peer
 * (kro_send(3)); EMSGSIZE for a request no connected server takes.
 * length or -1. */
KRO_EXPORT int kro_send(void *socket, const void *buffer, size_t length,
                        int flags);

/* Receives the next frame, at most length bytes of it, waiting up to the
 * receive time-out (kro_recv(3)); a request given back by a closing server
 * goes elsewhere, never failing for it.  The frame's size or -1. */
KRO_EXPORT int kro_recv(void *socket, void *buffer, size_t length, int flags);

/* Sets and reads an option, KRO_OPTION_* (kro_setsockopt(3)).  0 or -1. */
KRO_EXPORT int kro_setsockopt(void *socket, int option, const void *value,
                              size_t length);
KRO_EXPORT int kro_getsockopt(void *socket, int option, void *value,
                              size_t *length);

/* The error code of the calling thread's last failed call (kro_errno(3)). */
KRO_EXPORT int kro_errno(void);

/* ---- Waiting on several sockets (kro_poll(3)) -------------------------- */

/* A socket or channel, or (socket NULL) a descriptor fd; events asked,
 * revents found. */
typedef struct kro_pollitem_t {
    void *socket;
    int fd;
    short events;
    short revents;
} kro_pollitem_t;

/* A receive would not wait. */
#define KRO_POLLIN 1
/* A send of a new message would not wait, in turn. */
#define KRO_POLLOUT 2
/* A request whose reply can no longer come; always reported. */
#define KRO_POLLERR 4

/* Waits up to timeout_ms (-1 for ever) for an event of the items, keeping
 * their contexts moving.  The count of items with events, 0, or -1. */
KRO_EXPORT int kro_poll(kro_pollitem_t *items, int count, long timeout_ms);

/* ---- Counters ------------------------------------------------------------ */

/* One counter or gauge of a socket, by name, into *value.  Counters only
 * grow, from 0 when the socket is made; they count exactly (after 100
 * requests a request socket says requests_sent 100), and reading them costs
 * the message path nothing.  Unlike the socket's other calls, kro_stat and
 * kro_stats_text may be called from any thread while other threads use the
 * socket and its channels (not while it is being closed).  The names:
 *
 * Request sockets:
 *   requests_sent        requests sent, each once however often resent
 *   replies_received     replies delivered to their requests
 *   requests_resent      requests sent again (the resend interval)
 *   requests_timed_out   requests whose receive ran out of time (a
 *                        receive time-out above 0), each once
 *   requests_given_back  requests a server closing gracefully handed back
 *                        unhandled
 *   requests_abandoned   requests given up before their reply came: the
 *                        channel sent again, or was closed
 * Reply sockets:
 *   requests_received    requests taken by a receive
 *   replies_sent         replies sent to their clients (not those dropped
 *                        for a client that went or does not read)
 *   requests_dropped     requests not handled because they were out of
 *                        time or their sender cancelled them
 * Both:
 *   connections          a gauge: connections made (greeted both ways) and
 *                        not lost yet
 *   connects             outgoing connections made
 *   accepts              incoming connections accepted
 *   connect_failures     attempts to connect that made no connection
 *                        (refused, unreachable, nothing received)
 *   disconnects          connections lost after they were made (and
 *                        accepted ones that left at once, saying nothing)
 *   handshake_failures   connections that failed before their greeting
 *                        for another reason than the protocol: TLS, the
 *                        handshake time-out
 *   protocol_errors      connections dropped for breaking the wire
 *                        protocol: garbage, a wrong greeting or socket
 *                        type, a bad frame, a message over the size limit
 *   refused              peers the allow-lists did not admit
 *   messages_sent, messages_received   whole messages through connections
 *   bytes_sent, bytes_received         bytes through connections:
 *                        headers, greetings and heartbeats included, over
 *                        TLS its records and handshake
 *
 * 0, or -1 with EINVAL for a name the socket's type does not have (or a
 * NULL name), EFAULT for a NULL value, ENOTSOCK for a handle that is not a
 * live socket, ENOTSUP for a channel or a monitor, or in a library built
 * with counting compiled out (KRO_COUNTERS=OFF). */
KRO_EXPORT int kro_stat(void *socket, const char *name, uint64_t *value);

/* Every counter, gauge and histogram of the socket, as kro_stat names them,
 * in the Prometheus text exposition format, version 0.0.4: a "# HELP" and
 * a "# TYPE" line for each, names with "kro_" before and, for counters,
 * "_total" after (kro_requests_sent_total), a label type="request" or
 * type="reply", the gauge kro_connections once per endpoint with a label
 * endpoint="..." (bound, or as given to kro_connect), and a histogram in
 * seconds: kro_request_duration_seconds on request sockets (from a
 * request's send to its reply), kro_request_handling_seconds on reply
 * sockets (from a request's receive to its reply's send).  *length in: the
 * buffer's size; out: the bytes written (the text, no NUL after it).  0, or
 * -1 with ENOBUFS and *length set to the size needed when the buffer is
 * too small (a NULL buffer with *length 0 asks for the size), EFAULT for a
 * NULL length or a NULL buffer with a non-zero *length, and the errors of
 * kro_stat. */
KRO_EXPORT int kro_stats_text(void *socket, char *buffer, size_t *length);

/* ---- Connection events --------------------------------------------------- */

/* A handle that receives the socket's events from now on, one message of
 * one frame of text each, "EVENT ENDPOINT [PEER][: REASON]", read with
 * kro_recv or kro_msg_recv (in turn, a receive never sends), waited for
 * with kro_poll (KRO_POLLIN) or its KRO_OPTION_FD and KRO_OPTION_EVENTS,
 * closed with kro_close.  ENDPOINT is the endpoint as bound or as given to
 * kro_connect; PEER the peer's address for connections accepted over IP,
 * and for a host name connected to the address of the name the connection
 * went to; REASON the same text as KRO_OPTION_LAST_PEER_ERROR's.  The
 * events:
 *   listening ENDPOINT                       a bind
 *   accepted ENDPOINT [PEER]                 a connection accepted
 *   connected ENDPOINT [PEER]                a connection made and greeted
 *   disconnected ENDPOINT [PEER]: REASON     a connection lost
 *   connect-failed ENDPOINT [PEER]: REASON   an attempt that made no
 *                                            connection, a name unresolved
 *   refused ENDPOINT [PEER]: REASON          a peer the allow-lists refused
 *   handshake-failed ENDPOINT [PEER]: REASON TLS, greeting or protocol
 *   resolved ENDPOINT ADDRESSES              a name connected to resolved,
 *                                            "127.0.0.1:4000,[::1]:4000"
 *   given-back ENDPOINT: REASON              a server closing handed
 *                                            requests back
 *   closed                                   the socket closed: the last
 *   lost N                                   N events before the next one
 *                                            were dropped
 * A monitor keeps up to KRO_OPTION_RECEIVE_HWM events (default 1000, at
 * least 1); beyond, the oldest go and "lost N" comes before the next one
 * read: the reader fell behind.  Each monitor of a socket gets every event.
 * A receive waits up to the monitor's KRO_OPTION_RECEIVE_TIMEOUT (default
 * -1: for ever), keeping the socket's context moving meanwhile, and fails
 * with EAGAIN after it.  Once the socket closes, the monitor holds "closed"
 * after the events before it; once those are read, its receives fail with
 * ENOTSOCK (kro_poll reports KRO_POLLERR), and it must still be closed.
 * Options of a monitor: KRO_OPTION_RECEIVE_TIMEOUT, KRO_OPTION_RECEIVE_HWM,
 * KRO_OPTION_RECEIVE_MORE (always 0), KRO_OPTION_FD (readable while an
 * event waits or the socket has closed) and KRO_OPTION_EVENTS; other calls
 * on it fail with ENOTSUP.  A monitor may be read by another thread than
 * the socket's.  NULL with errno: ENOTSOCK for a handle that is not a live
 * socket, ENOTSUP for a channel or a monitor, KRO_ETERM after termination,
 * ENOMEM, EMFILE. */
KRO_EXPORT void *kro_monitor(void *socket);

/* ---- Message objects (kro_msg_init(3)) --------------------------------- */

/* Makes the message empty; with a size, a frame of that size to fill. */
KRO_EXPORT int kro_msg_init(kro_msg_t *msg);
KRO_EXPORT int kro_msg_init_size(kro_msg_t *msg, size_t size);

/* Sends the message's frame without copying it; the message is left empty
 * (kro_msg_send(3)).  The size or -1. */
KRO_EXPORT int kro_msg_send(kro_msg_t *msg, void *socket, int flags);

/* Receives the next frame into the message, without copying it
 * (kro_msg_recv(3)).  The size or -1. */
KRO_EXPORT int kro_msg_recv(kro_msg_t *msg, void *socket, int flags);

/* The frame's bytes and their count (kro_msg_data(3)). */
KRO_EXPORT void *kro_msg_data(kro_msg_t *msg);
KRO_EXPORT size_t kro_msg_size(kro_msg_t *msg);

/* Releases the frame; the message is then uninitialised (kro_msg_close(3)). */
KRO_EXPORT int kro_msg_close(kro_msg_t *msg);

/* ---- Error texts and versions ------------------------------------------ */

/* A short text for an error code, never NULL (kro_strerror(3)). */
KRO_EXPORT const char *kro_strerror(int error);

/* The header's version: KRO_VERSION_MAJOR, _MINOR and _PATCH from
 * kro_version.h, and in one number (minor and patch below 100): */
#define KRO_MAKE_VERSION(major, minor, patch) \
    (10000 * (major) + 100 * (minor) + (patch))
#define KRO_VERSION \
    KRO_MAKE_VERSION(KRO_VERSION_MAJOR, KRO_VERSION_MINOR, KRO_VERSION_PATCH)

/* The version of the library running, as KRO_MAKE_VERSION makes it, its
 * parts stored where not NULL (kro_version(3)). */
KRO_EXPORT int kro_version(int *major, int *minor, int *patch);

#ifdef __cplusplus
}
#endif

#endif /* KRO_H_INCLUDED */
