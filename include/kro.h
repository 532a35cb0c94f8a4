/* SPDX-FileCopyrightText: 2026 The libkro authors */
/* SPDX-License-Identifier: MIT */
/*
 * kro.h - the public C interface of libkro.
 *
 * libkro moves multi-frame messages between request and reply sockets over
 * local inter-process connections ("ipc://" endpoints backed by Unix stream
 * sockets) and over TCP ("tcp://" endpoints, IPv4 and IPv6).  All I/O runs
 * on the calling thread: there is no background thread (but for the short
 * one that resolves a host name, see tcp below).  A send hands its frames
 * to the kernel or, when the kernel is full, to the connection's queue, and
 * returns without waiting for the peer.  Every blocking call (a receive, a
 * send that must wait for a peer, termination) keeps the whole context
 * moving while it waits: it flushes queued bytes of every socket of the
 * context, accepts connections, reads greetings and retries connects.  So
 * one thread can drive both ends of a pair.
 *
 * Errors: a failing call returns -1 (or NULL) and leaves an error code in
 * errno; kro_errno() returns the same code.  Codes are POSIX errno values, or
 * one of the KRO_E* codes below where POSIX has none.
 *
 * Threads: a context may be used from several threads; each socket, and
 * each channel (see kro_channel), must be used by one thread at a time:
 * different channels of one socket may be used by different threads at
 * once.  kro_ctx_term may be called from any thread.
 *
 * tcp: "tcp://HOST:PORT" carries the same messages, with the same guarantees,
 * over TCP connections (TCP_NODELAY set on each).  To bind, HOST is "*"
 * (every interface, IPv4 and IPv6 alike where the machine has IPv6), an IPv4
 * address, an IPv6 address in brackets ("[::1]") or a host name, resolved
 * then; PORT 0 lets the system choose (KRO_OPTION_LAST_ENDPOINT tells which).
 * To connect, HOST is an address or a name; the socket keeps a connection to
 * every address of a name, looks it up again from time to time (so that a
 * server that moves is found at its new address), and does so on a
 * short-lived thread of its own, so that nothing of the context waits for
 * the resolver.  tcp is neither encrypted nor authenticated:
 * anyone who can reach the port can send requests, and anyone on the way
 * can read and change the traffic.  Bind to loopback (127.0.0.1, [::1]) or
 * a trusted network only.
 *
 * tls+tcp: "tls+tcp://HOST:PORT" is tcp with TLS 1.3 (OpenSSL 3) on every
 * connection, encrypted and authenticated: the same grammar, the same
 * guarantees, the options KRO_OPTION_TLS_* below.  The TLS handshake runs
 * in the event loop like every other wait, before the greeting, both
 * bounded by KRO_OPTION_HANDSHAKE_TIMEOUT.  A library built without OpenSSL
 * refuses such endpoints with EPROTONOSUPPORT.
 */
#ifndef KRO_H_INCLUDED
#define KRO_H_INCLUDED

#include <stddef.h>

#include "kro_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KRO_BUILDING_LIBRARY) && defined(__GNUC__)
#define KRO_EXPORT __attribute__((visibility("default")))
#else
#define KRO_EXPORT
#endif

/* ---- Socket types ------------------------------------------------------ */

/* Request side (client): sends a request, then receives its reply, in turn. */
#define KRO_SOCKET_REQUEST 3
/* Reply side (server): receives a request, then sends its reply, in turn.
 * Replies go back to the request socket that asked. */
#define KRO_SOCKET_REPLY 4

/* ---- Send flags -------------------------------------------------------- */

/* More frames of the same message follow; a send without it ends the message.
 */
#define KRO_SEND_MORE 2

/* ---- Socket options (all values are int, length sizeof(int)) ----------- */

/* Read only: non-zero when more frames of the current message follow the
 * frame received last. */
#define KRO_OPTION_RECEIVE_MORE 13
/* Linger at kro_close, in milliseconds: how long frames still queued for
 * sending are kept for delivery after the socket is closed; -1 keeps them
 * until delivered, 0 drops them at once.  Default 1000.  On a reply socket
 * it also bounds a graceful close (see kro_close): how long the replies
 * its channels owe may still be sent, and how long its clients have to let
 * go of their connections; 0 closes it abruptly instead. */
#define KRO_OPTION_LINGER 17
/* Receive time-out in milliseconds: how long kro_recv and kro_msg_recv wait
 * for a frame before failing with EAGAIN.  -1 waits for ever (default); 0
 * never waits. */
#define KRO_OPTION_RECEIVE_TIMEOUT 27
/* Send time-out in milliseconds: how long kro_send waits (for a connected
 * peer, or for room under the high-water mark) before failing with EAGAIN.
 * -1 waits for ever (default); 0 never waits. */
#define KRO_OPTION_SEND_TIMEOUT 28
/* High-water marks, in whole messages: how many messages may wait in one
 * connection's outgoing queue, and how many received messages one
 * connection may hold before the library stops reading from it.  Default
 * 1000; at least 1.  A request socket whose connections are all full waits
 * in its send.  A reply socket takes no request from a client whose replies
 * fill its queue until that client reads, and drops a reply that would go
 * over the mark: a client that does not read never stalls the server. */
