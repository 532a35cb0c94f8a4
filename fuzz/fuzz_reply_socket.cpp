// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fuzz_reply_socket - a live reply socket receives arbitrary bytes from a
// raw Unix socket connection, and must go on serving a well-behaved
// request socket afterwards.
//
// Input: byte 0 chooses how the bytes are sent: bit 0 puts a valid request
// socket's greeting before them (so that most inputs get past it), bits 1-2
// the reply socket's message size limit, bit 3 whether the raw connection
// closes before the well-behaved request or after its reply, bits 4-7 the
// size of the pieces the rest is written in.  The rest is the bytes.
//
// The reply socket, the request socket and their context live for the
// whole run, so that whatever one input leaves behind meets the next.  A
// well-behaved request that goes unanswered, a wrong reply or descriptors
// piling up abort the run, which libFuzzer reports with the input.
#include <fcntl.h>
#include <kro.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_peer.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_reply_socket: %s (errno %d)\n", what, kro_errno());
    std::abort();
}

struct World {
    char dir[32] = "/tmp/kro-fuzz-XXXXXX";
    std::string path;
    void* ctx = nullptr;
    void* rep = nullptr;
    void* req = nullptr;
    int baseline_fds = 0;
    unsigned long inputs = 0;

    World() {
        if (::mkdtemp(dir) == nullptr) fail("mkdtemp");
        path = std::string(dir) + "/ep";
        std::string endpoint = "ipc://" + path;
        ctx = kro_ctx_new();
        rep = kro_socket(ctx, KRO_SOCKET_REPLY);
        req = kro_socket(ctx, KRO_SOCKET_REQUEST);
        if (rep == nullptr || req == nullptr) fail("kro_socket");
        int timeout = 5000, zero = 0;
        kro_setsockopt(req, KRO_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
        kro_setsockopt(req, KRO_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
        kro_setsockopt(rep, KRO_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
        kro_setsockopt(rep, KRO_OPTION_LINGER, &zero, sizeof zero);
        if (kro_bind(rep, endpoint.c_str()) != 0) fail("kro_bind");
        if (kro_connect(req, endpoint.c_str()) != 0) fail("kro_connect");
        health_check();  // the well-behaved connection is up
        baseline_fds = fake::count_fds();
    }
    ~World() {
        kro_close(req);
        kro_close(rep);
        kro_ctx_term(ctx);
        ::rmdir(dir);
    }

    void set_receive_timeout(int ms) {
        kro_setsockopt(rep, KRO_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    }

    // Receives one whole message on the reply socket and answers it with
    // its own frames; false when none came within the receive time-out.
    bool serve_one(std::vector<std::string>* frames_out = nullptr) {
        std::vector<std::string> frames;
        int more = 1;
        while (more) {
            kro_msg_t msg;
            kro_msg_init(&msg);
            if (kro_msg_recv(&msg, rep, 0) < 0) {
                kro_msg_close(&msg);
                if (frames.empty() && kro_errno() == EAGAIN) return false;
                fail("receive on the reply socket");
            }
            frames.emplace_back(static_cast<char*>(kro_msg_data(&msg)), kro_msg_size(&msg));
            kro_msg_close(&msg);
            size_t size = sizeof more;
            kro_getsockopt(rep, KRO_OPTION_RECEIVE_MORE, &more, &size);
        }
        for (size_t i = 0; i < frames.size(); ++i)
            if (kro_send(rep, frames[i].data(), frames[i].size(),
                         i + 1 < frames.size() ? KRO_SEND_MORE : 0) < 0)
                fail("reply");
        if (frames_out) *frames_out = std::move(frames);
        return true;
    }

    // Answers whatever has arrived, without waiting.
    void pump() {
        set_receive_timeout(0);
        for (int i = 0; i < 10000 && serve_one(); ++i) {
        }
    }

    // A well-behaved request is answered, whatever else is queued.
    void health_check() {
        static unsigned long counter = 0;
        std::string ask = "health " + std::to_string(++counter);
        if (kro_send(req, ask.data(), ask.size(), 0) < 0) fail("health request not sent");
        set_receive_timeout(5000);
        std::vector<std::string> frames;
        for (int i = 0;; ++i) {
            if (i == 100000) fail("health request lost among others");
            if (!serve_one(&frames)) fail("health request not received: the server stopped");
            if (frames.size() == 1 && frames[0] == ask) break;
        }
        char reply[64];
        int n = kro_recv(req, reply, sizeof reply, 0);
        if (n < 0) fail("health reply not received");
        if (std::string(reply, static_cast<size_t>(n)) != ask) fail("wrong health reply");
    }
};

World& world() {
    static World w;
    return w;
}

void drain(int fd) {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    World& w = world();
    uint8_t mode = data[0];
    static const int limits[] = {1 << 30, 64, 4096, -1};
    int limit = limits[(mode >> 1) & 3];
    kro_setsockopt(w.rep, KRO_OPTION_MAX_MESSAGE_SIZE, &limit, sizeof limit);
    bool close_first = mode & 8;
    size_t piece = size_t(1) << ((mode >> 4) & 15);  // 1 byte to 32 KiB

    std::string bytes;
    if (mode & 1) bytes.append("\x7fKRO\x04\x03\x00\x00", 8);
    bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, w.path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    ::fcntl(fd, F_SETFL, O_NONBLOCK);

    size_t at = 0;
    for (int stalls = 0; at < bytes.size() && stalls < 1000;) {
        size_t n = bytes.size() - at < piece ? bytes.size() - at : piece;
        ssize_t sent = ::send(fd, bytes.data() + at, n, MSG_NOSIGNAL);
        if (sent > 0) {
            at += static_cast<size_t>(sent);
        } else if (sent < 0 && errno == EAGAIN) {
            ++stalls;
        } else {
            break;  // dropped by the server
        }
        w.pump();
        drain(fd);
    }
    if (close_first) ::close(fd);
    w.health_check();
    if (!close_first) {
        drain(fd);
        ::close(fd);
    }
    w.pump();

    // Dropped and closed connections must not pile up.
    if (++w.inputs % 256 == 0) {
        w.health_check();
        int fds = fake::count_fds();
        if (fds > w.baseline_fds + 16) {
            std::fprintf(stderr, "%d descriptors open, %d at the start\n", fds, w.baseline_fds);
            fail("descriptors pile up");
        }
    }
    return 0;
}
