// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of bad calls: each gets -1 (or NULL) and a clear errno, never a
// crash, and leaves the socket usable.
#include <gtest/gtest.h>
#include <kro.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "temp_endpoint.hpp"

namespace {

// One row of a table of bad calls. The call is stored as a function, so check_all can clear errno
// just before running it. `failed` is a column because failure differs by call: -1 for those
// returning int, 0 for those returning a pointer or a size.
struct Case {
    const char* name;
    std::function<long()> call;  // the call's result, pointers as 0 / non-zero
    long failed;                 // the result that means failure
    int err;
};

// Runs the rows in order on the fixture's shared handles. The checks are EXPECTs, so one wrong row
// does not hide those after it, and the trace names the row that failed.
void check_all(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Neighbouring rows often expect the same error, so a value left by the row before must
        // not be able to satisfy this one.
        errno = 0;
        EXPECT_EQ(c.call(), c.failed);
        EXPECT_EQ(kro_errno(), c.err);
    }
}

class BadInput : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = kro_ctx_new();
        req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        closed = kro_socket(ctx, KRO_SOCKET_REPLY);
        ASSERT_TRUE(ctx && req && closed);
        ASSERT_EQ(kro_close(closed), 0);
    }
    // Doubles as a check on every test: both calls return 0 only if the bad calls left the socket
    // open and the context alive, for instance after kro_ctx_term(req) and kro_close(ctx). The
    // socket is closed before its context is terminated.
    void TearDown() override {
        EXPECT_EQ(kro_close(req), 0);
        EXPECT_EQ(kro_ctx_term(ctx), 0);
    }
    TempDir dir;
    void* ctx = nullptr;
    void* req = nullptr;
    void* closed = nullptr;  // a socket handle that was closed
    // Only its address is used: a non-null pointer to something the library did not create.
    int not_a_handle = 0;
};

TEST_F(BadInput, HandlesThatAreNullClosedOrForeign) {
    char buf[4];
    int v = 0;
    size_t len = sizeof v;
    kro_msg_t msg;
    // Initialised so that the msg_recv row can fail only for its closed socket; an uninitialised
    // message gives EFAULT instead.
    kro_msg_init(&msg);
    auto is_null = [](void* p) { return p == nullptr ? 0L : 1L; };
    // A bad context gives EFAULT and a bad socket ENOTSOCK. That holds for live handles of the
    // wrong kind too: `req` passed as a context, `ctx` passed as a socket.
    check_all({
        {"socket in a null context", [&] { return is_null(kro_socket(nullptr, 3)); }, 0, EFAULT},
        {"socket in a foreign pointer", [&] { return is_null(kro_socket(&not_a_handle, 3)); }, 0,
         EFAULT},
        {"socket with a socket as context", [&] { return is_null(kro_socket(req, 3)); }, 0, EFAULT},
        {"term of null", [&] { return long(kro_ctx_term(nullptr)); }, -1, EFAULT},
        {"term of a socket", [&] { return long(kro_ctx_term(req)); }, -1, EFAULT},
        {"close of null", [&] { return long(kro_close(nullptr)); }, -1, ENOTSOCK},
        {"close of a closed socket", [&] { return long(kro_close(closed)); }, -1, ENOTSOCK},
        {"close of a context", [&] { return long(kro_close(ctx)); }, -1, ENOTSOCK},
        {"bind on a closed socket", [&] { return long(kro_bind(closed, "ipc:///tmp/x")); }, -1,
         ENOTSOCK},
        {"connect on null", [&] { return long(kro_connect(nullptr, "ipc:///tmp/x")); }, -1,
         ENOTSOCK},
        {"send on a closed socket", [&] { return long(kro_send(closed, "x", 1, 0)); }, -1,
         ENOTSOCK},
        {"recv on a foreign pointer", [&] { return long(kro_recv(&not_a_handle, buf, 4, 0)); }, -1,
         ENOTSOCK},
        {"setsockopt on null",
         [&] { return long(kro_setsockopt(nullptr, KRO_OPTION_LINGER, &v, sizeof v)); }, -1,
         ENOTSOCK},
        {"getsockopt on a closed socket",
         [&] { return long(kro_getsockopt(closed, KRO_OPTION_LINGER, &v, &len)); }, -1, ENOTSOCK},
        {"msg_recv on a closed socket", [&] { return long(kro_msg_recv(&msg, closed, 0)); }, -1,
         ENOTSOCK},
    });
    kro_msg_close(&msg);
}