#define KRO_OPTION_SEND_HWM 23
#define KRO_OPTION_RECEIVE_HWM 24
/* Largest message, in bytes, accepted from a peer; a peer whose message
 * goes over it is disconnected as soon as the frame header that takes it
 * over arrives.  A reply socket tells its clients its limit (when it is not
 * the default, right after its greeting, and again whenever it changes),
 * and a request socket sends a request only to a server whose limit takes
 * it: one that no connected server takes fails at once with EMSGSIZE (see
 * kro_send), and the connections carry on.  What counts: the payload bytes of
 * all the message's frames, plus 16 bytes for each frame after the first (so
 * that a peer cannot pin memory with endless empty frames).  A message of one
 * frame may thus carry exactly the limit; one of k frames, the limit less 16 *
 * (k - 1) bytes.  A limit of 0 admits only messages of one empty frame. Default
 * 1 GiB (1073741824); at least 0; -1 means no limit below the implementation's
 * own (2^62).  Read and written as int, so the largest settable finite value is
 * INT_MAX.  The limit also bounds in bytes what one peer can make the
 * library hold, beyond the high-water marks' counts of messages: a
 * connection is not read while the messages received on it and not yet
 * taken are charged (as above) twice the limit or more, and a reply socket
 * takes no request from a client whose queued replies hold more than twice
 * the limit until that client reads. */
#define KRO_OPTION_MAX_MESSAGE_SIZE 22
/* Delay, in milliseconds, before the first attempt to (re)connect an
 * endpoint that is not bound or whose connection was lost (or, for tcp,
 * whose host name did not resolve).  After each attempt that fails, or
 * whose connection ends before the peer's greeting, the next wait doubles,
 * up to KRO_OPTION_RECONNECT_INTERVAL_MAX; a connection whose peer greeted
 * (a peer of the right kind) starts the waits again from this one.  Every
 * wait is drawn at random within 25 % either side of its value, so that
 * the clients of a server that restarts do not all come back at once.
 * Each connection (each address of a name, see kro_connect) has its own
 * waits; so has each name's lookup.
 * Default 100; at least 1. */
#define KRO_OPTION_RECONNECT_INTERVAL 18
/* Heartbeats, in milliseconds: a connection from which nothing has been
 * received for HEARTBEAT_INTERVAL gets a ping, which the peer answers (every
 * peer answers pings, whatever its own setting); a connection from which
 * nothing at all (no frame, no ping, no answer) has come for
 * HEARTBEAT_TIMEOUT, and whose last ping has gone unanswered for the
 * time-out less the interval, is dropped, as a connection that breaks is: a
 * request waiting on it fails with ECONNRESET, and the socket reconnects.
 * This finds peers that vanished without a word (a stopped process, a lost
 * machine or network path).  INTERVAL 0 (the default) turns heartbeats off.
 * TIMEOUT 0 (the default) means three intervals; a time-out no longer than
 * the interval counts as twice the interval.  Both apply to the socket's
 * connections at once.  All I/O runs on the callers' threads, so a peer
 * answers pings only while one of its threads is inside a library call:
 * the time-out must exceed the longest pause between a peer's calls. */
#define KRO_OPTION_HEARTBEAT_INTERVAL 33
#define KRO_OPTION_HEARTBEAT_TIMEOUT 34
/* Handshake time-out in milliseconds: a connection that has not completed
 * its greeting this long after it was made is closed, so that connections
 * that never say anything cannot use up a server's descriptors.  Applies to
 * connections made afterwards.  Default 5000; 0 never closes them. */
#define KRO_OPTION_HANDSHAKE_TIMEOUT 35
/* Read only, a string: the endpoint of the socket's last bind as bound,
 * with the port the system chose ("tcp://127.0.0.1:40123"), or "" before
 * any bind.  A tcp address is given in numbers, whatever was bound
 * ("tcp://localhost:0" gives "tcp://127.0.0.1:PORT"; "tcp://[::1]:0"
 * "tcp://[::1]:PORT"); "*" gives "tcp://[::]:PORT" where the one socket
 * takes IPv6 and IPv4 peers, "tcp://0.0.0.0:PORT" on a machine without
 * IPv6: a peer on the same machine can connect to either as it is, others
 * put one of the machine's addresses in its place.  kro_getsockopt takes a
 * char buffer with *length its size, stores the text and its NUL and sets
 * *length to the bytes stored (NUL included); EINVAL when the buffer is too
 * small, with *length set to the size it takes (NUL included), as for
 * every string option. */
#define KRO_OPTION_LAST_ENDPOINT 32
/* Read only: a descriptor for an event loop of the caller's own (epoll,
 * poll, select and the like) to watch for readability.  It becomes readable
 * whenever the socket may have new events; the loop then reads
 * KRO_OPTION_EVENTS.  It belongs to the socket: do not read, write or close
 * it.  Asking for it keeps every connection of the context in the kernel's
 * watch for good (a small cost per message when one thread drives both ends
 * of a connection without waiting). */
#define KRO_OPTION_FD 14
/* Read only: the socket's events now, KRO_POLLIN and KRO_POLLOUT as
 * kro_poll reports them (and KRO_POLLERR).  Reading it makes progress on the
 * context's I/O without waiting.  The rule for a loop watching KRO_OPTION_FD
 * is: once the descriptor signals, read KRO_OPTION_EVENTS and handle the
 * events (receive, send) until KRO_OPTION_EVENTS shows none, then go back to
 * the loop.  The descriptor is readable from the start if an event is
 * pending, becomes readable for every event that appears after a read of
 * KRO_OPTION_EVENTS, whichever thread's call brought it in, and stays quiet
 * while nothing happens. */
