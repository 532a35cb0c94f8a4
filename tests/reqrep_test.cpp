// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of request and reply sockets over ipc and inproc connections: frames of
// every size, the more-frames flag, connect before bind, calls out of turn,
// a request socket that sends again before its reply and a reply socket
// that receives again before answering, and endpoints in use.
#include <gtest/gtest.h>
#include <kro.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "temp_endpoint.hpp"

namespace {

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
    return s;
}

int more_flag(void* socket) {
    int more = -1;
    size_t size = sizeof more;
    EXPECT_EQ(kro_getsockopt(socket, KRO_OPTION_RECEIVE_MORE, &more, &size), 0);
    EXPECT_EQ(size, sizeof more);
    return more;
}

void send_message(void* socket, const std::vector<std::string>& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
        int flags = i + 1 < frames.size() ? KRO_SEND_MORE : 0;
        ASSERT_EQ(kro_send(socket, frames[i].data(), frames[i].size(), flags),
                  static_cast<int>(frames[i].size()));
    }
}

// Receives a message frame by frame, checking the more flag after each.
std::vector<std::string> recv_message(void* socket, bool with_msg_object) {
    std::vector<std::string> frames;
    do {
        if (with_msg_object) {
            kro_msg_t msg;
            kro_msg_init(&msg);
            int rc = kro_msg_recv(&msg, socket, 0);
            EXPECT_GE(rc, 0) << kro_errno();
            if (rc < 0) return frames;
            EXPECT_EQ(kro_msg_size(&msg), static_cast<size_t>(rc));
            frames.emplace_back(static_cast<const char*>(kro_msg_data(&msg)), kro_msg_size(&msg));
            kro_msg_close(&msg);
        } else {
            std::string buf(16 << 20, '\0');
            int rc = kro_recv(socket, buf.data(), buf.size(), 0);
            EXPECT_GE(rc, 0) << kro_errno();
            if (rc < 0) return frames;
            buf.resize(static_cast<size_t>(rc));
            frames.push_back(std::move(buf));
        }
    } while (more_flag(socket));
    return frames;
}

// Over ipc and over inproc.
class ReqRep : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ep = std::string(GetParam()) == "inproc" ? inproc_endpoint("reqrep") : dir.endpoint();
        ctx = kro_ctx_new();
        ASSERT_NE(ctx, nullptr);
        rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        ASSERT_NE(rep, nullptr);
        ASSERT_NE(req, nullptr);
        // Waits with a bound, so that a lost message fails its test rather
        // than hanging it (a test may set its own).
        const int bound_ms = 5000;
        for (void* s : {rep, req})
            for (int option : {KRO_OPTION_RECEIVE_TIMEOUT, KRO_OPTION_SEND_TIMEOUT})
                ASSERT_EQ(kro_setsockopt(s, option, &bound_ms, sizeof bound_ms), 0);
    }
    void TearDown() override {
        if (req) {
            EXPECT_EQ(kro_close(req), 0);
        }
        if (rep) {
            EXPECT_EQ(kro_close(rep), 0);
        }
        EXPECT_EQ(kro_ctx_term(ctx), 0);
    }
    void join() {
        ASSERT_EQ(kro_bind(rep, ep.c_str()), 0) << kro_errno();
        ASSERT_EQ(kro_connect(req, ep.c_str()), 0) << kro_errno();
    }
    // A request and its reply, both with these frames, on one thread.
    void round_trip(const std::vector<std::string>& frames, bool with_msg_object) {
        send_message(req, frames);
        EXPECT_EQ(recv_message(rep, with_msg_object), frames);
        send_message(rep, frames);
        EXPECT_EQ(recv_message(req, with_msg_object), frames);
    }

    TempDir dir;
    std::string ep;
    void* ctx = nullptr;
    void* rep = nullptr;
    void* req = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Transports, ReqRep, ::testing::Values("ipc", "inproc"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_P(ReqRep, RoundTripsFramesOfEverySizeOnOneThread) {
    join();
    const size_t sizes[] = {0, 1, 32, 255, 256, 65535, 65536, 1 << 20, 16 << 20};
    for (size_t size : sizes) {
        for (bool msg_object : {false, true}) {
            SCOPED_TRACE("size " + std::to_string(size) + (msg_object ? " msg" : " buffer"));
            round_trip({pattern(size, 1)}, msg_object);
            round_trip({pattern(size, 2), pattern(size, 3)}, msg_object);
            if (HasFailure()) return;  // the exchange is out of step from here on
        }
    }
    round_trip({"", "", ""}, false);
    round_trip({"a", pattern(300000, 9), ""}, true);
}

TEST_P(ReqRep, MoreFlagFollowsEachFrame) {
    join();
    EXPECT_EQ(more_flag(rep), 0);  // nothing received yet
    send_message(req, {"one", "two", "three"});
    char buf[8];
    for (int expected_more : {1, 1, 0}) {
        EXPECT_GT(kro_recv(rep, buf, sizeof buf, 0), 0);
        EXPECT_EQ(more_flag(rep), expected_more);
    }
}

TEST_P(ReqRep, ReceiveStoresAtMostTheBufferButReturnsTheFrameSize) {
    join();
    std::string frame = pattern(100, 5);
    send_message(req, {frame});
    char buf[64];
    std::memset(buf, 0x55, sizeof buf);
    ASSERT_EQ(kro_recv(rep, buf, 10, 0), 100);
    EXPECT_EQ(std::string(buf, 10), frame.substr(0, 10));
    EXPECT_EQ(static_cast<unsigned char>(buf[10]), 0x55);  // nothing past the length
    EXPECT_EQ(kro_send(rep, nullptr, 0, 0), 0);            // an empty reply
    EXPECT_EQ(kro_recv(req, nullptr, 0, 0), 0) << kro_strerror(kro_errno());
}

TEST_P(ReqRep, ConnectBeforeBindFormsTheConnectionOnceBound) {
    // The connect succeeds although nobody listens; the request waits.
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);
    ASSERT_EQ(kro_bind(rep, ep.c_str()), 0);
    round_trip({"late", "bind"}, false);
}