TEST_F(BadInput, UnknownSocketTypes) {
    // The context is valid here, so EINVAL can come only from the type.
    for (int type : {-1, 0, 1, 2, 5, 1000}) {
        SCOPED_TRACE(type);
        errno = 0;
        EXPECT_EQ(kro_socket(ctx, type), nullptr);
        EXPECT_EQ(kro_errno(), EINVAL);
    }
}

TEST_F(BadInput, EndpointsThatAreMalformedTooLongOrOfAnotherTransport) {
    // A Unix socket path has room for 108 bytes on Linux, so 120 characters of file name are too
    // long whatever the directory. The table keeps only c_str(), so this string must outlive it.
    std::string too_long = "ipc://" + dir.path() + "/" + std::string(120, 'n');
    std::string in_missing_dir = dir.endpoint("no/such/dir");
    struct Endpoint {
        const char* text;
        int err;
    } endpoints[] = {
        {nullptr, EINVAL},
        {"", EINVAL},
        {"ipc://", EINVAL},
        {"/tmp/no-scheme", EINVAL},
        {"://nothing", EINVAL},
        {"udp://127.0.0.1:5555", EPROTONOSUPPORT},
        {"tcp://no-port", EINVAL},  // tcp_test has the whole table
        {"ipcx:///tmp/a", EPROTONOSUPPORT},
        {"IPCX:///tmp/a", EPROTONOSUPPORT},
        {"Tcp://no-port", EINVAL},  // a scheme in any case, its transport's grammar
        {too_long.c_str(), ENAMETOOLONG},
    };
    for (const auto& e : endpoints) {
        SCOPED_TRACE(e.text ? e.text : "(null)");
        // Both calls must refuse each text with the same error, on the one socket: 11 rows make 22
        // failed calls, and it must still work afterwards.
        for (auto* op : {kro_bind, kro_connect}) {
            errno = 0;
            EXPECT_EQ(op(req, e.text), -1);
            EXPECT_EQ(kro_errno(), e.err);
        }
    }
    // This endpoint is well formed, so it passes parsing and fails only when the path is used.
    // errno needs no reset: the last row left ENAMETOOLONG, not ENOENT.
    EXPECT_EQ(kro_bind(req, in_missing_dir.c_str()), -1);
    EXPECT_EQ(kro_errno(), ENOENT);
}

TEST_F(BadInput, BuffersFlagsAndMessages) {
    ASSERT_EQ(kro_bind(req, dir.endpoint().c_str()), 0);
    kro_msg_t garbage;
    // A fixed pattern makes the uninitialised message the same on every run, unlike whatever the
    // stack held.
    std::memset(&garbage, 0xab, sizeof garbage);
    // The INT_MAX row passes 2147483648, one above the limit, with a one-byte buffer, so the
    // length must be refused before the data is read. For msg_size, 0 is also the size of an empty
    // message, so only errno shows the failure.
    check_all({
        {"send from null with a length", [&] { return long(kro_send(req, nullptr, 3, 0)); }, -1,
         EFAULT},
        {"send with unknown flags", [&] { return long(kro_send(req, "x", 1, 0x80)); }, -1, EINVAL},
        {"send over INT_MAX", [&] { return long(kro_send(req, "x", size_t(1) << 31, 0)); }, -1,
         EINVAL},
        {"recv into null with a length", [&] { return long(kro_recv(req, nullptr, 3, 0)); }, -1,
         EFAULT},
        {"recv with flags", [&] { return long(kro_recv(req, nullptr, 0, 1)); }, -1, EINVAL},
        {"msg_init of null", [&] { return long(kro_msg_init(nullptr)); }, -1, EFAULT},
        {"msg_recv into an uninitialised message",
         [&] { return long(kro_msg_recv(&garbage, req, 0)); }, -1, EFAULT},
        {"msg_close of an uninitialised message", [&] { return long(kro_msg_close(&garbage)); }, -1,
         EFAULT},
        {"msg_size of an uninitialised message", [&] { return long(kro_msg_size(&garbage)); }, 0,
         EFAULT},
        {"msg_data of an uninitialised message",
         [&] { return kro_msg_data(&garbage) == nullptr ? 0L : 1L; }, 0, EFAULT},
        {"msg_size of null", [&] { return long(kro_msg_size(nullptr)); }, 0, EFAULT},
    });
    // A closed message is no longer initialised.
    kro_msg_t msg;
    kro_msg_init(&msg);
    EXPECT_EQ(kro_msg_size(&msg), 0u);
    EXPECT_EQ(kro_msg_close(&msg), 0);
    EXPECT_EQ(kro_msg_close(&msg), -1);
    EXPECT_EQ(kro_errno(), EFAULT);
}

}  // namespace
