/* SPDX-FileCopyrightText: 2026 The libkro authors */
/* SPDX-License-Identifier: MIT */
/* abi_constants.c - the values of kro.h's constants and the layout of its
 * types, pinned: they are compiled into programs, so they are part of the
 * ABI as much as the calls are (tools/check-abi checks those).  A
 * renumbered option or error code, a resized kro_msg_t, fails this file's
 * compilation.  A new constant gets a line here with its value; the test
 * abi_constants_cover_header fails for one that has none.  Changing a
 * value is an incompatible change: it comes only with a new SONAME.
 */
#include <kro.h>
#include <stddef.h>

#define PIN(name, value) \
    _Static_assert((name) == (value), #name " is part of the ABI: it stays " #value)

PIN(KRO_SOCKET_REQUEST, 3);
PIN(KRO_SOCKET_REPLY, 4);
PIN(KRO_SEND_MORE, 2);
PIN(KRO_OPTION_RECEIVE_MORE, 13);
PIN(KRO_OPTION_LINGER, 17);
PIN(KRO_OPTION_RECEIVE_TIMEOUT, 27);
PIN(KRO_OPTION_SEND_TIMEOUT, 28);
PIN(KRO_OPTION_SEND_HWM, 23);
PIN(KRO_OPTION_RECEIVE_HWM, 24);
PIN(KRO_OPTION_MAX_MESSAGE_SIZE, 22);
PIN(KRO_OPTION_RECONNECT_INTERVAL, 18);
PIN(KRO_OPTION_HEARTBEAT_INTERVAL, 33);
PIN(KRO_OPTION_HEARTBEAT_TIMEOUT, 34);
PIN(KRO_OPTION_HANDSHAKE_TIMEOUT, 35);
PIN(KRO_OPTION_LAST_ENDPOINT, 32);
PIN(KRO_OPTION_FD, 14);
PIN(KRO_OPTION_EVENTS, 15);
PIN(KRO_OPTION_IPC_FILE_MODE, 36);
PIN(KRO_OPTION_ALLOW_UID, 37);
PIN(KRO_OPTION_ALLOW_GID, 38);
PIN(KRO_OPTION_TLS_CERTIFICATE, 39);
PIN(KRO_OPTION_TLS_PRIVATE_KEY, 40);
PIN(KRO_OPTION_TLS_CA, 41);
PIN(KRO_OPTION_TLS_SERVER_NAME, 42);
PIN(KRO_OPTION_TLS_VERIFY_PEER, 43);
PIN(KRO_OPTION_LAST_PEER_ERROR, 44);
PIN(KRO_OPTION_REQUEST_RESEND_INTERVAL, 45);
PIN(KRO_OPTION_RESOLVE_INTERVAL, 46);
PIN(KRO_OPTION_RECONNECT_INTERVAL_MAX, 47);
PIN(KRO_OPTION_REQUEST_TIME_LEFT, 48);
PIN(KRO_OPTION_PEER_ADDRESS, 49);
PIN(KRO_OPTION_PEER_UID, 50);
PIN(KRO_OPTION_PEER_GID, 51);
PIN(KRO_OPTION_PEER_PID, 52);
PIN(KRO_OPTION_PEER_CERTIFICATE_SUBJECT, 53);
PIN(KRO_OPTION_BUSY_POLL, 54);
PIN(KRO_ERROR_BASE, 156384712);
PIN(KRO_POLLIN, 1);
PIN(KRO_POLLOUT, 2);
PIN(KRO_POLLERR, 4);
PIN(KRO_ETERM, 156384712 + 53);
PIN(KRO_EFSM, 156384712 + 54);
PIN(KRO_CONTEXT_IO_THREADS, 1);

/* kro_msg_t lives in the caller's storage: its size is fixed. */
_Static_assert(sizeof(kro_msg_t) == 32, "kro_msg_t is part of the ABI: it stays 32 bytes");
/* kro_pollitem_t is filled by callers: its members stay where they are. */
_Static_assert(offsetof(kro_pollitem_t, socket) == 0, "kro_pollitem_t.socket moved");
_Static_assert(offsetof(kro_pollitem_t, fd) == sizeof(void*), "kro_pollitem_t.fd moved");
_Static_assert(offsetof(kro_pollitem_t, events) == sizeof(void*) + sizeof(int),
               "kro_pollitem_t.events moved");
_Static_assert(offsetof(kro_pollitem_t, revents) == sizeof(void*) + sizeof(int) + sizeof(short),
               "kro_pollitem_t.revents moved");
_Static_assert(sizeof(kro_pollitem_t) == sizeof(void*) + 8 ||
                   sizeof(kro_pollitem_t) == sizeof(void*) + sizeof(int) + 2 * sizeof(short),
               "kro_pollitem_t is part of the ABI: its size stays");
