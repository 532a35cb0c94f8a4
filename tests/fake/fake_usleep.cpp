// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
/*
 * fake_usleep.cpp - a stand-in for the C library's usleep, linked into tests
 * of the kit's sleep: it records the call in the fake's record and returns
 * at once with the scripted result (0 unless scripted), setting errno as
 * scripted.
 */
#include <unistd.h>

#include "fake_kro.hpp"

extern "C" int usleep(useconds_t usec) {
    fake::Reply r = fake::next(fake::Op::usleep);
    fake::Call c{.op = fake::Op::usleep, .b = static_cast<long>(usec)};
    c.r = r.rc.value_or(0);
    fake::record(c, r);
    return r.rc.value_or(0);
}
