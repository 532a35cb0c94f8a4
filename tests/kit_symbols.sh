#!/bin/sh
# SPDX-FileCopyrightText: 2026 The libkro authors
# SPDX-License-Identifier: MIT
# kit_symbols.sh NM PROGRAM - every routine of the test kit, and SEQ_END, is
# built into PROGRAM, whether the program calls it or not.
nm=$1
program=$2
status=0
for symbol in \
    "T setup_test_environment()" \
    "T bounce(void*, void*)" \
    "T expect_bounce_fail(void*, void*)" \
    "T s_recv(void*)" \
    "T s_send(void*, char const*)" \
    "T s_sendmore(void*, char const*)" \
    "T s_send_seq(void*, ...)" \
    "T s_recv_seq(void*, ...)" \
    "T close_zero_linger(void*)" \
    "T msleep(int)" \
    "D SEQ_END"; do
    if ! "$nm" -C "$program" | grep -qF " $symbol"; then
        echo "not in $program: $symbol"
        status=1
    fi
done
exit $status
