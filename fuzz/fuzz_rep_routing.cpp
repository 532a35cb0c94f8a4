// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fuzz_rep_routing - a reply socket served on several channels, fed
// requests by several fake clients as the input says: request ids of their
// choosing (repeated, made up), several requests at once, garbage, pings,
// connections closed and new ones made.  Every request a channel takes is
// one a fake client sent, whole, and taken once; every reply reaches the
// fake client that asked, over the connection it asked on, with the id it
// asked with, once; a channel that owes no reply cannot send one; a
// request waiting is taken by a channel that asks for one; a reply sent
// comes; every byte the library writes is the format.  Requests carry
// deadlines (none, long, none left, short) and clients cancel requests,
// theirs and made-up ones: a request with no time left is never taken, and
// a cancel touches no other request than its own client's of that id (a
// request with a short deadline, or cancelled, may be dropped).  Closed
// gracefully (a linger the input chooses), the socket tells every client
// that it is closing before anything it gives back, gives back only
// requests that client sent and no channel took, each once, and a reply
// owed and sent after the close still comes.  A client that writes a reply
// socket's control frame is dropped.
//
// Input: a run of operations, read with FuzzedDataProvider: a fake client
// asks, reads its replies, writes garbage or a control frame, pings,
// closes, or a new one connects; a channel receives, answers (in one frame or several), or is
// closed and opened again.  Each input starts with a fresh context and
// socket, so that an input that fails replays alone.
#include <fuzzer/FuzzedDataProvider.h>
#include <kro.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fake_peer.hpp"

namespace {

using fake::Frames;
using fake::wait_ms;
constexpr int max_channels = 4;
constexpr int max_clients = 6;
constexpr int max_ops = 64;

struct World {
    char dir[32] = "/tmp/kro-fuzz-rep-XXXXXX";
    std::string path;
    World() {
        if (::mkdtemp(dir) == nullptr) fake::fail("mkdtemp");
        path = std::string(dir) + "/ep";
    }
    ~World() { ::rmdir(dir); }
};

World& world() {
    static World w;
    return w;
}

// A fake client's connection.
struct Conn {
    std::unique_ptr<fake::Peer> peer;
    bool usable = true;  // no garbage written, not closed
    uint64_t pings = 0;
};

// A request a fake client wrote, found again by its tag.
struct Asked {
    size_t conn = 0;
    uint32_t id = 0;
    Frames frames;
    bool taken = false;
    Frames reply;  // once answered
    bool answered = false;
    bool arrived = false;    // the reply came back
    bool no_time = false;    // sent with no time left: never to be taken
    bool droppable = false;  // a short deadline, or cancelled: may be dropped
};

struct Channel {
    void* handle = nullptr;
    long owes = -1;  // the request it took and has not answered
};

class Run {
public:
    explicit Run(FuzzedDataProvider& in) : in_(in) {}
    void go();

private:
    void connect();
    void ask(size_t i);
    void cancel(size_t i);
    void take(int k);
    void answer(int k);
    void read_conn(size_t i, int wait = 0);
    // Closes the socket gracefully and checks what the clients are told.
    void close_gracefully();
    // Whether a request waits that a receive must take now.
    bool request_waiting() const;
    Conn* pick_conn(size_t& i);

