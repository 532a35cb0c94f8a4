// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// fuzz_req_routing - a request socket with several channels, requests in
// flight on each, connected to several fake servers that answer as the
// input says: with the id of a request they received, of one another
// server received, a made-up id, garbage, a closed connection.  A reply may
// reach only the channel whose request has its id, and only if it came
// over a connection that request went to; a reply that may reach its
// channel does; every request the fake servers read is one a channel sent,
// whole and unchanged; every byte the library writes is the format.
//
// Input: a run of operations, read with FuzzedDataProvider: a channel
// sends (or sends again the last frame of a request whose send timed out),
// receives, closes and opens again; a fake server reads, answers, writes
// garbage, pings, sends a reply socket's control frames (closing, a request
// given back, its size limit, a request refused), closes; connections are
// accepted again; the resend interval changes; the socket drains its
// connection to a fake server (as it does when a server says it is
// closing), which then takes no new request and goes once nothing is in
// flight on it.  Each input starts with a fresh context and socket, so
// that an input that fails replays alone.
#include <fuzzer/FuzzedDataProvider.h>
#include <kro.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/socket.hpp"
#include "event/wakeup.hpp"
#include "fake_peer.hpp"

namespace {

using fake::Frames;
using fake::wait_ms;
constexpr int fakes = 3;
constexpr int max_channels = 4;
constexpr int max_ops = 64;

// What lives across inputs: the fake servers' listening sockets.
struct World {
    char dir[32] = "/tmp/kro-fuzz-req-XXXXXX";
    std::string path[fakes];
    std::unique_ptr<fake::Listener> listener[fakes];
    World() {
        if (::mkdtemp(dir) == nullptr) fake::fail("mkdtemp");
        for (int f = 0; f < fakes; ++f) {
            path[f] = std::string(dir) + "/s" + std::to_string(f);
            listener[f] = std::make_unique<fake::Listener>(path[f]);
        }
    }
    ~World() {
        for (int f = 0; f < fakes; ++f) {
            listener[f].reset();
            ::unlink(path[f].c_str());
        }
        ::rmdir(dir);
    }
};

World& world() {
    static World w;
    return w;
}

// One connection of the request socket, as its fake server sees it.
struct Conn {
    int server = 0;
    std::unique_ptr<fake::Peer> peer;
    bool usable = true;           // no garbage written, not closed
    std::set<uint32_t> received;  // request ids that came over it
    std::set<uint32_t> handed;    // of those, ids it gave back or refused
    uint64_t pings = 0;
};

// A reply a fake server wrote, found again by its tag.
struct Reply {
    size_t conn;
    uint32_t id;
    Frames frames;
};

struct Channel {
    void* handle = nullptr;
    uint64_t seq = 0;
    bool awaiting = false;     // a request in flight
    bool last_unsent = false;  // its last frame timed out
    Frames request;
    bool reply_due = false;  // a reply that may reach it was written
};

class Run {
public:
    explicit Run(FuzzedDataProvider& in) : in_(in) {}
    void go();

private:
    std::string bytes(size_t most) { return in_.ConsumeRandomLengthString(most); }
    // Accepts the connections waiting at every fake server, or the first
    // one at fake server f (which must come).
    void accept_all(int wait);
    void accept_first(int f);
    // Connects the socket to fake server f.
    void connect_to(int f);
    void read_conn(size_t i);
    void read_all() {
        for (size_t i = 0; i < conns_.size(); ++i) read_conn(i);
    }
    void send(int k);
    void receive(int k);
    void answer(size_t i);
    void end_conn(size_t i, bool close);
    // Connection i's fake server sends a control frame of a reply socket.
    void control(size_t i);
    // The socket drains its connection to the fake server of connection i.
    void drain(size_t i);
    Conn* pick_conn(size_t& i);