#define KRO_OPTION_EVENTS 15
/* Permission bits (0 to 0777, e.g. 0600) of the socket file made by each
 * later kro_bind of an "ipc://PATH" endpoint, or -1 (default) for what the
 * process's umask gives.  The file has exactly these bits from the moment
 * it appears at PATH: the socket is made in a private directory (mode 0700,
 * named .kro-XXXXXX) beside PATH, given the mode there and linked into
 * place once it listens, so that PATH never names it with other bits; the
 * umask is not changed.  The directory is removed at once, but a process
 * killed in the middle of the bind leaves it behind.  Such a bind needs
 * write access to PATH's directory, as any bind does.  Connecting needs
 * write permission on the file, so 0600 admits the file's owner (and
 * root) only.  Does not apply to abstract names (no error), which have no
 * permission bits.  EINVAL for any other value. */
#define KRO_OPTION_IPC_FILE_MODE 36
/* Allow-lists of peers, by user id and by group id, for connections that
 * the socket's bound endpoints accept.  Setting a uid (gid), 0 or more,
 * adds it to the list; -1 empties the list; other negative values are
 * EINVAL.  Write only: kro_getsockopt fails with EINVAL.  While either list
 * is not empty, each accepted connection is checked against the peer's ids
 * as the kernel recorded them when it connected (its effective uid and
 * gid; supplementary groups do not count): unless its uid is in the uid
 * list or its gid in the gid list (either suffices when both are set), the
 * connection is closed before anything of it is read and before the
 * library writes anything to it; the peer sees the connection end.  The
 * socket goes on serving the others.  Empty lists (the default) admit
 * every peer.  Changes apply to connections accepted afterwards; those
 * already accepted stay.  The lists apply to "ipc://" endpoints, socket
 * files and abstract names alike.  Only ipc can tell who a peer is: other
 * transports (tcp) cannot, so kro_bind of such an endpoint fails with
 * EINVAL while a list is set, and adding to a list fails with EINVAL while
 * the socket is bound to one (a list that could not be enforced would let
 * everyone in).  Connecting sockets are not affected. */
#define KRO_OPTION_ALLOW_UID 37
#define KRO_OPTION_ALLOW_GID 38
/* TLS ("tls+tcp://" endpoints, see kro_bind).  Strings, set with
 * kro_setsockopt(s, option, text, strlen(text)) (a trailing NUL is allowed,
 * none inside; at most 4096 bytes) and read back as
 * KRO_OPTION_LAST_ENDPOINT is; "" (the default) clears one.  They apply to
 * the socket's later binds and connects, which read the files then.
 * CERTIFICATE: the path of a PEM file with this end's certificate chain
 * (its own certificate first), needed to bind, and by a client that a
 * server asks for one.  PRIVATE_KEY: the path of the PEM private key of
 * that certificate (not encrypted).  CA: the path of a PEM file of the
 * certificates this end trusts to sign its peer's. SERVER_NAME (clients):
 * the name the server's certificate must be valid for; by default the
 * endpoint's host (an IP address is checked against the certificate's IP
 * addresses), which is also sent as the server name (SNI) when it is a
 * name.
 *
 * Renewal: any of them set on a socket that has tls+tcp endpoints renews
 * them.  The files are read again (at the same paths, replaced as
 * certificate managers do, or at new ones), checked as a bind (a connect)
 * checks them, and used by every connection made from then on, on every
 * such endpoint; the connections made before keep theirs.  A set that
 * fails (a file that cannot be read, holds no PEM, a CA that does not
 * load, a pair that does not match) changes nothing.  Renewing both the
 * CERTIFICATE and the PRIVATE_KEY at new paths takes two sets, between
 * which the new half makes no pair with the old one: a set that names
 * another file than before, and whose only fault is that the certificate
 * and key do not match (or one is "" and the other not), succeeds and is
 * held, the endpoints keeping the pair they have; the set of the other
 * half that makes a pair of them applies both.  Setting the other half to
 * one that still makes no pair fails with EINVAL and changes nothing (the
 * held half stays held, and may be set again); so does setting any other
 * TLS option while a half is held.  While a half is held, kro_getsockopt
 * reads it as set, and a bind or connect of a tls+tcp endpoint fails with
 * EINVAL. */
#define KRO_OPTION_TLS_CERTIFICATE 39
#define KRO_OPTION_TLS_PRIVATE_KEY 40
#define KRO_OPTION_TLS_CA 41
#define KRO_OPTION_TLS_SERVER_NAME 42
/* An int, -1, 0 or 1; -1 (the default) means each side's default.  On a
 * client (kro_connect), 1 by default: the server must present a
 * certificate valid for the server name and chained to KRO_OPTION_TLS_CA
 * (or, with none set, to the system's trust store), else the connection is
 * closed before any request goes out.  0 encrypts without checking who the
 * server is: UNSAFE, anyone on the way can pose as the server.  On a server
 * (kro_bind), 0 by default: clients are not asked for certificates.  1
 * requires every client to present a certificate chained to the server's
 * KRO_OPTION_TLS_CA (mutual TLS); others are closed before any of their
 * requests is read. */
