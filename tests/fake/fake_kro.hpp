// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
/*
 * fake_kro.hpp - a scripted stand-in for libkro, for tests of the test kit
 * and of the test program.
 *
 * It implements every operation of kro.h.  Each call takes the next reply
 * scripted for its operation (a result, an error, a frame to deliver, an
 * option value to write); an operation with no reply left behaves as a
 * library that succeeds and has nothing to receive.  Every call is recorded
 * with the arguments that matter, in memory and, when a record descriptor is
 * set, as one text line written at once, so that the record survives a
 * process that aborts right after the call.
 *
 * A program linked with the fake reads its script from the environment
 * variable KRO_FAKE_SCRIPT and its record descriptor from KRO_FAKE_RECORD_FD
 * at its first call, unless reset() came first.
 */
#ifndef KRO_FAKE_KRO_HPP_INCLUDED
#define KRO_FAKE_KRO_HPP_INCLUDED

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake {

enum class Op {
    ctx_new,
    ctx_term,
    socket,
    bind,
    connect,
    close,
    send,
    recv,
    setsockopt,
    getsockopt,
    errno_,
    msg_init,
    msg_recv,
    msg_data,
    msg_size,
    msg_close,
    usleep, /* the C library's, where fake_usleep.cpp is linked in */
};

/* "kro_send", "kro_errno", "usleep", ... */
const char* op_name(Op op);

/* What one call of an operation does. */
struct Reply {
    /* The int result.  Unset: the length for send, the frame's size for
     * recv and msg_recv, 0 for the rest. */
    std::optional<int> rc{};
    /* Non-zero: becomes the library's last error (what kro_errno returns)
     * and errno. */
    int err = 0;
    /* Set: errno after the call, apart from err. */
    std::optional<int> c_errno{};
    /* ctx_new, socket: return null (else a new handle). */
    bool null = false;
    /* recv, msg_recv: the frame delivered. */
    std::string frame{};
    /* getsockopt: the int written into the value, and the length written
     * back (both only when the result is 0). */
    int value = 0;
    std::size_t length = sizeof(int);
};

Reply result(int rc);
/* -1 with err as errno and as the library's last error. */
Reply fail(int err);
/* A frame whose size is the result. */
Reply frame(std::string bytes);
/* getsockopt: 0, writing value. */
Reply option(int value);

/* Replies in the order the calls are to meet them; each operation takes
 * the first of its own that is left. */
struct Script {
    std::vector<std::pair<Op, Reply>> entries;

    Script& then(Op op, Reply reply = {});
    /* One line, for KRO_FAKE_SCRIPT. */
    std::string text() const;
    static Script parse(std::string_view text);
};

/* One recorded call. */
struct Call {
    Op op{};
    int h = 0;            /* handle id of the socket or context: 0 null */
    long a = 0;           /* socket type, option or flags */
    long b = 0;           /* length; for getsockopt the length passed in */
    bool null = false;    /* the buffer or value pointer was null */
    std::string data{};   /* bytes sent, endpoint, option value bytes */
    std::uintptr_t p = 0; /* buffer, value or message address */
    long r = 0;           /* the result (handle id for ctx_new, socket) */

    /* The arguments as text, without address and result: what tests
     * compare. */
    std::string text() const;
    /* The int that data holds (option values). */
    int value() const;
    /* Everything, as one line of the record. */
    std::string line() const;
    static Call parse_line(std::string_view line);
};

/* The record written to a descriptor, parsed back. */
std::vector<Call> parse_record(std::string_view text);

/* Handles the fake hands out: distinct non-null addresses with small ids,
 * 1 and up.  id_of gives 0 for null and -1 for an address not a handle. */
void* handle(int id);
int id_of(const void* handle);

/* Starts afresh with the script: empty record, handles numbered from 1,
 * no last error, no record descriptor, and the environment not read. */
void reset(Script script = {});
/* Mirrors each call from now on as a line on fd (-1: none). */
void set_record_fd(int fd);
const std::vector<Call>& calls();
/* How many scripted replies no call has taken yet. */
std::size_t unused();

/* For stand-ins of other calls: the reply that the next call of op is to
 * meet, and the recording of that call (which then sets errno as the reply
 * says). */
Reply next(Op op);
void record(Call call, const Reply& reply);

}  // namespace fake

#endif /* KRO_FAKE_KRO_HPP_INCLUDED */