TEST_P(ReqRep, CallsOutOfTurnFailWithoutChangingTheExchange) {
    join();
    char buf[8];
    EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), -1);  // no request sent yet
    EXPECT_EQ(kro_errno(), KRO_EFSM);
    EXPECT_EQ(kro_send(rep, "x", 1, 0), -1);  // no request received yet
    EXPECT_EQ(errno, KRO_EFSM);
    // In the middle of sending a message, neither side may receive.
    ASSERT_EQ(kro_send(req, "as", 2, KRO_SEND_MORE), 2);
    EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), -1);
    EXPECT_EQ(kro_errno(), KRO_EFSM);
    ASSERT_EQ(kro_send(req, "k", 1, 0), 1);
    ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 2);
    ASSERT_EQ(kro_recv(rep, buf, sizeof buf, 0), 1);
    ASSERT_EQ(kro_send(rep, "ans", 3, KRO_SEND_MORE), 3);
    EXPECT_EQ(kro_recv(rep, buf, sizeof buf, 0), -1);
    EXPECT_EQ(kro_errno(), KRO_EFSM);
    ASSERT_EQ(kro_send(rep, "wer", 3, 0), 3);
    EXPECT_EQ(recv_message(req, false), (std::vector<std::string>{"ans", "wer"}));
    // Once the reply is in, a receive is out of turn again.
    EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), -1);
    EXPECT_EQ(kro_errno(), KRO_EFSM);
    round_trip({"still", "works"}, false);
}