#define KRO_OPTION_TLS_VERIFY_PEER 43
/* Read only, a string (read as KRO_OPTION_LAST_ENDPOINT is): the last
 * reason a connection of this socket was refused, failed its handshake or
 * was dropped, after where it went or came from: on a connecting socket the
 * endpoint as given to kro_connect, on a binding one its bound endpoint and
 * the peer's address where it has one, e.g.
 * "tls+tcp://127.0.0.1:4000: certificate verify failed (unable to get local
 * issuer certificate)" or "tcp://127.0.0.1:4000, peer 127.0.0.1:51234: a
 * peer of another version of the wire format".  Filled on every transport:
 * TLS failures on either side, a peer of another protocol or socket type,
 * the handshake and heartbeat time-outs, a peer refused by an allow-list,
 * a message over the size limit, a refused or reset connection, and (on a
 * connecting socket) a server that closed the connection.  "" when there
 * was none. */
#define KRO_OPTION_LAST_PEER_ERROR 44
/* Resend interval of a request socket, in milliseconds: a request with no
 * reply after this long is sent again, to the next connection in turn, and
 * a request whose connection breaks before its reply came is sent again at
 * once, on another connection or on the same endpoint once reconnected,
 * instead of its receive failing with ECONNRESET.  The first reply to come
 * back from any connection the request went to is delivered; the others
 * are dropped.  A resent request may be handled more than once by the
 * servers, so turn this on only for requests that may be repeated.  While
 * it is on, each request is kept, whole, until its reply comes or the
 * channel moves on (a new send, a close).  0 (the default) never resends.
 * A reply socket keeps the value and does nothing with it. */
#define KRO_OPTION_REQUEST_RESEND_INTERVAL 45
/* How often, in milliseconds, the host names of the socket's connected
 * endpoints ("tcp://NAME:PORT", see kro_connect) are looked up again, so
 * that addresses added to a name get connections and those removed from it
 * are let go.  A name is also looked up again whenever a connection to one
 * of its addresses is lost.  Default 30000; 0 looks names up only then and
 * when connecting.  At least 0.  Setting it starts the wait for each
 * name's next lookup afresh. */
#define KRO_OPTION_RESOLVE_INTERVAL 46
/* The longest wait, in milliseconds, between attempts to (re)connect an
 * endpoint, or to resolve its name (see KRO_OPTION_RECONNECT_INTERVAL).
 * Default 2000; 0, or a value no greater than the reconnect interval,
 * makes every wait the reconnect interval.  At least 0. */
#define KRO_OPTION_RECONNECT_INTERVAL_MAX 47
/* Who asked, read only, on a socket or a channel (each channel tells of its
 * own exchange): on a reply socket, the client whose request was received
 * last; on a request socket, the server whose reply was received last.
 * What is told was recorded once, when the connection was made, and stays
 * as it was, whatever happened to the connection since.  Before any
 * request (reply) was received: "", and -1 for the ints.  Read only:
 * kro_setsockopt fails with EINVAL.
 * PEER_ADDRESS, a string (read as KRO_OPTION_LAST_ENDPOINT is):
 * "tcp://ADDR:PORT" or "tls+tcp://ADDR:PORT", the peer's own address and
 * port (an IPv6 address in brackets; an IPv4 peer of a "*" endpoint as
 * IPv4); over ipc, whose clients have no address of their own, the
 * endpoint's "ipc://PATH" or "ipc://@NAME".
 * PEER_UID, PEER_GID, PEER_PID, ints: over ipc, the peer process's
 * effective user and group ids and its process id, as the kernel recorded
 * them when it connected (a client) or listened (a server); -1 over other
 * transports.
 * PEER_CERTIFICATE_SUBJECT, a string: over tls+tcp, the subject of the
 * certificate the peer presented and this end verified, in RFC 2253 form
 * (most specific first, "CN=alice,O=Example\, Inc", as OpenSSL's
 * X509_NAME_print_ex prints it with XN_FLAG_RFC2253); "" without one (a
 * server that does not verify its clients, a client with
 * KRO_OPTION_TLS_VERIFY_PEER 0, other transports). */
#define KRO_OPTION_PEER_ADDRESS 49
#define KRO_OPTION_PEER_UID 50
#define KRO_OPTION_PEER_GID 51
#define KRO_OPTION_PEER_PID 52
#define KRO_OPTION_PEER_CERTIFICATE_SUBJECT 53

/* ---- Error codes ------------------------------------------------------- */

#define KRO_ERROR_BASE 156384712
/* The socket's context has been terminated (kro_ctx_term was called). */
#define KRO_ETERM (KRO_ERROR_BASE + 53)
/* The call is out of turn in the request/reply exchange of a socket or
 * channel: a request socket receiving with no request in flight (before
 * its first send, or once the reply has been received), a reply socket
 * sending when it owes no reply, or either receiving in the middle of
 * sending a message.  A request socket may always send: a request still
 * waiting for its reply is abandoned (its reply, should it come, is
 * dropped, never taken for the answer to a later request), as is the rest
 * of a reply being received.  A reply socket may always receive: a request
 * it received and did not answer is given up (even when that receive then
 * fails), and from then on only a receive is in turn. */
#define KRO_EFSM (KRO_ERROR_BASE + 54)

/* ---- Messages ---------------------------------------------------------- */

