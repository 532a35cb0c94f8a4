// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// inproc_support.hpp - what the inproc:// tests share.  Each suite runs on
// inproc and, beside it, on ipc: what a test asks of inproc is what every
// transport does, so the ipc run checks the test itself, and a failure on
// inproc alone is the transport's.  Fresh endpoints of the transport under
// test, a context that closes its sockets and terminates at its end, and an
// echo server on threads of its own.
#pragma once

#include <gtest/gtest.h>
#include <kro.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.hpp"
#include "temp_endpoint.hpp"

namespace inproc_test {

using stress::Frames;

constexpr int bound_ms = 5000;  // an upper bound on any one wait

inline int set_int(void* s, int option, int value) {
    return kro_setsockopt(s, option, &value, sizeof value);
}

inline int get_int(void* s, int option) {
    int value = -1;
    size_t size = sizeof value;
    return kro_getsockopt(s, option, &value, &size) == 0 ? value : -1;
}

// "error NAME" for a failed call, so that a wrong reply and an error read
// alike in a failure message.
inline std::string error_text(int err) { return "error " + std::to_string(err); }

// Fresh endpoints of one transport ("inproc" or "ipc"), each call a new one.
class Endpoints {
public:
    explicit Endpoints(std::string transport) : transport_(std::move(transport)) {}
    bool inproc() const { return transport_ == "inproc"; }
    std::string next(const std::string& tag = "ep") {
        if (inproc()) return inproc_endpoint(tag);
        return dir_.endpoint(tag + "-" + std::to_string(count_++));
    }

private:
    std::string transport_;
    TempDir dir_;
    int count_ = 0;
};

// A context, standing for a process: its sockets get bounded send and
// receive time-outs, and are closed (linger 0 unless set otherwise) and
// the context terminated when it goes, unless the test did so before.
class Context {
public:
    Context() : ctx_(kro_ctx_new()) { EXPECT_NE(ctx_, nullptr); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { term(); }
    void* get() const { return ctx_; }
    void* socket(int type) {
        void* s = kro_socket(ctx_, type);
        EXPECT_NE(s, nullptr) << kro_strerror(kro_errno());
        set_int(s, KRO_OPTION_LINGER, 0);
        set_int(s, KRO_OPTION_SEND_TIMEOUT, bound_ms);
        set_int(s, KRO_OPTION_RECEIVE_TIMEOUT, bound_ms);
        sockets_.push_back(s);
        return s;
    }
    // Closes `s` now; 0 or -1 as kro_close.
    int close(void* s) {
        std::erase(sockets_, s);
        return kro_close(s);
    }
    // Closes what is left and terminates; kro_ctx_term's result.
    int term() {
        if (ctx_ == nullptr) return 0;
        for (void* s : sockets_) kro_close(s);
        sockets_.clear();
        int rc = kro_ctx_term(ctx_);
        ctx_ = nullptr;
        return rc;
    }
    // For a context terminated by another thread: only its sockets are
    // closed at the end.
    void terminated_elsewhere() {
        for (void* s : sockets_) kro_close(s);
        sockets_.clear();
        ctx_ = nullptr;
    }

private:
    void* ctx_;
    std::vector<void*> sockets_;
};

// Sends `request` (frames) on `req` and returns the reply's frames, or one
// frame "error N" for the call that failed.
inline Frames ask(void* req, const Frames& request) {
    if (int err = stress::send_frames(req, request)) return {error_text(err)};
    Frames reply;
    if (int err = stress::recv_frames(req, reply)) return {error_text(err)};
    return reply;
}
inline std::string ask(void* req, const std::string& request) {
    Frames reply = ask(req, Frames{request});
    return reply.size() == 1 ? reply[0] : "(" + std::to_string(reply.size()) + " frames)";
}

// A reply socket in a context of its own bound to `endpoint`, served by
// `threads` threads on a channel each: every request is answered with its
// own frames.  It stops (closes and terminates) when it goes or at stop().
class EchoServer {
public:
    EchoServer(const std::string& endpoint, int threads) {
        rep_ = ctx_.socket(KRO_SOCKET_REPLY);
        bound_ = kro_bind(rep_, endpoint.c_str()) == 0;
        for (int i = 0; i < threads; ++i) {
            void* channel = kro_channel(rep_);
            EXPECT_NE(channel, nullptr);
            set_int(channel, KRO_OPTION_RECEIVE_TIMEOUT, 20);
            threads_.emplace_back([this, channel] { serve(channel); });
        }
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    ~EchoServer() { stop(); }
    bool bound() const { return bound_; }
    void* rep() const { return rep_; }
    long served() const { return served_.load(); }
    // Errors other than a receive's time-out, seen by the serving threads.
    int errors() const { return errors_.load(); }
    void stop() {
        done_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
        ctx_.term();
    }

private:
    void serve(void* channel) {
        while (!done_) {
            Frames frames;
            if (int err = stress::recv_frames(channel, frames)) {
                if (err != EAGAIN) ++errors_;
                continue;
            }
            if (stress::send_frames(channel, frames) != 0) ++errors_;
            ++served_;
        }
        kro_close(channel);
    }

    Context ctx_;
    void* rep_ = nullptr;
    bool bound_ = false;
    std::atomic<bool> done_{false};
    std::atomic<long> served_{0};
    std::atomic<int> errors_{0};
    std::vector<std::thread> threads_;
};

// The fixture of every inproc suite: its parameter is the transport.
class Transport : public ::testing::TestWithParam<const char*> {
protected:
    Endpoints endpoints_{GetParam()};
};

}  // namespace inproc_test

// Instantiates `suite` (derived from inproc_test::Transport) on inproc and,
// as the check of the tests themselves, on ipc.
#define KRO_INPROC_SUITE(suite)                                \
    INSTANTIATE_TEST_SUITE_P(                                  \
        Transports, suite, ::testing::Values("inproc", "ipc"), \
        [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); })