    FuzzedDataProvider& in_;
    void* ctx_ = nullptr;
    void* req_ = nullptr;
    std::vector<Channel> channels_;
    std::vector<Conn> conns_;
    std::vector<Reply> replies_;
    std::map<uint32_t, std::pair<int, uint64_t>> ids_;  // id -> channel, seq
    std::map<std::pair<int, uint64_t>, Frames> sent_;   // what each request was
    std::map<uint32_t, std::set<size_t>> went_;         // id -> connections it came over
    std::set<std::pair<int, uint64_t>> unsent_;         // requests whose send timed out
    size_t ended_ = 0;                                  // connections closed or spoilt
    size_t drains_ = 0;                                 // connections drained
    size_t drained_ = 0;     // connections whose server said it is closing
    bool limited_ = false;   // a server said its limit: a send may fail EMSGSIZE
    bool refusals_ = false;  // a server refused a request: a receive may fail EMSGSIZE
    std::set<std::pair<int, uint64_t>> too_large_;  // requests failed with EMSGSIZE
};

void Run::accept_all(int wait) {
    World& w = world();
    for (int f = 0; f < fakes; ++f) {
        for (int fd; (fd = w.listener[f]->accept(wait)) >= 0;) {
            fake::trace("server " + std::to_string(f) + " accepts connection " +
                        std::to_string(conns_.size()));
            Conn c;
            c.server = f;
            c.peer = std::make_unique<fake::Peer>(fd, fake::reply_type, fake::request_type);
            conns_.push_back(std::move(c));
        }
    }
}

void Run::connect_to(int f) {
    fake::trace("the socket connects to server " + std::to_string(f));
    if (kro_connect(req_, ("ipc://" + world().path[f]).c_str()) != 0) fake::fail("connect");
    accept_first(f);  // it connects at once
}

void Run::accept_first(int f) {
    int fd = world().listener[f]->accept(wait_ms);
    if (fd < 0) fake::fail("the request socket did not connect");
    Conn c;
    c.server = f;
    c.peer = std::make_unique<fake::Peer>(fd, fake::reply_type, fake::request_type);
    conns_.push_back(std::move(c));
}

void Run::read_conn(size_t i) {
    Conn& c = conns_[i];
    if (!c.peer->open()) return;
    std::vector<fake::Message> got;
    if (!c.peer->read(got) && c.usable) {
        fake::trace("connection " + std::to_string(i) + " was closed by the library");
        c.usable = false;  // the library dropped it
        ++ended_;
    }
    for (const auto& m : got) {
        fake::trace("connection " + std::to_string(i) + " read id " + std::to_string(m.id) + ": " +
                    (m.frames.empty() ? "" : m.frames[0]));
        // "q<channel>.<seq>", then the request's other frames.
        int k = -1;
        unsigned long long seq = 0;
        if (m.frames.empty() || std::sscanf(m.frames[0].c_str(), "q%d.%llu", &k, &seq) != 2)
            fake::fail("a fake server read a request no channel sent");
        auto key = std::make_pair(k, static_cast<uint64_t>(seq));
        auto s = sent_.find(key);
        if (s == sent_.end()) fake::fail("a fake server read a request whose send failed");
        if (s->second != m.frames) fake::fail("a request arrived changed");
        if (unsent_.count(key)) fake::fail("a request whose send timed out went out");
        if (too_large_.count(key)) fake::fail("a request refused as too large went out");
        auto known = ids_.find(m.id);
        if (known != ids_.end() && known->second != key)
            fake::fail("two requests went out with one id");
        ids_[m.id] = key;
        c.received.insert(m.id);
        went_[m.id].insert(i);
    }
    if (c.peer->pongs() > c.pings) fake::fail("more pongs than pings");
}

void Run::send(int k) {
    Channel& c = channels_[static_cast<size_t>(k)];
    fake::trace("channel " + std::to_string(k) +
                (c.last_unsent ? " sends its last frame again" : " sends"));
    if (!c.last_unsent) {
        c.request = {"q" + std::to_string(k) + "." + std::to_string(++c.seq)};
        for (int extra = in_.ConsumeIntegralInRange(0, 2); extra > 0; --extra)
            c.request.push_back(bytes(40));
        for (size_t i = 0; i + 1 < c.request.size(); ++i)
            if (kro_send(c.handle, c.request[i].data(), c.request[i].size(), KRO_SEND_MORE) < 0)
                fake::fail("a frame with more to come was refused");
        sent_[{k, c.seq}] = c.request;  // it may go out from now on
    }
    const std::string& last = c.request.back();
    c.reply_due = false;
    if (kro_send(c.handle, last.data(), last.size(), 0) >= 0) {
        fake::trace("  sent " + c.request[0]);
        unsent_.erase({k, c.seq});
        c.awaiting = true;
        c.last_unsent = false;
        return;
    }
    fake::trace(std::string("  failed: ") + kro_strerror(kro_errno()));
    if (kro_errno() == EMSGSIZE) {
        // Over every limit said: dropped whole, never to go out.
        if (!limited_) fake::fail("EMSGSIZE with no limit said");
        unsent_.erase({k, c.seq});
        too_large_.insert({k, c.seq});
        c.awaiting = c.last_unsent = false;
        return;
    }
    if (kro_errno() != EAGAIN) fake::fail("a send failed otherwise than by its time-out");
    // No connection could take it: there is none (all of them ended or
    // drained, or too small for it).
    if (ended_ == 0 && drains_ == 0 && drained_ == 0 && !limited_)
        fake::fail("a send timed out with every connection up");
    c.awaiting = false;
    c.last_unsent = true;
    unsent_.insert({k, c.seq});
}

void Run::receive(int k) {
    Channel& c = channels_[static_cast<size_t>(k)];
    bool due = c.awaiting && c.reply_due;
    fake::trace("channel " + std::to_string(k) + " receives" + (due ? ", a reply due" : ""));
    fake::set_int(c.handle, KRO_OPTION_RECEIVE_TIMEOUT, due ? wait_ms : 0);
    Frames frames;
    if (int err = fake::receive_message(c.handle, frames)) {
        if (!c.awaiting) {
            if (err != KRO_EFSM) fake::fail("a receive out of turn did not fail KRO_EFSM");
            return;
        }
        if (err == KRO_EFSM) fake::fail("a receive in turn failed KRO_EFSM");
        if (err == EAGAIN && due) fake::fail("a reply that could reach its channel did not");
        if (err == ECONNRESET) {
            // The library may notice an ended connection only later.
            if (ended_ == 0) fake::fail("a reset with every connection up");
            c.awaiting = false;
        } else if (err == EMSGSIZE && (refusals_ || limited_)) {
            // Refused, or handed on and then too large for every server.
            c.awaiting = false;
        } else if (err != EAGAIN) {
            fake::fail("a receive failed otherwise than by a time-out or a reset");
        }
        return;
    }
    if (!c.awaiting) fake::fail("a reply reached a channel with no request in flight");
    unsigned long n = 0;
    if (std::sscanf(frames[0].c_str(), "r%lu", &n) != 1 || n >= replies_.size())
        fake::fail("a reply no fake server wrote");
    const Reply& r = replies_[n];
    if (r.frames != frames) fake::fail("a reply arrived changed");
    read_all();  // what the fake servers have not read yet counts
    auto owner = ids_.find(r.id);
    if (owner == ids_.end() || owner->second != std::make_pair(k, c.seq))
        fake::fail("a reply reached a channel whose request does not have its id");
    if (!conns_[r.conn].received.count(r.id))
        fake::fail("a reply came over a connection its request did not go to");
    c.awaiting = false;
    c.reply_due = false;
}

Conn* Run::pick_conn(size_t& i) {
    if (conns_.empty()) return nullptr;
    i = in_.ConsumeIntegralInRange<size_t>(0, conns_.size() - 1);
    return conns_[i].usable ? &conns_[i] : nullptr;
}

void Run::answer(size_t i) {
    read_conn(i);
    Conn& c = conns_[i];
    if (!c.usable) return;
    uint32_t id;
    switch (in_.ConsumeIntegralInRange(0, 4)) {
    case 0:
    case 1:  // one this connection received
        if (c.received.empty()) return;
        id = *std::next(c.received.begin(),
                        in_.ConsumeIntegralInRange<long>(0, long(c.received.size()) - 1));
        break;
    case 2:  // one any connection received
        if (ids_.empty()) return;
        id = std::next(ids_.begin(), in_.ConsumeIntegralInRange<long>(0, long(ids_.size()) - 1))
                 ->first;
        break;
    case 3:  // a small number, which may be a request's
        id = in_.ConsumeIntegralInRange<uint32_t>(0, 20);
        break;
    default:
        id = in_.ConsumeIntegral<uint32_t>();
        break;
    }
    Frames frames = {"r" + std::to_string(replies_.size())};
    for (int extra = in_.ConsumeIntegralInRange(0, 2); extra > 0; --extra)
        frames.push_back(bytes(300));
    bool long_form = in_.ConsumeBool();
    fake::trace("connection " + std::to_string(i) + " answers id " + std::to_string(id) + " with " +
                frames[0]);
    replies_.push_back({i, id, frames});
    if (!c.peer->write(fake::encode(id, frames, long_form))) {
        c.usable = false;  // cut short: what follows would be garbage
        ++ended_;
        return;
    }
    // A reply to a channel's request in flight, over a connection it went
    // to (one of its last few), must reach that channel.
    auto owner = ids_.find(id);
    if (owner == ids_.end()) return;
    Channel& ch = channels_[static_cast<size_t>(owner->second.first)];
    if (ch.awaiting && ch.seq == owner->second.second && c.received.count(id) &&
        !c.handed.count(id) && went_[id].size() <= 8)
        ch.reply_due = true;
}

void Run::control(size_t i) {
    read_conn(i);
    Conn& c = conns_[i];
    if (!c.usable) return;
    std::string frame = {'\x04'};
    auto body = [&](uint64_t value, int size) {
        for (int b = 0; b < size; ++b) frame += static_cast<char>((value >> (8 * b)) & 0xff);
    };
    auto some_id = [&]() -> uint32_t {
        if (c.received.empty() || in_.ConsumeBool()) return in_.ConsumeIntegral<uint32_t>();
        return *std::next(c.received.begin(),
                          in_.ConsumeIntegralInRange<long>(0, long(c.received.size()) - 1));
    };
    int kind = in_.ConsumeIntegralInRange(3, 6);
    frame += static_cast<char>(kind);
    uint32_t id = 0;
    switch (kind) {
    case 3:
        ++drained_;
        break;
    case 4:
    case 6:
        id = some_id();
        body(id, 4);
        // Its reply, written after this, reaches no one; one before may.
        c.handed.insert(id);
        if (kind == 6) refusals_ = true;
        break;
    default: {
        static const uint64_t limits[] = {0, 2, 40, 100, 1 << 30, uint64_t(1) << 62};
        uint64_t limit = limits[in_.ConsumeIntegralInRange(0, 5)];
        body(limit, 8);
        limited_ = true;
        break;
    }
    }
    fake::trace("connection " + std::to_string(i) + " sends control " + std::to_string(kind) +
                (kind == 4 || kind == 6 ? " for id " + std::to_string(id) : ""));
    if (!c.peer->write(frame)) {
        c.usable = false;
        ++ended_;
    }
}

void Run::end_conn(size_t i, bool close) {
    // First what came over it: the ids of every request it carried count,
    // also for replies written before those requests came (ids are the
    // socket's to choose, in turn, and a reply in the kernel's buffer is
    // not told from one written later).
    read_conn(i);
    Conn& c = conns_[i];
    if (!c.usable) return;
    fake::trace("connection " + std::to_string(i) + (close ? " closes" : " writes garbage"));
    c.usable = false;
    ++ended_;
    if (close) {
        c.peer->close();
        return;
    }
    // Garbage: a flags byte with unknown bits, and whatever follows.
    c.peer->write("\xf0" + bytes(16));
}

void Run::drain(size_t i) {
    const std::string endpoint = "ipc://" + world().path[conns_[i].server];
    fake::trace("the socket drains its connection to server " + std::to_string(conns_[i].server));
    // Through the library's own objects: the socket handle is the socket.
    auto* socket = static_cast<kro::Socket*>(req_);
    {
        kro::Lock lock(socket->context().mutex());
        std::shared_ptr<kro::Pipe> pipe;
        for (const auto& p : socket->pipes())
            if (p->connector != nullptr && p->connector->text == endpoint) pipe = p;
        if (pipe) {
            socket->drain(pipe);
            ++drains_;
        }
    }
    kro::event::flush_wakeups();
}

void Run::go() {
    ctx_ = kro_ctx_new();
    req_ = ctx_ ? kro_socket(ctx_, KRO_SOCKET_REQUEST) : nullptr;
    if (req_ == nullptr) fake::fail("kro_socket");
    fake::set_int(req_, KRO_OPTION_LINGER, 0);
    fake::set_int(req_, KRO_OPTION_SEND_TIMEOUT, 0);
    static const int resends[] = {0, 0, 1, 20};
    int resend = resends[in_.ConsumeIntegralInRange(0, 3)];
    fake::set_int(req_, KRO_OPTION_REQUEST_RESEND_INTERVAL, resend);
    // Reconnections at once, or none within the run (so that a send finds
    // no connection until the socket connects to another server).
    int reconnect = in_.ConsumeBool() ? 1 : 600000;
    fake::set_int(req_, KRO_OPTION_RECONNECT_INTERVAL, reconnect);
    int servers = in_.ConsumeIntegralInRange(1, fakes);
    fake::trace("resend interval " + std::to_string(resend) + ", reconnect interval " +
                std::to_string(reconnect) + ", " + std::to_string(servers) + " servers");
    for (int f = 0; f < servers; ++f) connect_to(f);
    int n = in_.ConsumeIntegralInRange(1, max_channels);
    for (int k = 0; k < n; ++k) {
        Channel c;
        c.handle = kro_channel(req_);
        if (c.handle == nullptr) fake::fail("kro_channel");
        channels_.push_back(std::move(c));
    }
    for (int op = 0; op < max_ops && in_.remaining_bytes() > 0; ++op) {
        int k = in_.ConsumeIntegralInRange(0, n - 1);
        size_t i = 0;
        switch (in_.ConsumeIntegralInRange(0, 11)) {
        case 0:
        case 1:
            send(k);
            break;
        case 2:
        case 3:
            receive(k);
            break;
        case 4:
        case 5:
            if (pick_conn(i)) answer(i);
            break;
        case 6:
            read_all();
            break;
        case 7:
            if (pick_conn(i)) {
                int how = in_.ConsumeIntegralInRange(0, 2);
                if (how == 2) {
                    drain(i);
                } else {
                    end_conn(i, how == 1);
                }
            }
            break;
        case 8:
            if (in_.ConsumeBool() && servers < fakes) connect_to(servers++);
            else accept_all(0);
            break;
        case 9:
            if (Conn* c = pick_conn(i); c && c->peer->write(fake::ping())) ++c->pings;
            break;
        case 10:
            if (pick_conn(i)) control(i);
            break;
        default: {
            // The channel closed, and a fresh one in its place: its
            // request is abandoned, a late reply to it finds no one.
            Channel& c = channels_[static_cast<size_t>(k)];
            c.handle = fake::reopen_channel(req_, c.handle);
            c.awaiting = c.last_unsent = c.reply_due = false;
            break;
        }
        }
    }
    for (auto& c : channels_) kro_close(c.handle);
    kro_close(req_);
    if (kro_ctx_term(ctx_) != 0) fake::fail("kro_ctx_term");
    accept_all(0);  // reconnections of the socket just closed: gone with this run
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