/* One frame, in the caller's storage: received (kro_msg_recv), or made to be
 * filled and sent (kro_msg_init_size, kro_msg_send).  Opaque: its bytes
 * belong to the library.  Must be initialised with kro_msg_init or
 * kro_msg_init_size before any other kro_msg_* call and released with
 * kro_msg_close; a message that was never initialised is undefined
 * behaviour (most such uses fail with EFAULT).  It may be released by
 * another thread than the one that received it. */
typedef struct kro_msg_t {
    unsigned char _[32];
} kro_msg_t;

/* ---- Contexts ---------------------------------------------------------- */

/* Creates a context.  NULL with errno (ENOMEM, EMFILE) on failure. */
KRO_EXPORT void *kro_ctx_new(void);

/* Terminates a context: every call on its sockets, blocked calls included,
 * fails at once with KRO_ETERM, except kro_close, which succeeds.  Returns 0
 * once every socket of the context is closed and frames kept by linger are
 * delivered or dropped.  The handle is invalid afterwards.  -1 with EFAULT
 * for a handle that is not a live context. */
KRO_EXPORT int kro_ctx_term(void *context);

/* ---- Sockets ----------------------------------------------------------- */

/* Creates a socket of the given type in the context.  NULL with EINVAL for
 * an unknown type, EFAULT for a bad context, KRO_ETERM after termination. */
KRO_EXPORT void *kro_socket(void *context, int type);

/* Closes a socket, or a channel (below).  Queued outgoing frames are kept
 * for delivery for the linger time; its endpoint file, if bound, is
 * removed; its channels are ended (their calls fail with ENOTSOCK from then
 * on, calls blocked on them in other threads included, and they must still
 * be closed).  0, or -1 with ENOTSOCK for a handle that is not a live
 * socket or channel.  Succeeds after the context was terminated too.
 *
 * A reply socket whose linger is not 0 closes gracefully, so that a server
 * restarts without losing a request: its listening endpoints close at once
 * (the next process may bind them), every client is told that it takes no
 * new requests, and the requests that no channel has taken, and those that
 * arrive before the client has learned, are given back untouched, to be
 * sent to another server or to the next process (nobody has seen them, so
 * nothing is handled twice, resends or not).  A channel that owes a reply
 * may still send it, until the linger passes (kro_ctx_term delivers it
 * meanwhile); its other calls, and every call on the other channels, fail
 * with ENOTSOCK.  The socket's own exchange ends with its handle: a request
 * it had received and not answered gets no reply.  The connections stay
 * until their clients let go of them, which they do once nothing on them
 * is owed, or until the linger passes. */
KRO_EXPORT int kro_close(void *socket);

/* Opens a channel of a request or reply socket: a handle for one exchange
 * at a time, with its own turn, so that a socket can have many exchanges
 * in flight at once.  The socket's own sends and receives are an exchange
 * of their own, as before any channel was opened.
 *
 * A channel handle is taken by kro_send, kro_recv, kro_msg_send,
 * kro_msg_recv and kro_poll in place of a socket, and by kro_setsockopt
 * and kro_getsockopt for the options that are its own:
 * KRO_OPTION_RECEIVE_TIMEOUT and KRO_OPTION_SEND_TIMEOUT (a channel starts
 * with its socket's, as they are when it is opened), KRO_OPTION_RECEIVE_MORE,
 * KRO_OPTION_EVENTS and KRO_OPTION_FD, and (read only) who sent the
 * channel's last request or reply, KRO_OPTION_PEER_*.  Anything else on a
 * channel (bind, connect, other options, kro_channel of a channel) fails
 * with ENOTSUP.  kro_close frees it; a request it was waiting for is
 * abandoned, a request it had received and not answered is given up.
 *
 * On a request socket, each channel's requests go out by the socket's
 * routing, several channels' at once, and each reply reaches the channel
 * that asked, whichever peer answers.  On a reply socket, a receive on a
 * channel takes the next request no other channel has taken, and the reply
 * goes back to the client that asked.  Different channels may be used by
 * different threads at the same time (each channel by one thread at a
 * time): while one thread handles a slow request on its channel, the others
 * go on receiving and answering on theirs.
 *
 * When the socket closes, its channels end: their calls fail with ENOTSOCK
 * (kro_poll reports KRO_POLLERR), also in other threads blocked on them,
 * and kro_close frees them (0).  Termination wakes calls blocked on
 * channels with KRO_ETERM, as on sockets.
 *
 * NULL with errno: ENOTSOCK for a handle that is not a live socket, ENOTSUP
 * for a channel, KRO_ETERM after termination, ENOMEM. */
KRO_EXPORT void *kro_channel(void *socket);