// A request socket that sends before its reply came abandons the request in
// flight: the reply to it, when it comes, is dropped, and only the reply to
// the new request is delivered.  The same after a receive that timed out,
// and after a reply only partly read.
TEST_P(ReqRep, ASendBeforeTheReplyAbandonsTheRequestInFlight) {
    join();
    int timeout = 50;
    ASSERT_EQ(kro_setsockopt(req, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout), 0);
    char buf[16];
    for (bool receive_first : {false, true}) {
        SCOPED_TRACE(receive_first ? "after a receive that timed out" : "without a receive");
        send_message(req, {"first"});
        EXPECT_EQ(recv_message(rep, false), std::vector<std::string>{"first"});
        if (receive_first) {
            EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), -1);
            EXPECT_EQ(kro_errno(), EAGAIN);
        }
        send_message(req, {"second"});  // the first is abandoned
        send_message(rep, {"late"});    // the reply to the first
        EXPECT_EQ(recv_message(rep, false), std::vector<std::string>{"second"});
        send_message(rep, {"fresh"});
        EXPECT_EQ(recv_message(req, false), std::vector<std::string>{"fresh"});
    }
    // A reply of which only the first frame was read: the rest goes.
    send_message(req, {"third"});
    EXPECT_EQ(recv_message(rep, false), std::vector<std::string>{"third"});
    send_message(rep, {"part", "rest"});
    ASSERT_EQ(kro_recv(req, buf, sizeof buf, 0), 4);
    EXPECT_EQ(more_flag(req), 1);
    send_message(req, {"fourth"});
    EXPECT_EQ(more_flag(req), 0);
    EXPECT_EQ(recv_message(rep, false), std::vector<std::string>{"fourth"});
    send_message(rep, {"last"});
    EXPECT_EQ(recv_message(req, false), std::vector<std::string>{"last"});
}

// A reply socket that receives again without answering gives up the
// request it owed (even when that receive then times out): only a receive
// is in turn afterwards, and the client that asked gets no reply.
TEST_P(ReqRep, AReceiveBeforeTheReplyGivesUpTheRequestOwed) {
    join();
    void* other = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(kro_connect(other, ep.c_str()), 0);
    int timeout = 50;
    for (void* s : {rep, req, other})
        ASSERT_EQ(kro_setsockopt(s, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout), 0);
    char buf[16];
    send_message(req, {"unanswered"});
    EXPECT_EQ(recv_message(rep, false), std::vector<std::string>{"unanswered"});
    EXPECT_EQ(kro_recv(rep, buf, sizeof buf, 0), -1);  // gives it up, then times out
    EXPECT_EQ(kro_errno(), EAGAIN);
    EXPECT_EQ(kro_send(rep, "x", 1, 0), -1);
    EXPECT_EQ(kro_errno(), KRO_EFSM);
    send_message(other, {"asked"});
    EXPECT_EQ(recv_message(rep, false), std::vector<std::string>{"asked"});
    send_message(rep, {"answered"});
    EXPECT_EQ(recv_message(other, false), std::vector<std::string>{"answered"});
    EXPECT_EQ(kro_recv(req, buf, sizeof buf, 0), -1);  // never answered
    EXPECT_EQ(kro_errno(), EAGAIN);
    EXPECT_EQ(kro_close(other), 0);
}

TEST_P(ReqRep, BindingAnEndpointThatALiveSocketHoldsFails) {
    join();
    void* other = kro_socket(ctx, KRO_SOCKET_REPLY);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(kro_bind(other, ep.c_str()), -1);
    EXPECT_EQ(kro_errno(), EADDRINUSE);
    EXPECT_EQ(kro_close(other), 0);
    // The first socket's endpoint is untouched.
    round_trip({"still", "bound"}, false);
}

TEST(ReqRepProcesses, RoundTripBetweenTwoProcesses) {
    TempDir dir;
    std::string ep = dir.endpoint();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Server: answer three requests with their frames reversed.
        void* ctx = kro_ctx_new();
        void* rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        if (kro_bind(rep, ep.c_str()) != 0) _exit(2);
        for (int i = 0; i < 3; ++i) {
            std::vector<std::string> frames = recv_message(rep, true);
            for (size_t k = frames.size(); k-- > 0;)
                if (kro_send(rep, frames[k].data(), frames[k].size(), k ? KRO_SEND_MORE : 0) < 0)
                    _exit(3);
        }
        kro_close(rep);
        kro_ctx_term(ctx);
        _exit(0);
    }
    void* ctx = kro_ctx_new();
    void* req = kro_socket(ctx, KRO_SOCKET_REQUEST);
    ASSERT_EQ(kro_connect(req, ep.c_str()), 0);  // the child may not have bound yet
    for (size_t size : {size_t(32), size_t(1) << 20, size_t(5)}) {
        std::vector<std::string> frames = {pattern(size, 1), pattern(size + 1, 2)};
        send_message(req, frames);
        EXPECT_EQ(recv_message(req, false), (std::vector<std::string>{frames[1], frames[0]}));
    }
    EXPECT_EQ(kro_close(req), 0);
    EXPECT_EQ(kro_ctx_term(ctx), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
