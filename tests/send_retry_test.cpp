// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// A request whose last frame's send timed out (no peer yet) is held, the
// frames before that one included; sending that last frame again sends the
// message whole, once, and its reply comes back.  With resends on as with
// them off: a socket that keeps its requests to send them again must not
// keep the timed-out frame as well, or the frame goes out twice, the
// second time where the server expects a new message, and the server drops
// the connection, on every resend, so that the request is never answered.
#include <gtest/gtest.h>
#include <kro.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace {

using stress::Frames;

void set_int(void* s, int option, int value) {
    ASSERT_EQ(kro_setsockopt(s, option, &value, sizeof value), 0) << kro_errno();
}

// Resend interval (0: off), and the request's frames.
class SendRetry : public ::testing::TestWithParam<std::tuple<int, Frames>> {
protected:
    void SetUp() override {
        ctx = kro_ctx_new();
        ASSERT_NE(ctx, nullptr);
        req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        ASSERT_NE(req, nullptr);
        ASSERT_NE(rep, nullptr);
        set_int(req, KRO_OPTION_REQUEST_RESEND_INTERVAL, std::get<0>(GetParam()));
        set_int(req, KRO_OPTION_SEND_TIMEOUT, 50);  // times out: nobody listens yet
        set_int(req, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
        set_int(rep, KRO_OPTION_RECEIVE_TIMEOUT, 5000);
        set_int(rep, KRO_OPTION_SEND_TIMEOUT, 5000);
        ASSERT_EQ(kro_connect(req, dir.endpoint().c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(kro_close(req), 0);
        EXPECT_EQ(kro_close(rep), 0);
        EXPECT_EQ(kro_ctx_term(ctx), 0);
    }

    TempDir dir;
    void* ctx = nullptr;
    void* req = nullptr;
    void* rep = nullptr;
};

TEST_P(SendRetry, TheLastFrameSentAgainSendsTheMessageWholeOnce) {
    const Frames& request = std::get<1>(GetParam());
    for (size_t i = 0; i + 1 < request.size(); ++i)
        ASSERT_EQ(kro_send(req, request[i].data(), request[i].size(), KRO_SEND_MORE),
                  static_cast<int>(request[i].size()));
    const std::string& last = request.back();
    ASSERT_EQ(kro_send(req, last.data(), last.size(), 0), -1);
    ASSERT_EQ(kro_errno(), EAGAIN);

    ASSERT_EQ(kro_bind(rep, dir.endpoint().c_str()), 0);
    set_int(req, KRO_OPTION_SEND_TIMEOUT, 5000);
    ASSERT_EQ(kro_send(req, last.data(), last.size(), 0), static_cast<int>(last.size()));

    Frames got;
    ASSERT_EQ(stress::recv_frames(rep, got), 0);
    EXPECT_EQ(got, request);
    ASSERT_EQ(stress::send_frames(rep, {"answer"}), 0);
    Frames reply;
    ASSERT_EQ(stress::recv_frames(req, reply), 0) << "the reply never came";
    EXPECT_EQ(reply, Frames{"answer"});

    // The connection carries the next request as well.
    ASSERT_EQ(stress::send_frames(req, {"next"}), 0);
    ASSERT_EQ(stress::recv_frames(rep, got), 0);
    EXPECT_EQ(got, Frames{"next"});
    ASSERT_EQ(stress::send_frames(rep, {"next answer"}), 0);
    ASSERT_EQ(stress::recv_frames(req, reply), 0);
    EXPECT_EQ(reply, Frames{"next answer"});
}

INSTANTIATE_TEST_SUITE_P(ResendOffAndOn, SendRetry,
                         ::testing::Combine(::testing::Values(0, 200),
                                            ::testing::Values(Frames{"one frame"},
                                                              Frames{"head", "middle", "tail"})));

}  // namespace