/* Binds the socket to an endpoint and listens for peers.
 *
 * "ipc://PATH" is a Unix socket file: one left behind by a dead process is
 * replaced; a live endpoint fails with EADDRINUSE; a path that is not a
 * socket is never touched (EADDRINUSE).  The file's permission bits are the
 * umask's unless KRO_OPTION_IPC_FILE_MODE says otherwise.  "ipc://@NAME" is
 * NAME in Linux's abstract socket namespace: no file is made, the name is
 * free again as soon as its socket closes or its process dies, and a live
 * name fails with EADDRINUSE.  An abstract name has no permission bits:
 * every local user (in the same network namespace) may connect to it;
 * KRO_OPTION_ALLOW_UID and KRO_OPTION_ALLOW_GID say who may stay.  A PATH,
 * and a NAME, may be up to 107 bytes (ENAMETOOLONG beyond; a relative path
 * that begins with '@' is written "ipc://./@..."); an empty one is EINVAL.
 *
 * "tcp://HOST:PORT": HOST is "*" (every interface: one IPv6 socket that
 * takes IPv4 peers too where the machine has IPv6, else IPv4 0.0.0.0), an
 * IPv4 address, an IPv6 address in brackets ("[::1]", "[fe80::1%eth0]"), or
 * a host name, resolved by this call, which binds the first of its
 * addresses this machine has; PORT is 0 to 65535, 0 letting the system
 * choose (KRO_OPTION_LAST_ENDPOINT tells which).  A port in use fails with
 * EADDRINUSE; the port of a socket just closed can be bound again at once
 * (SO_REUSEADDR), even while its old connections are in TIME_WAIT;
 * EADDRNOTAVAIL for an address that is not this machine's or a name that
 * does not resolve.
 *
 * "tls+tcp://HOST:PORT" as tcp, each connection carrying TLS 1.3; the
 * socket's KRO_OPTION_TLS_CERTIFICATE and KRO_OPTION_TLS_PRIVATE_KEY must
 * name this server's certificate chain and key, and with
 * KRO_OPTION_TLS_VERIFY_PEER 1 KRO_OPTION_TLS_CA the CA of its clients.
 * The files are read by this call, which fails at once when they cannot
 * serve: with the file's errno (ENOENT, EACCES, EISDIR, ...) for one that
 * cannot be read, with EINVAL for a missing certificate or key, a file that
 * holds no PEM, a key that does not match its certificate, or clients to
 * verify without a CA.
 *
 * EINVAL for a malformed endpoint (a tcp one without a port, with a port
 * that is empty, not decimal or over 65535, an unclosed bracket, a bad
 * address or name, or anything after the port), and for a transport that
 * cannot tell who its peers are (tcp, tls+tcp) while an allow-list is set;
 * EPROTONOSUPPORT for an unknown transport (tls+tcp in a library built
 * without OpenSSL). */
KRO_EXPORT int kro_bind(void *socket, const char *endpoint);

/* Connects the socket to an endpoint, "ipc://PATH", "ipc://@NAME" or
 * "tcp://HOST:PORT".  Succeeds whether or not the endpoint is bound yet: the
 * connection forms once it is, and forms again by itself after it is lost.
 * tcp: HOST is an address, as for kro_bind, or a host name; "*", a missing
 * host and port 0 are EINVAL.  A name is never resolved by this call nor on
 * the caller's thread: it is looked up on a short-lived thread of the
 * library's, and the socket then keeps a connection to every address it
 * resolves to, IPv4 and IPv6 alike, each connecting, reconnecting and
 * taking requests on its own exactly as if it had been connected by
 * itself.  The name is looked up again every KRO_OPTION_RESOLVE_INTERVAL
 * and whenever a connection to one of its addresses is lost: an address
 * that appears gets a connection; one that leaves the name takes no new
 * request, and its connection is closed once what it carries is answered
 * or sent elsewhere, never to be made again unless the name brings the
 * address back.  A name that does not resolve (or a resolver that cannot
 * be reached) keeps the addresses it had; with none, the socket has no
 * connection there, exactly as when nobody listens: it tries again with
 * the reconnect waits (KRO_OPTION_RECONNECT_INTERVAL), a request waits in
 * its send for a peer (up to the send time-out), every other socket and
 * endpoint goes on meanwhile, and KRO_OPTION_LAST_PEER_ERROR gives the
 * resolver's own words ("tcp://NAME:PORT: Name or service not known").  A
 * fault on one address is told with it: "tcp://NAME:PORT, address
 * 127.0.0.1:PORT: Connection refused".  A lookup that is still running
 * when its socket closes finishes on its own and frees what it holds (one
 * descriptor).  "tls+tcp://HOST:PORT" as tcp; the server's certificate is
 * checked (see KRO_OPTION_TLS_VERIFY_PEER), for a name against that name
 * (which is also sent as SNI) at every one of its addresses, and a
 * connection takes requests only once the server greeted, which it does
 * once it accepted this end
 * (and its certificate, for mutual TLS).  The TLS files are read by this
 * call: a CA file that cannot be read fails with its errno, one that holds
 * no PEM, or a certificate without its key (or the other way round), with
 * EINVAL.  Errors as for kro_bind, except EADDRINUSE, EADDRNOTAVAIL and the
 * allow-lists' EINVAL. */
KRO_EXPORT int kro_connect(void *socket, const char *endpoint);

/* Stops listening on an endpoint the socket is bound to, named as given
 * to kro_bind or as KRO_OPTION_LAST_ENDPOINT tells it ("tcp://127.0.0.1:0"
 * or "tcp://127.0.0.1:40123"; of several binds of one name, the latest).
 * Its socket file, for "ipc://PATH", is removed, and its port or name is
 * free again; new connections there are refused from now on.  The
 * connections it accepted stay, and go on being served.
 * KRO_OPTION_LAST_ENDPOINT still tells the last bind.  0, or -1 with
 * ENOENT for an endpoint the socket is not bound to, the errors of
 * parsing as kro_bind's (EINVAL for a malformed one, ENAMETOOLONG,
 * EPROTONOSUPPORT), ENOTSOCK for a handle that is not a live socket,
 * ENOTSUP for a channel, KRO_ETERM after termination. */