    FuzzedDataProvider& in_;
    void* ctx_ = nullptr;
    void* rep_ = nullptr;
    std::vector<Channel> channels_;
    std::vector<Conn> conns_;
    std::vector<Asked> asked_;
    std::vector<uint32_t> next_id_;
};

void Run::connect() {
    if (conns_.size() >= max_clients) return;
    fake::trace("client " + std::to_string(conns_.size()) + " connects");
    Conn c;
    c.peer = std::make_unique<fake::Peer>(world().path, fake::request_type, fake::reply_type);
    conns_.push_back(std::move(c));
    next_id_.push_back(1);
}

Conn* Run::pick_conn(size_t& i) {
    if (conns_.empty()) return nullptr;
    i = in_.ConsumeIntegralInRange<size_t>(0, conns_.size() - 1);
    return conns_[i].usable ? &conns_[i] : nullptr;
}

void Run::ask(size_t i) {
    Conn& c = conns_[i];
    uint32_t id;
    switch (in_.ConsumeIntegralInRange(0, 3)) {
    case 0:
    case 1:  // in turn, as a request socket numbers its requests
        id = next_id_[i]++;
        break;
    case 2:  // one it used before, or another client's
        id = in_.ConsumeIntegralInRange<uint32_t>(0, 8);
        break;
    default:
        id = in_.ConsumeIntegral<uint32_t>();
        break;
    }
    Frames frames = {"a" + std::to_string(asked_.size())};
    for (int extra = in_.ConsumeIntegralInRange(0, 2); extra > 0; --extra)
        frames.push_back(in_.ConsumeRandomLengthString(300));
    bool long_form = in_.ConsumeBool();
    Asked a;
    int64_t time_left = -1;  // the client waits for ever
    switch (in_.ConsumeIntegralInRange(0, 4)) {
    case 2:  // longer than any run
        time_left = in_.ConsumeBool() ? 60000 : 0xffffffff;
        break;
    case 3:
        time_left = 0;
        a.no_time = true;
        break;
    case 4:
        time_left = in_.ConsumeIntegralInRange(1, 30);
        a.droppable = true;
        break;
    default:
        break;
    }
    fake::trace("client " + std::to_string(i) + " asks " + frames[0] + " with id " +
                std::to_string(id) + ", time left " + std::to_string(time_left));
    a.conn = i;
    a.id = id;
    a.frames = frames;
    asked_.push_back(std::move(a));
    if (!c.peer->write(fake::encode(id, frames, long_form, time_left))) c.usable = false;
}

void Run::cancel(size_t i) {
    // One of its own requests' ids, or one it may never have used.
    uint32_t id = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<uint32_t>(0, 8)
                                    : in_.ConsumeIntegral<uint32_t>();
    fake::trace("client " + std::to_string(i) + " cancels id " + std::to_string(id));
    for (Asked& a : asked_)
        if (a.conn == i && a.id == id && !a.taken) a.droppable = true;
    if (!conns_[i].peer->write(fake::cancel(id))) conns_[i].usable = false;
}

bool Run::request_waiting() const {
    for (const Asked& a : asked_)
        if (!a.taken && !a.no_time && !a.droppable && conns_[a.conn].usable) return true;
    return false;
}

void Run::take(int k) {
    Channel& ch = channels_[static_cast<size_t>(k)];
    // A receive gives up the request the channel owed.
    ch.owes = -1;
    bool must = request_waiting();
    fake::trace("channel " + std::to_string(k) + " receives" + (must ? ", a request waiting" : ""));
    fake::set_int(ch.handle, KRO_OPTION_RECEIVE_TIMEOUT, must ? wait_ms : 0);
    Frames frames;
    if (int err = fake::receive_message(ch.handle, frames)) {
        if (err != EAGAIN) fake::fail("a receive failed otherwise than by its time-out");
        if (must) fake::fail("a request waiting was not taken");
        return;
    }
    unsigned long n = 0;
    if (std::sscanf(frames[0].c_str(), "a%lu", &n) != 1 || n >= asked_.size())
        fake::fail("a channel took a request no fake client wrote");
    Asked& a = asked_[n];
    if (a.frames != frames) fake::fail("a request arrived changed");
    if (a.taken) fake::fail("a request was taken twice");
    if (a.no_time) fake::fail("a request with no time left was taken");
    a.taken = true;
    ch.owes = static_cast<long>(n);
}

void Run::answer(int k) {
    Channel& ch = channels_[static_cast<size_t>(k)];
    fake::trace("channel " + std::to_string(k) + " answers " +
                (ch.owes < 0 ? "nothing" : "a" + std::to_string(ch.owes)));
    Frames reply = {"re " + std::to_string(ch.owes)};
    for (int extra = in_.ConsumeIntegralInRange(0, 2); extra > 0; --extra)
        reply.push_back(in_.ConsumeRandomLengthString(300));
    for (size_t i = 0; i < reply.size(); ++i) {
        int flags = i + 1 < reply.size() ? KRO_SEND_MORE : 0;
        if (kro_send(ch.handle, reply[i].data(), reply[i].size(), flags) >= 0) continue;
        if (ch.owes >= 0 || i > 0) fake::fail("a reply owed could not be sent");
        if (kro_errno() != KRO_EFSM) fake::fail("a reply not owed did not fail KRO_EFSM");
        return;
    }
    if (ch.owes < 0) fake::fail("a channel that owed nothing sent a reply");
    Asked& a = asked_[static_cast<size_t>(ch.owes)];
    a.reply = reply;
    a.answered = true;
    ch.owes = -1;
}

void Run::read_conn(size_t i, int wait) {
    Conn& c = conns_[i];
    if (!c.peer->open()) return;
    std::vector<fake::Message> got;
    if (!c.peer->read(got, wait)) c.usable = false;
    for (const auto& m : got) {
        long n = -1;
        if (m.frames.empty() || std::sscanf(m.frames[0].c_str(), "re %ld", &n) != 1 || n < 0 ||
            static_cast<size_t>(n) >= asked_.size())
            fake::fail("a fake client read a reply no channel sent");
        Asked& a = asked_[static_cast<size_t>(n)];
        fake::trace("client " + std::to_string(i) + " reads the reply to a" + std::to_string(n));
        if (a.conn != i) fake::fail("a reply reached a client that did not ask");
        if (m.id != a.id) fake::fail("a reply came back with another id than its request's");
        if (!a.answered || a.reply != m.frames) fake::fail("a reply arrived changed");
        if (a.arrived) fake::fail("a reply arrived twice");
        a.arrived = true;
    }
    if (c.peer->pongs() > c.pings) fake::fail("more pongs than pings");
}

void Run::go() {
    World& w = world();
    ctx_ = kro_ctx_new();
    rep_ = ctx_ ? kro_socket(ctx_, KRO_SOCKET_REPLY) : nullptr;
    if (rep_ == nullptr) fake::fail("kro_socket");
    const bool graceful = in_.ConsumeBool();
    fake::set_int(rep_, KRO_OPTION_LINGER, graceful ? 100 : 0);
    fake::set_int(rep_, KRO_OPTION_SEND_TIMEOUT, 0);
    if (kro_bind(rep_, ("ipc://" + w.path).c_str()) != 0) fake::fail("bind");
    int n = in_.ConsumeIntegralInRange(1, max_channels);
    for (int k = 0; k < n; ++k) {
        Channel c;
        c.handle = kro_channel(rep_);
        if (c.handle == nullptr) fake::fail("kro_channel");
        channels_.push_back(c);
    }
    for (int clients = in_.ConsumeIntegralInRange(1, 3); clients > 0; --clients) connect();
    for (int op = 0; op < max_ops && in_.remaining_bytes() > 0; ++op) {
        int k = in_.ConsumeIntegralInRange(0, n - 1);
        size_t i = 0;
        switch (in_.ConsumeIntegralInRange(0, 10)) {
        case 0:
        case 1:
            if (pick_conn(i)) ask(i);
            break;
        case 2:
        case 3:
            take(k);
            break;
        case 4:
            answer(k);
            break;
        case 5:
            if (pick_conn(i)) read_conn(i);
            break;
        case 6:
            if (Conn* c = pick_conn(i)) {
                // Closed, garbage (a flags byte with unknown bits), or a
                // control frame only a reply socket may send.
                fake::trace("client " + std::to_string(i) + " closes or writes garbage");
                c->usable = false;
                switch (in_.ConsumeIntegralInRange(0, 2)) {
                case 0:
                    c->peer->close();
                    break;
                case 1:
                    c->peer->write("\xf0" + in_.ConsumeRandomLengthString(16));
                    break;
                default: {
                    static const std::string frames[] = {
                        std::string("\x04\x03", 2), std::string("\x04\x04\x01\0\0\0", 6),
                        std::string("\x04\x05\0\0\0\0\0\0\0\0", 10),
                        std::string("\x04\x06\x01\0\0\0", 6)};
                    c->peer->write(frames[in_.ConsumeIntegralInRange(0, 3)]);
                    break;
                }
                }
            }
            break;
        case 7:
            connect();
            break;
        case 8:
            if (Conn* c = pick_conn(i); c && c->peer->write(fake::ping())) ++c->pings;
            break;
        case 9:
            if (pick_conn(i)) cancel(i);
            break;
        default: {
            // A channel closed, and a fresh one in its place: the request it
            // owed is given up.
            Channel& c = channels_[static_cast<size_t>(k)];
            c.handle = fake::reopen_channel(rep_, c.handle);
            c.owes = -1;
            break;
        }
        }
    }
    // Every reply sent to a client still there comes.
    for (const Asked& a : asked_) {
        if (!a.answered || a.arrived || !conns_[a.conn].usable) continue;
        read_conn(a.conn, wait_ms);
        if (!a.arrived && conns_[a.conn].usable) fake::fail("a reply sent did not come");
    }
    if (graceful) close_gracefully();
    for (auto& c : channels_) kro_close(c.handle);
    kro_close(rep_);
    if (kro_ctx_term(ctx_) != 0) fake::fail("kro_ctx_term");
}

void Run::close_gracefully() {
    fake::trace("the socket closes gracefully");
    if (kro_close(rep_) != 0) fake::fail("kro_close");
    rep_ = nullptr;
    // A channel that owes a reply may still send it; the others are over.
    for (int k = 0; k < static_cast<int>(channels_.size()); ++k) {
        Channel& ch = channels_[static_cast<size_t>(k)];
        if (ch.owes >= 0 && in_.ConsumeBool()) {
            answer(k);
        } else if (ch.owes < 0) {
            char b;
            if (kro_send(ch.handle, &b, 1, 0) >= 0 || kro_errno() != ENOTSOCK)
                fake::fail("a channel that owed nothing sent after the close");
        }
    }
    for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (!c.usable) continue;
        read_conn(i, 10);
        bool closing = false;
        for (const auto& [kind, value] : c.peer->controls()) {
            if (kind == 3) {
                if (closing) fake::fail("told twice that the socket is closing");
                closing = true;
                continue;
            }
            if (kind != 4) continue;  // its limit
            if (!closing) fake::fail("a request given back before the closing");
            // One request of this client's, with that id, that no channel took.
            bool found = false;
            for (Asked& a : asked_) {
                if (a.conn != i || a.id != value || a.taken) continue;
                a.taken = true;  // given back: not again
                found = true;
                break;
            }
            if (!found) fake::fail("a request given back that the client did not send untaken");
        }
        if (c.usable && !closing) fake::fail("a client was not told of the close");
        for (const Asked& a : asked_) {
            if (a.conn != i || !a.answered || a.arrived || !c.usable) continue;
            read_conn(i, wait_ms);
            if (!a.arrived && c.usable)
                fake::fail("a reply owed and sent after the close did not come");
        }
        c.peer->close();  // it lets go
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        FuzzedDataProvider in(data, size);
        Run run(in);
        run.go();
    }
    fake::check_descriptors();  // whatever an input did, nothing of it stays
    return 0;
}
