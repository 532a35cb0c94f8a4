// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
/*
 * test_reqrep_ipc - a reply socket bound to ipc:///tmp/tester and a request
 * socket connected to it carry one two-frame message each way, then both
 * sockets and the context close cleanly.  Prints nothing and exits 0 when
 * every check passes; the first failed check reports and aborts, leaving
 * whatever exists open.  Arguments are ignored.
 */
/* The checks report their expressions as written, spacing included, so the
 * layout of this file is kept by hand. */
/* clang-format off */
#include "testutil.hpp"

int main ()
{
    setup_test_environment ();

    void *ctx = kro_ctx_new ();
    TESTUTIL_CHECK (ctx);

    void *sb = kro_socket (ctx, KRO_SOCKET_REPLY);
    TESTUTIL_CHECK (sb);
    int rc = kro_bind (sb, "ipc:///tmp/tester");
    TESTUTIL_CHECK (rc == 0);

    void *sc = kro_socket (ctx, KRO_SOCKET_REQUEST);
    TESTUTIL_CHECK (sc);
    rc = kro_connect (sc, "ipc:///tmp/tester");
    TESTUTIL_CHECK (rc == 0);

    bounce (sb, sc);

    rc = kro_close (sc);
    TESTUTIL_CHECK (rc == 0);
    rc = kro_close (sb);
    TESTUTIL_CHECK (rc == 0);
    rc = kro_ctx_term (ctx);
    TESTUTIL_CHECK (rc == 0);

    return 0;
}
/* clang-format on */