KRO_EXPORT int kro_unbind(void *socket, const char *endpoint);

/* Forgets an endpoint the socket connected to, named as given to
 * kro_connect: it is never connected again, and its connection (if any)
 * is let go as a drained one is: it takes no new requests, and goes once
 * nothing it carries is owed (at once, by default: a request in flight on
 * it is then sent again elsewhere with
 * KRO_OPTION_REQUEST_RESEND_INTERVAL set, or fails with ECONNRESET).  For
 * a host name, the connections to every address of the name go so, and
 * the name is not looked up again.  The socket's other endpoints are not
 * touched.  0, or -1 with ENOENT for an
 * endpoint the socket has not connected to (or has disconnected), the
 * errors of parsing as kro_connect's (EINVAL for a malformed one),
 * ENOTSOCK, ENOTSUP for a channel, KRO_ETERM after termination. */
KRO_EXPORT int kro_disconnect(void *socket, const char *endpoint);

/* Sends one frame of `length` bytes (a NULL buffer with length 0 is an empty
 * frame) on a socket or a channel.  With KRO_SEND_MORE the frame is held
 * until the message's last frame is sent; the whole message then goes to
 * one peer.  Returns length without waiting for the peer to receive.  A
 * request socket with no connected peer waits for one, up to the send
 * time-out (EAGAIN).  Each request carries an id of the socket's choosing,
 * which its reply carries back: a reply is delivered only to the request
 * that asked (see KRO_EFSM for a request sent before the last one's reply
 * came).  EFAULT for a NULL buffer with a non-zero length, EINVAL for
 * unknown flags or a length over INT_MAX, KRO_EFSM out of turn, KRO_ETERM
 * after termination, ENOTSOCK for a channel whose socket has closed.
 * EMSGSIZE on a request socket for a request over the limit of every
 * connected server that has said its limit (KRO_OPTION_MAX_MESSAGE_SIZE,
 * counted as there): the request is dropped whole, never sent (nor sent
 * again), and the next send begins a new one; a server yet to greet is
 * not known to refuse it.  The frames of a message that had begun to go
 * out (a message is sent early once it holds 64 KiB, without a resend
 * interval) fail with EMSGSIZE from the one that takes it over its
 * server's limit to its last, and that connection is dropped, as the part
 * sent cannot be called back. */
KRO_EXPORT int kro_send(void *socket, const void *buffer, size_t length,
                        int flags);

/* Receives the next frame on a socket or a channel: stores at most
 * `length` bytes of it in `buffer` and returns the frame's full size (the
 * rest of a longer frame is lost).  Waits up to the receive time-out
 * (EAGAIN).  flags must be 0.  A request socket whose peer is lost before
 * the reply fails with ECONNRESET and may send again (with
 * KRO_OPTION_REQUEST_RESEND_INTERVAL set, the request is sent again
 * instead).  A request that its server gives back (a graceful close,
 * see kro_close) is sent to another connection at once or as soon as one
 * can take it, within the receive time-out, and never fails for it
 * (without a resend interval, a request over 64 KiB is not kept to be
 * sent elsewhere, and fails with ECONNRESET instead).  EMSGSIZE when the
 * request is too large for every server connected now: its server
 * refused it, or, with resends, it cannot be sent again anywhere.  A frame over
 * INT_MAX bytes (possible only with a raised KRO_OPTION_MAX_MESSAGE_SIZE) is
 * stored as far as `length` allows and the call fails with EOVERFLOW, as its
 * size does not fit the result.  While it waits, the first frame of a large
 * message (64 KiB or more) that fits the buffer is read straight into it, which
 * spares a copy; a receive that fails may thus leave part of a frame that was
 * still coming in the buffer (the frame itself is not lost: a later receive
 * delivers it whole). */
KRO_EXPORT int kro_recv(void *socket, void *buffer, size_t length, int flags);

/* Sets an option (see KRO_OPTION_*).  `length` must be sizeof(int) (for the
 * TLS texts, the text's length).  0, or -1 with EINVAL for an unknown or
 * read-only option, a bad value or length, KRO_ETERM after termination. */
KRO_EXPORT int kro_setsockopt(void *socket, int option, const void *value,
                              size_t length);

/* Reads an option into `value`; *length must be at least sizeof(int) and is
 * set to sizeof(int) (for the strings, KRO_OPTION_LAST_ENDPOINT,
 * KRO_OPTION_LAST_PEER_ERROR, KRO_OPTION_PEER_ADDRESS,
 * KRO_OPTION_PEER_CERTIFICATE_SUBJECT and the TLS texts, see
 * KRO_OPTION_LAST_ENDPOINT: a buffer too small fails with EINVAL and sets
 * *length to the size it takes).  0, or -1 with EINVAL. */
KRO_EXPORT int kro_getsockopt(void *socket, int option, void *value,
                              size_t *length);

/* The error code of the calling thread's last failed call. */
KRO_EXPORT int kro_errno(void);

/* ---- Waiting on several sockets ---------------------------------------- */

/* One thing to wait for: a socket, or (socket NULL) a plain descriptor `fd`
 * watched as poll(2) does (a negative fd is ignored).  `events` says what
 * the caller waits for; kro_poll sets `revents`. */
typedef struct kro_pollitem_t {
    void *socket;
    int fd;
    short events;
    short revents;
} kro_pollitem_t;

/* A receive would not wait: a frame is ready (or, with KRO_POLLERR, a
 * request socket's receive would fail at once because its peer was lost;
 * or, KRO_POLLERR alone, the channel's socket has closed).  For a
 * descriptor: readable. */
#define KRO_POLLIN 1
/* A send of a new message would succeed now without waiting, in turn: a
 * request socket (or channel) with no request in flight has a connected
 * peer with room for one (a request channel waiting for its reply reports
 * no KRO_POLLOUT, although a send there is allowed and abandons that
 * request); a reply socket (or channel) holds a request to answer.  For a
 * descriptor: writable. */
#define KRO_POLLOUT 2
/* A request socket whose reply can no longer come; for a descriptor, an
 * error or hang-up.  Reported whether or not it was asked for. */
#define KRO_POLLERR 4

/* Waits until at least one item has an event it asks for (or KRO_POLLERR),
 * or for `timeout_ms` milliseconds (-1: for ever, 0: not at all).  While it
 * waits it keeps every context of its sockets moving, exactly as a blocking
 * receive does; items may come from several contexts.  Returns the number
 * of items with events, 0 on time-out, or -1 with EFAULT (NULL items with a
 * non-zero count), EINVAL (negative count), ENOTSOCK (an item's socket is
 * not a live socket), KRO_ETERM (a socket's context is terminated, also
 * while kro_poll waits in another thread), EINTR (a signal arrived). */
KRO_EXPORT int kro_poll(kro_pollitem_t *items, int count, long timeout_ms);

/* ---- Message objects --------------------------------------------------- */

/* Makes the message empty (size 0).  Always 0 (EFAULT for NULL). */
KRO_EXPORT int kro_msg_init(kro_msg_t *msg);

/* Initialises the message with a frame of `size` bytes, for the caller to
 * fill through kro_msg_data before sending it with kro_msg_send; its
 * content is unspecified until then.  Like kro_msg_init, for a message that
 * holds no frame (not yet initialised, or closed).  0, or -1 with ENOMEM
 * when the memory cannot be had (the message is then initialised and
 * empty), EFAULT for NULL. */
KRO_EXPORT int kro_msg_init_size(kro_msg_t *msg, size_t size);

/* Sends the frame the message holds, as kro_send sends a buffer (flags
 * KRO_SEND_MORE or 0, the same waits, errors and time-outs), but without
 * copying it: on success it returns the frame's size and the message is left
 * empty (initialised, size 0), its bytes now belonging to the library, which
 * hands them to the kernel or keeps them queued until it has.  On failure it
 * returns -1 with the errno of kro_send and the message still holds its
 * frame.  A frame received with kro_msg_recv may be sent on unchanged: a
 * reply socket that forwards or echoes what it receives copies nothing.
 * EFAULT for NULL or a message not initialised. */
KRO_EXPORT int kro_msg_send(kro_msg_t *msg, void *socket, int flags);

/* Receives the next frame into the message, replacing the frame it held;
 * frames of any size.  Returns the frame's size or -1, as kro_recv (on
 * failure the message keeps the frame it held).  The frame is not copied:
 * the message refers to the bytes of the message received, which stay in
 * memory until every frame of it handed out so is closed or sent (frames of
 * up to 16 bytes are copied into the message object itself). */
KRO_EXPORT int kro_msg_recv(kro_msg_t *msg, void *socket, int flags);

/* The frame's bytes (valid until the message is changed or closed), and
 * their count.  NULL / 0 with EFAULT for a message not initialised. */
KRO_EXPORT void *kro_msg_data(kro_msg_t *msg);
KRO_EXPORT size_t kro_msg_size(kro_msg_t *msg);

/* Releases the frame the message holds; the message is then uninitialised. */
KRO_EXPORT int kro_msg_close(kro_msg_t *msg);

/* ---- Error texts and versions ------------------------------------------ */

/* A short text for an error code: one of the library's own for KRO_ETERM,
 * KRO_EFSM and every other KRO_E* code above, the C library's (strerror) for
 * any other code.  Never NULL and never fails.  The text must not be
 * modified; it stays valid until the calling thread calls kro_strerror
 * again. */
KRO_EXPORT const char *kro_strerror(int error);

/* The version of this header is KRO_VERSION_MAJOR, KRO_VERSION_MINOR and
 * KRO_VERSION_PATCH, from kro_version.h (included above), which the build
 * writes from the project's version. */
/* One number that orders versions (minor and patch below 100). */
#define KRO_MAKE_VERSION(major, minor, patch) \
    (10000 * (major) + 100 * (minor) + (patch))
#define KRO_VERSION \
    KRO_MAKE_VERSION(KRO_VERSION_MAJOR, KRO_VERSION_MINOR, KRO_VERSION_PATCH)

/* The version of the library running, which may differ from the header a
 * program was built with: returns it as KRO_MAKE_VERSION makes it and stores
 * its parts in *major, *minor and *patch, each of which may be NULL. */
KRO_EXPORT int kro_version(int *major, int *minor, int *patch);

#ifdef __cplusplus
}
#endif

#endif /* KRO_H_INCLUDED */
