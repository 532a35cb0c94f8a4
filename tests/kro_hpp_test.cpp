// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of kro.hpp, the C++ interface: ownership and moves, the orders in
// which a context and its sockets may go, errors as std::system_error in the
// kro category, time-outs as plain results, whole messages, typed options,
// kro::poll over the wrapper's sockets, and channels (what they offer,
// moves, lifetimes beside their socket and context, errors, poll).  The
// library's own behaviour is tested elsewhere; these tests look at what the
// wrapper adds.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <kro.hpp>
#include <list>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "temp_endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using kro::socket_type;

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> texts(const std::vector<kro::frame>& frames) {
    std::vector<std::string> out;
    for (const kro::frame& f : frames) out.emplace_back(f.view());
    return out;
}

std::vector<bool> more_flags(const std::vector<kro::frame>& frames) {
    std::vector<bool> out;
    for (const kro::frame& f : frames) out.push_back(f.more());
    return out;
}

// An int option read through the C interface, from any handle.
int c_option_of(void* handle, int option) {
    int v = -12345;
    size_t length = sizeof v;
    EXPECT_EQ(kro_getsockopt(handle, option, &v, &length), 0) << option;
    return v;
}

// The error of reading an int option of `handle`, 0 if it was read.
int c_option_error(void* handle, int option) {
    int v = 0;
    size_t length = sizeof v;
    return kro_getsockopt(handle, option, &v, &length) == 0 ? 0 : kro_errno();
}

// The std::system_error that `call` throws, or none.
std::optional<std::system_error> error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::system_error& e) {
        return e;
    }
    return std::nullopt;
}

// True when `handle` is still a live C context (a socket can be made in it).
bool context_is_live(void* handle) {
    void* s = kro_socket(handle, KRO_SOCKET_REQUEST);
    if (s == nullptr) return false;
    kro_close(s);
    return true;
}

// Receives give up after this long rather than hang a broken test.
constexpr auto kPatience = 10s;

// Makes both ends of a pair ready for tests: bounded receives, no linger.
void prepare(kro::socket& s) {
    s.set_receive_timeout(kPatience);
    s.set_linger(0ms);
}

// A reply socket bound to a private endpoint and a request socket connected
// to it, in one context.
class Pair : public ::testing::Test {
protected:
    Pair() {
        prepare(rep);
        prepare(req);
        rep.bind(dir.endpoint());
        req.connect(dir.endpoint());
    }

    // One request and its reply, both checked.
    void round_trip() {
        ASSERT_TRUE(req.send("ping"));
        std::optional<kro::frame> request = rep.recv();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->view(), "ping");
        ASSERT_TRUE(rep.send("pong"));
        std::optional<kro::frame> reply = req.recv();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->view(), "pong");
    }

    TempDir dir;
    kro::context ctx;
    kro::socket rep{ctx, socket_type::reply};
    kro::socket req{ctx, socket_type::request};
};

// The suites over a Pair, one for each behaviour.
class HppFrameMoves : public Pair {};
class HppTermination : public Pair {};
class HppErrors : public Pair {};
class HppTimeouts : public Pair {};
class HppMessages : public Pair {};
class HppOptions : public Pair {};

// ---- moves -------------------------------------------------------------------

TEST(HppMoves, AMovedFromSocketIsEmptyAndItsDestructorClosesNothing) {
    TempDir dir;
    kro::context ctx;
    kro::socket kept;
    {
        kro::socket bound(ctx, socket_type::reply);
        bound.bind(dir.endpoint("a"));
        void* handle = bound.handle();
        kept = std::move(bound);
        EXPECT_FALSE(bound);
        EXPECT_EQ(bound.handle(), nullptr);
        EXPECT_EQ(kept.handle(), handle);
    }
    // The moved-from socket's destructor left the endpoint bound.
    EXPECT_TRUE(file_exists(dir.file("a")));
    EXPECT_EQ(kept.last_endpoint(), dir.endpoint("a"));

    kro::socket moved(std::move(kept));
    EXPECT_FALSE(kept);
    EXPECT_TRUE(moved);
    EXPECT_EQ(moved.last_endpoint(), dir.endpoint("a"));

    // close() closes at once and leaves the socket empty; again, nothing.
    moved.close();
    EXPECT_FALSE(moved);
    EXPECT_FALSE(file_exists(dir.file("a")));
    moved.close();
}

TEST(HppMoves, MoveAssignmentClosesTheSocketItHeld) {
    TempDir dir;
    kro::context ctx;
    kro::socket a(ctx, socket_type::reply);
    kro::socket b(ctx, socket_type::reply);
    a.bind(dir.endpoint("a"));
    b.bind(dir.endpoint("b"));

    a = std::move(b);
    EXPECT_FALSE(file_exists(dir.file("a")));  // a's own socket is closed
    EXPECT_TRUE(file_exists(dir.file("b")));
    EXPECT_EQ(a.last_endpoint(), dir.endpoint("b"));
    EXPECT_FALSE(b);

    kro::socket& same = a;
    a = std::move(same);
    EXPECT_TRUE(a);
    EXPECT_TRUE(file_exists(dir.file("b")));
}

TEST(HppMoves, AMovedFromContextIsEmptyAndAssignmentLetsGoOfTheOneHeld) {
    kro::context a;
    void* handle = a.handle();
    kro::context b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(a.handle(), nullptr);
    EXPECT_EQ(b.handle(), handle);
    kro::socket s(b, socket_type::request);  // the context moved is usable
    s.close();

    // Assigning over the only owner terminates its C context at once.
    b = kro::context();
    EXPECT_NE(b.handle(), handle);
    EXPECT_FALSE(context_is_live(handle));
    EXPECT_TRUE(context_is_live(b.handle()));
}

TEST_F(HppFrameMoves, AMovedFrameKeepsItsBytesWhereTheyAre) {
    std::string big(1000, 'x');  // beyond any inline storage of a kro_msg_t
    ASSERT_TRUE(req.send_message({"first", big}));
    std::optional<kro::frame> first = rep.recv();
    ASSERT_TRUE(first);
    const std::byte* bytes = first->data();

    kro::frame moved(std::move(*first));
    EXPECT_EQ(first->size(), 0u);
    EXPECT_EQ(first->data(), nullptr);
    EXPECT_FALSE(first->more());
    EXPECT_EQ(moved.data(), bytes);
    EXPECT_EQ(moved.view(), "first");
    EXPECT_TRUE(moved.more());

    // Assignment releases what the target held; the source is empty.
    kro::frame second;
    ASSERT_TRUE(rep.recv(second));
    EXPECT_EQ(second.view(), big);
    second = std::move(moved);
    EXPECT_EQ(second.view(), "first");
    EXPECT_TRUE(moved.empty());
    EXPECT_FALSE(moved.more());
}

// ---- destruction order -------------------------------------------------------

// The context ('c'), the reply ('r') and the request socket ('q'), and a
// channel of the request socket ('h'), are destroyed in the order the
// parameter gives.  Until the last of them goes, what is left keeps
// working (the channel while its socket lives; once the socket is gone its
// calls fail with ENOTSOCK); the last one terminates the C context.
class HppLifetime : public ::testing::TestWithParam<std::string> {};

std::vector<std::string> every_order(std::string items) {
    std::ranges::sort(items);
    std::vector<std::string> orders;
    do orders.push_back(items);
    while (std::ranges::next_permutation(items).found);
    return orders;
}

TEST_P(HppLifetime, AContextItsSocketsAndAChannelGoInAnyOrderWithoutWaiting) {
    TempDir dir;
    std::optional<kro::context> ctx(std::in_place);
    void* handle = ctx->handle();
    std::optional<kro::socket> rep(std::in_place, *ctx, socket_type::reply);
    std::optional<kro::socket> req(std::in_place, *ctx, socket_type::request);
    prepare(*rep);
    prepare(*req);
    rep->bind(dir.endpoint());
    req->connect(dir.endpoint());
    std::optional<kro::channel> chan(std::in_place, *req);
    auto ask = [&](auto& asker) {
        ASSERT_TRUE(asker.send("ping"));
        std::optional<kro::frame> request = rep->recv();
        ASSERT_TRUE(request);
        ASSERT_TRUE(rep->send(*request));
        std::optional<kro::frame> reply = asker.recv();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->view(), "ping");
    };

    for (char which : GetParam()) {
        SCOPED_TRACE(std::string("after destroying ") + which);
        if (which == 'c') ctx.reset();
        if (which == 'r') rep.reset();
        if (which == 'q') req.reset();
        if (which == 'h') chan.reset();
        if (rep && req) ask(*req);
        if (rep && req && chan) ask(*chan);
        if (chan && !req) {
            std::optional<std::system_error> e = error_of([&] { (void)chan->send("x"); });
            ASSERT_TRUE(e);
            EXPECT_EQ(e->code(), std::errc::not_a_socket);
        }
        // What is left is not terminated: its calls work.
        EXPECT_TRUE(!rep || rep->linger() == 0ms);
        EXPECT_TRUE(!req || req->linger() == 0ms);
        EXPECT_TRUE((!rep && !req && !chan) || context_is_live(handle));
    }
    EXPECT_FALSE(context_is_live(handle));
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, HppLifetime, ::testing::ValuesIn(every_order("chqr")),
                         [](const auto& order) { return order.param; });

TEST_F(HppTermination, TerminateWakesABlockedReceiveAndLaterCallsFailWithEterm) {
    rep.set_receive_timeout(kro::forever);
    std::thread terminator([this] { ctx.terminate(); });

    std::optional<std::system_error> woken = error_of([&] { (void)rep.recv(); });
    ASSERT_TRUE(woken);
    EXPECT_EQ(woken->code(), kro::errc::term);
    EXPECT_EQ(woken->code().value(), KRO_ETERM);
    EXPECT_NE(std::string(woken->what()).find(kro_strerror(KRO_ETERM)), std::string::npos)
        << woken->what();

    const std::pair<const char*, std::function<void()>> later[] = {
        {"bind", [&] { rep.bind(dir.endpoint("later")); }},
        {"send", [&] { (void)req.send("x"); }},
        {"receive into a buffer",
         [&] {
             std::array<std::byte, 4> buffer;
             (void)rep.recv(buffer);
         }},
        {"an option", [&] { rep.set_linger(0ms); }},
        {"a new socket", [&] { kro::socket s(ctx, socket_type::reply); }},
        {"poll",
         [&] {
             std::array items{kro::poll_item(rep, kro::event::in)};
             kro::poll(items, 0ms);
         }},
    };
    for (const auto& [name, call] : later) {
        SCOPED_TRACE(name);
        std::optional<std::system_error> e = error_of(call);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), kro::errc::term);
    }

    rep.close();
    req.close();
    terminator.join();  // returns once both sockets are closed
    ctx.terminate();    // a second time: nothing
    std::optional<std::system_error> e = error_of([&] { kro::socket s(ctx, socket_type::reply); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), kro::errc::term);
}

// ---- errors ------------------------------------------------------------------

struct ErrorCase {
    const char* name;
    std::function<void()> call;
    int code;
};

// Each case throws a std::system_error in the kro category with its code,
// the library's text in what(), and the matching portable condition.
void expect_errors(std::span<const ErrorCase> cases) {
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::system_error> e = error_of(c.call);
        ASSERT_TRUE(e) << "nothing thrown";
        const std::error_code& code = e->code();
        EXPECT_EQ(&code.category(), &kro::category());
        EXPECT_STREQ(code.category().name(), "kro");
        EXPECT_EQ(code.value(), c.code);
        std::string text = kro_strerror(c.code);
        EXPECT_EQ(code.message(), text);
        EXPECT_NE(std::string(e->what()).find(text), std::string::npos) << e->what();
        if (c.code < KRO_ERROR_BASE) {
            EXPECT_TRUE(code == static_cast<std::errc>(c.code));
            EXPECT_EQ(code.default_error_condition().category(), std::generic_category());
        } else {
            EXPECT_TRUE(code == static_cast<kro::errc>(c.code));
            EXPECT_EQ(code.default_error_condition().category(), kro::category());
        }
    }
}

TEST_F(HppErrors, FailuresThrowTheLibrarysCodeInTheKroCategory) {
    const std::string too_long = "ipc://" + dir.path() + "/" + std::string(200, 'n');
    const std::string with_nul = dir.endpoint("x") + std::string(1, '\0') + "y";
    kro::socket empty;
    const ErrorCase cases[] = {
        {"bind without a transport", [&] { rep.bind("nonsense"); }, EINVAL},
        {"bind to an unknown transport", [&] { rep.bind("nope://x"); }, EPROTONOSUPPORT},
        {"connect to an unknown transport", [&] { req.connect("nope://x"); }, EPROTONOSUPPORT},
        {"an endpoint with a NUL byte inside", [&] { rep.bind(with_nul); }, EINVAL},
        {"a path too long", [&] { rep.bind(too_long); }, ENAMETOOLONG},
        {"a live endpoint",
         [&] {
             kro::socket other(ctx, socket_type::reply);
             other.bind(dir.endpoint());
         },
         EADDRINUSE},
        {"an unknown socket type", [&] { kro::socket s(ctx, static_cast<socket_type>(99)); },
         EINVAL},
        {"a socket of an empty context",
         [] {
             kro::context from;
             kro::context to(std::move(from));
             kro::socket s(from, socket_type::reply);
         },
         EFAULT},
        {"bind on an empty socket", [&] { empty.bind(dir.endpoint("e")); }, ENOTSOCK},
        {"receive on an empty socket", [&] { (void)empty.recv(); }, ENOTSOCK},
        {"an option of an empty socket", [&] { (void)empty.send_hwm(); }, ENOTSOCK},
        {"a poll item of an empty socket", [&] { kro::poll_item item(empty, kro::event::in); },
         ENOTSOCK},
        {"a poll over a closed socket",
         [&] {
             kro::socket closed(ctx, socket_type::reply);
             std::array items{kro::poll_item(closed, kro::event::in)};
             closed.close();
             kro::poll(items, 0ms);
         },
         ENOTSOCK},
        {"a receive before the request", [&] { (void)req.recv(); }, KRO_EFSM},
        {"a reply before a request", [&] { (void)rep.send("x"); }, KRO_EFSM},
        {"a bad option value", [&] { rep.set_send_hwm(0); }, EINVAL},
        {"a time-out beyond an int", [&] { rep.set_receive_timeout(1000h); }, EINVAL},
        {"a message without frames", [&] { (void)req.send_message(std::vector<std::string>{}); },
         EINVAL},
    };
    expect_errors(cases);
    // The endpoint with a NUL byte was refused whole, not bound cut short.
    EXPECT_FALSE(file_exists(dir.file("x")));
}

// ---- time-outs ---------------------------------------------------------------

TEST_F(HppTimeouts, AReceiveThatTimesOutReturnsNothingAndThrowsNothing) {
    ASSERT_TRUE(req.send("kept"));
    kro::frame held;
    ASSERT_TRUE(rep.recv(held));
    ASSERT_TRUE(rep.send("reply"));
    ASSERT_TRUE(req.recv());

    for (auto timeout : {20ms, 0ms}) {
        SCOPED_TRACE(timeout.count());
        rep.set_receive_timeout(timeout);
        EXPECT_FALSE(rep.recv());
        std::array<std::byte, 8> buffer;
        EXPECT_FALSE(rep.recv(buffer));
        EXPECT_FALSE(rep.recv_message());
        EXPECT_FALSE(rep.recv(held));
        EXPECT_EQ(held.view(), "kept");  // a time-out leaves the frame as it was
    }
    // The socket is as it was: the next request is received.
    rep.set_receive_timeout(kPatience);
    round_trip();
}

TEST_F(HppTimeouts, ASendThatTimesOutReturnsFalseAndTheLastFrameCompletesTheMessage) {
    kro::socket lonely(ctx, socket_type::request);
    prepare(lonely);
    lonely.set_send_timeout(20ms);
    lonely.connect(dir.endpoint("later"));  // nobody there yet

    EXPECT_FALSE(lonely.send("alone"));
    EXPECT_FALSE(lonely.send_message({"first", "second"}));

    // A server comes; "first" is still held, so the last frame sent again
    // sends the whole message.
    kro::socket server(ctx, socket_type::reply);
    prepare(server);
    server.bind(dir.endpoint("later"));
    lonely.set_send_timeout(kPatience);
    ASSERT_TRUE(lonely.send("second"));
    std::optional<std::vector<kro::frame>> got = server.recv_message();
    ASSERT_TRUE(got);
    EXPECT_EQ(texts(*got), (std::vector<std::string>{"first", "second"}));
}

// ---- messages ----------------------------------------------------------------

TEST_F(HppMessages, WholeMessagesGoBothWaysInOneCall) {
    std::vector<std::string> many;
    for (int i = 0; i < 50; ++i) many.push_back("frame " + std::to_string(i));
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"one frame", {"alone"}},
        {"two frames", {"hello", "world"}},
        {"empty frames", {"", "middle", ""}},
        {"bytes with NULs", {std::string("\0a\0", 3), std::string(1, '\0')}},
        {"a large frame", {std::string(1 << 20, 'L'), "tail"}},
        {"many frames", many},
    };
    for (const auto& [name, frames] : cases) {
        SCOPED_TRACE(name);
        std::vector<bool> more(frames.size(), true);
        more.back() = false;

        ASSERT_TRUE(req.send_message(frames));
        std::optional<std::vector<kro::frame>> request = rep.recv_message();
        ASSERT_TRUE(request);
        EXPECT_EQ(texts(*request), frames);
        EXPECT_EQ(more_flags(*request), more);

        ASSERT_TRUE(rep.send_message(*request));  // received frames go back as they are
        std::optional<std::vector<kro::frame>> reply = req.recv_message();
        ASSERT_TRUE(reply);
        EXPECT_EQ(texts(*reply), frames);
        EXPECT_EQ(more_flags(*reply), more);
    }
}

// Frames made in the library's storage and frames received are handed
// over without a copy: the frame is empty once sent, kept when the send
// fails, and a received message goes back unchanged.
TEST_F(HppMessages, FramesInTheLibrarysStorageAreHandedOver) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        kro::frame made = kro::frame::of_size(size);
        ASSERT_EQ(made.size(), size);
        for (std::size_t i = 0; i < size; ++i) made.buffer()[i] = static_cast<std::byte>(i * 7);
        ASSERT_TRUE(req.send(std::move(made)));
        EXPECT_EQ(made.size(), 0u);  // NOLINT(bugprone-use-after-move): emptied by the send
        std::optional<std::vector<kro::frame>> request = rep.recv_message();
        ASSERT_TRUE(request);
        ASSERT_EQ(request->size(), 1u);
        ASSERT_EQ((*request)[0].size(), size);
        for (std::size_t i = 0; i < size; ++i)
            ASSERT_EQ((*request)[0].data()[i], static_cast<std::byte>(i * 7)) << i;
        ASSERT_TRUE(rep.send_message(std::move(*request)));
        EXPECT_EQ((*request)[0].size(), 0u);
        std::optional<kro::frame> reply = req.recv();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->size(), size);
    }
    // Out of turn: the send throws KRO_EFSM and the frame keeps its bytes.
    kro::frame kept = kro::frame::of_size(5);
    std::memcpy(kept.buffer().data(), "intact", 5);
    try {
        (void)rep.send(std::move(kept));
        ADD_FAILURE() << "a reply socket sent before it was asked";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), KRO_EFSM);
    }
    EXPECT_EQ(kept.view(), "intac");  // NOLINT(bugprone-use-after-move): a failed send keeps it
}

// A forward range that makes each frame as it is read, as a view that
// transforms would: "a" and "b" become "a-frame" and "b-frame", each a
// temporary string whose bytes are on the heap, so that a frame left
// pointing at one reads freed memory.  Written out rather than built from
// std::views, which Clang 14 cannot compile over libstdc++ 12.
class MadeFrames {
public:
    class iterator {
    public:
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(const char* const* at) : at_(at) {}
        std::string operator*() const {
            std::string made = std::string(*at_) + "-frame" + std::string(100, '\0');
            made.resize(7);  // keeps the heap storage of 107 bytes
            return made;
        }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            ++at_;
            return was;
        }
        bool operator==(const iterator&) const = default;

    private:
        const char* const* at_ = nullptr;
    };
    iterator begin() const { return iterator(std::begin(letters_)); }
    iterator end() const { return iterator(std::end(letters_)); }

private:
    const char* letters_[2] = {"a", "b"};
};
static_assert(std::ranges::forward_range<MadeFrames>);

// Frame sources of every kind, C arrays too; a range that makes each frame
// as a temporary must not leave a frame pointing at a string already gone.
TEST_F(HppMessages, SendMessageTakesFramesFromAnyForwardRange) {
    static_assert(kro::frame_source<std::string>);
    static_assert(kro::frame_source<const char*>);
    static_assert(kro::frame_source<std::vector<std::byte>>);
    static_assert(kro::frame_source<kro::frame>);
    static_assert(!kro::frame_source<int>);
    static_assert(!kro::frame_source<std::vector<int>>);

    const std::vector<std::string> expected = {"a-frame", "b-frame"};
    auto check = [&](bool sent) {
        ASSERT_TRUE(sent);
        std::optional<std::vector<kro::frame>> got = rep.recv_message();
        ASSERT_TRUE(got);
        EXPECT_EQ(texts(*got), expected);
        ASSERT_TRUE(rep.send("ok"));
        ASSERT_TRUE(req.recv());
    };
    std::vector<std::vector<std::byte>> bytes;
    for (const std::string& s : expected) {
        auto b = std::as_bytes(std::span(s));
        bytes.emplace_back(b.begin(), b.end());
    }
    const char* pointers[] = {"a-frame", "b-frame"};
    std::string strings[] = {"a-frame", "b-frame"};

    check(req.send_message({"a-frame", "b-frame"}));
    check(req.send_message(std::list<std::string>(expected.begin(), expected.end())));
    check(req.send_message(std::array<std::string_view, 2>{"a-frame", "b-frame"}));
    check(req.send_message(bytes));
    check(req.send_message(pointers));
    check(req.send_message(strings));
    check(req.send_message(MadeFrames{}));
}

TEST_F(HppMessages, FramesOneByOneWithTheMoreFlag) {
    const std::array<std::byte, 3> tail = {std::byte{1}, std::byte{0}, std::byte{2}};
    ASSERT_TRUE(req.send("head", kro::send_flags::more));
    ASSERT_TRUE(req.send(tail));

    std::optional<kro::frame> head = rep.recv();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->view(), "head");
    EXPECT_TRUE(head->more());
    EXPECT_TRUE(rep.receive_more());
    std::optional<kro::frame> last = rep.recv();
    ASSERT_TRUE(last);
    ASSERT_EQ(last->size(), tail.size());
    EXPECT_EQ(std::memcmp(last->data(), tail.data(), tail.size()), 0);
    EXPECT_FALSE(last->more());
    EXPECT_FALSE(rep.receive_more());

    // The reply, into the caller's buffers: the result is the frame's full
    // size, of which only what fits is stored.
    ASSERT_TRUE(rep.send(*head, kro::send_flags::more));
    ASSERT_TRUE(rep.send(*head));
    std::array<std::byte, 2> small{};
    EXPECT_EQ(req.recv(small), 4u);
    EXPECT_EQ(std::memcmp(small.data(), "he", 2), 0);
    EXPECT_TRUE(req.receive_more());
    std::array<std::byte, 4> exact{};
    EXPECT_EQ(req.recv(exact), 4u);
    EXPECT_EQ(std::memcmp(exact.data(), "head", 4), 0);
    EXPECT_FALSE(req.receive_more());
}

// ---- options -----------------------------------------------------------------

struct OptionCase {
    const char* name;
    int option;  // the KRO_OPTION_* the wrapper's pair must read and write
    std::function<void(kro::socket&, int)> set;
    std::function<int(const kro::socket&)> get;
    int value;  // distinct per option, so a setter writing another is caught
};

int c_option(const kro::socket& s, int option) { return c_option_of(s.handle(), option); }

// The context's I/O threads: set before the first socket, 0 or 1 only.
TEST(HppContextOptions, IoThreadsBeforeTheFirstSocketOnly) {
    TempDir dir;
    kro::context ctx;
    auto code_of = [&](int count) {
        try {
            ctx.set_io_threads(count);
        } catch (const std::system_error& e) {
            return e.code();
        }
        return std::error_code{};
    };
    EXPECT_EQ(code_of(2), std::errc::invalid_argument);
    EXPECT_EQ(code_of(-1), std::errc::invalid_argument);
    EXPECT_FALSE(code_of(1));
    kro::socket rep(ctx, socket_type::reply);
    kro::socket req(ctx, socket_type::request);
    EXPECT_EQ(code_of(0), std::errc::invalid_argument);
    rep.bind(dir.endpoint());
    req.connect(dir.endpoint());
    ASSERT_TRUE(req.send("ping"));
    std::optional<kro::frame> request = rep.recv();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->view(), "ping");
    kro::context empty(std::move(ctx));
    EXPECT_EQ(code_of(1), std::errc::bad_address);  // moved from: no context
}

TEST_F(HppOptions, TypedOptionsReadAndWriteTheirOwnOption) {
    using ms = std::chrono::milliseconds;
    const OptionCase cases[] = {
        {"receive_timeout", KRO_OPTION_RECEIVE_TIMEOUT,
         [](kro::socket& s, int v) { s.set_receive_timeout(ms(v)); },
         [](const kro::socket& s) { return int(s.receive_timeout().count()); }, 250},
        {"send_timeout", KRO_OPTION_SEND_TIMEOUT,
         [](kro::socket& s, int v) { s.set_send_timeout(ms(v)); },
         [](const kro::socket& s) { return int(s.send_timeout().count()); }, 260},
        {"linger", KRO_OPTION_LINGER, [](kro::socket& s, int v) { s.set_linger(ms(v)); },
         [](const kro::socket& s) { return int(s.linger().count()); }, 270},
        {"send_hwm", KRO_OPTION_SEND_HWM, [](kro::socket& s, int v) { s.set_send_hwm(v); },
         [](const kro::socket& s) { return s.send_hwm(); }, 7},
        {"receive_hwm", KRO_OPTION_RECEIVE_HWM, [](kro::socket& s, int v) { s.set_receive_hwm(v); },
         [](const kro::socket& s) { return s.receive_hwm(); }, 9},
        {"max_message_size", KRO_OPTION_MAX_MESSAGE_SIZE,
         [](kro::socket& s, int v) { s.set_max_message_size(v); },
         [](const kro::socket& s) { return s.max_message_size(); }, 4096},
        {"reconnect_interval", KRO_OPTION_RECONNECT_INTERVAL,
         [](kro::socket& s, int v) { s.set_reconnect_interval(ms(v)); },
         [](const kro::socket& s) { return int(s.reconnect_interval().count()); }, 30},
        {"reconnect_interval_max", KRO_OPTION_RECONNECT_INTERVAL_MAX,
         [](kro::socket& s, int v) { s.set_reconnect_interval_max(ms(v)); },
         [](const kro::socket& s) { return int(s.reconnect_interval_max().count()); }, 350},
        {"resolve_interval", KRO_OPTION_RESOLVE_INTERVAL,
         [](kro::socket& s, int v) { s.set_resolve_interval(ms(v)); },
         [](const kro::socket& s) { return int(s.resolve_interval().count()); }, 360},
        {"heartbeat_interval", KRO_OPTION_HEARTBEAT_INTERVAL,
         [](kro::socket& s, int v) { s.set_heartbeat_interval(ms(v)); },
         [](const kro::socket& s) { return int(s.heartbeat_interval().count()); }, 310},
        {"heartbeat_timeout", KRO_OPTION_HEARTBEAT_TIMEOUT,
         [](kro::socket& s, int v) { s.set_heartbeat_timeout(ms(v)); },
         [](const kro::socket& s) { return int(s.heartbeat_timeout().count()); }, 320},
        {"handshake_timeout", KRO_OPTION_HANDSHAKE_TIMEOUT,
         [](kro::socket& s, int v) { s.set_handshake_timeout(ms(v)); },
         [](const kro::socket& s) { return int(s.handshake_timeout().count()); }, 330},
        {"request_resend_interval", KRO_OPTION_REQUEST_RESEND_INTERVAL,
         [](kro::socket& s, int v) { s.set_request_resend_interval(ms(v)); },
         [](const kro::socket& s) { return int(s.request_resend_interval().count()); }, 340},
    };
    for (const OptionCase& c : cases) c.set(req, c.value);
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.get(req), c.value);
        EXPECT_EQ(c_option(req, c.option), c.value);
    }

    req.set_ipc_file_mode(0640);
    EXPECT_EQ(req.ipc_file_mode(), 0640);
    EXPECT_EQ(c_option(req, KRO_OPTION_IPC_FILE_MODE), 0640);
    // The allow-lists are write only; a bad id is the library's EINVAL.
    req.allow_uid(0);
    req.allow_gid(0);
    req.clear_allowed_uids();
    req.clear_allowed_gids();
    try {
        req.allow_uid(-5);
        ADD_FAILURE() << "a negative uid was taken";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EINVAL);
    }

    req.set_receive_timeout(kro::forever);
    EXPECT_EQ(req.receive_timeout(), kro::forever);
    req.set_max_message_size(-1);
    EXPECT_EQ(req.max_message_size(), -1);
}

// The TLS options, each its own; the verify setting's three states; the
// last peer error, empty, then a refused connection's.
TEST_F(HppOptions, TlsOptionsAndTheLastPeerError) {
    struct Text {
        int option;
        void (kro::socket::*set)(std::string_view);
        std::string (kro::socket::*get)() const;
    };
    const Text texts[] = {
        {KRO_OPTION_TLS_CERTIFICATE, &kro::socket::set_tls_certificate,
         &kro::socket::tls_certificate},
        {KRO_OPTION_TLS_PRIVATE_KEY, &kro::socket::set_tls_private_key,
         &kro::socket::tls_private_key},
        {KRO_OPTION_TLS_CA, &kro::socket::set_tls_ca, &kro::socket::tls_ca},
        {KRO_OPTION_TLS_SERVER_NAME, &kro::socket::set_tls_server_name,
         &kro::socket::tls_server_name},
    };
    for (const Text& t : texts) {
        SCOPED_TRACE(t.option);
        std::string value = "/path/" + std::to_string(t.option) + std::string(300, 'x');
        (req.*t.set)(value);
        EXPECT_EQ((req.*t.get)(), value);
        char buf[512];
        size_t length = sizeof buf;
        ASSERT_EQ(kro_getsockopt(req.handle(), t.option, buf, &length), 0);
        EXPECT_EQ(std::string(buf, length - 1), value);
        (req.*t.set)("");
        EXPECT_EQ((req.*t.get)(), "");
    }
    try {
        req.set_tls_ca(std::string_view("a\0b", 3));
        ADD_FAILURE() << "a NUL inside a path was taken";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
    }
    EXPECT_EQ(req.tls_verify_peer(), std::nullopt);
    req.set_tls_verify_peer(false);
    EXPECT_EQ(req.tls_verify_peer(), false);
    EXPECT_EQ(c_option(req, KRO_OPTION_TLS_VERIFY_PEER), 0);
    req.set_tls_verify_peer(true);
    EXPECT_EQ(req.tls_verify_peer(), true);
    req.reset_tls_verify_peer();
    EXPECT_EQ(req.tls_verify_peer(), std::nullopt);

    kro::socket lonely(ctx, socket_type::request);
    EXPECT_EQ(lonely.last_peer_error(), "");
    lonely.set_reconnect_interval(std::chrono::milliseconds(10));
    lonely.connect("ipc://" + dir.file("nobody"));
    // A server that is not one: its greeting is wrong.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir.file("nobody");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    int conn = -1;
    auto give_up = std::chrono::steady_clock::now() + kPatience;
    // Before the listener is there, the connects are refused (no file).
    EXPECT_NE(lonely.last_peer_error().find("No such file"), std::string::npos);
    while (lonely.last_peer_error().find("protocol") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
        if (conn < 0) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                conn = ::accept(fd, nullptr, nullptr);
                ASSERT_EQ(::write(conn, "not a greeting", 14), 14);
            }
        }
        kro_pollitem_t item{lonely.handle(), -1, KRO_POLLIN, 0};
        ASSERT_GE(kro_poll(&item, 1, 20), 0);  // moves the context on
    }
    EXPECT_NE(lonely.last_peer_error().find("not a peer of this protocol"), std::string::npos)
        << lonely.last_peer_error();
    if (conn >= 0) ::close(conn);
    ::close(fd);
}

// Who asked, on the socket and on a channel; unbind and disconnect.
TEST_F(HppOptions, WhoAskedAndEndpointsTakenBack) {
    EXPECT_EQ(rep.peer_address(), "");
    EXPECT_EQ(rep.peer_pid(), std::nullopt);
    round_trip();
    for (kro::socket* s : {&rep, &req}) {
        EXPECT_EQ(s->peer_address(), dir.endpoint());
        EXPECT_EQ(s->peer_pid(), ::getpid());
        EXPECT_EQ(s->peer_uid(), static_cast<int>(::geteuid()));
        EXPECT_EQ(s->peer_gid(), static_cast<int>(::getegid()));
        EXPECT_EQ(s->peer_certificate_subject(), "");
    }
    kro::channel channel(rep);
    EXPECT_EQ(channel.peer_address(), "");
    ASSERT_TRUE(req.send("ping"));
    ASSERT_TRUE(channel.recv());
    EXPECT_EQ(channel.peer_address(), dir.endpoint());
    EXPECT_EQ(channel.peer_pid(), ::getpid());
    ASSERT_TRUE(channel.send("pong"));
    ASSERT_TRUE(req.recv());

    rep.unbind(dir.endpoint());
    EXPECT_FALSE(file_exists(dir.file("ep")));
    round_trip();  // the connection accepted before stays
    auto unbound = error_of([&] { rep.unbind(dir.endpoint()); });
    ASSERT_TRUE(unbound);
    EXPECT_EQ(unbound->code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(unbound->what()).find("kro_unbind " + dir.endpoint()), std::string::npos);
    req.disconnect(dir.endpoint());
    auto gone = error_of([&] { req.disconnect(dir.endpoint()); });
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->code(), std::errc::no_such_file_or_directory);
}

TEST_F(HppOptions, LastEndpointAndTheEventDescriptor) {
    kro::socket fresh(ctx, socket_type::reply);
    EXPECT_EQ(fresh.last_endpoint(), "");
    EXPECT_EQ(rep.last_endpoint(), dir.endpoint());

    int fd = rep.fd();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(kro::has(rep.events(), kro::event::in));
    ASSERT_TRUE(req.send("ping"));
    // The loop of kro.h: wait for the descriptor, then read the events.
    auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!kro::has(rep.events(), kro::event::in)) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no request seen";
        pollfd p = {fd, POLLIN, 0};
        ASSERT_GE(::poll(&p, 1, 1000), 0);
    }
    std::optional<kro::frame> request = rep.recv();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->view(), "ping");
    EXPECT_EQ(rep.events(), kro::event::out);  // a request to answer, none other
}

// ---- poll --------------------------------------------------------------------

class HppPoll : public Pair {
protected:
    HppPoll() {
        if (::pipe(pipe_) != 0) throw std::runtime_error("pipe failed");
    }
    ~HppPoll() override {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    int readable() const { return pipe_[0]; }
    void make_readable() { ASSERT_EQ(::write(pipe_[1], "x", 1), 1); }

private:
    int pipe_[2];
};

TEST_F(HppPoll, TellsWhichSocketsAndDescriptorsAreReady) {
    kro::socket other(ctx, socket_type::reply);
    other.bind(dir.endpoint("other"));
    std::array items = {kro::poll_item(other, kro::event::in), kro::poll_item(rep, kro::event::in),
                        kro::poll_item(readable(), kro::event::in)};

    EXPECT_EQ(kro::poll(items, 20ms), 0);  // a time-out, not an error
    for (const kro::poll_item& item : items) EXPECT_EQ(item.ready(), kro::event::none);

    ASSERT_TRUE(req.send("ping"));
    EXPECT_EQ(kro::poll(items, kPatience), 1);
    EXPECT_EQ(items[0].ready(), kro::event::none);
    EXPECT_EQ(items[1].ready(), kro::event::in);
    EXPECT_EQ(items[2].ready(), kro::event::none);

    make_readable();
    EXPECT_EQ(kro::poll(items, kPatience), 2);
    EXPECT_EQ(items[1].ready(), kro::event::in);
    EXPECT_EQ(items[2].ready(), kro::event::in);
}

TEST_F(HppPoll, ManyItemsReportTheOneReadyAtTheEnd) {
    std::vector<kro::poll_item> items(40, kro::poll_item(readable(), kro::event::in));
    items.back() = kro::poll_item(rep, kro::event::in | kro::event::out);
    ASSERT_TRUE(req.send("ping"));
    EXPECT_EQ(kro::poll(items, kPatience), 1);
    for (size_t i = 0; i + 1 < items.size(); ++i) EXPECT_EQ(items[i].ready(), kro::event::none);
    EXPECT_EQ(items.back().ready(), kro::event::in);
}

// ---- channels ----------------------------------------------------------------

// A channel offers the exchange, not the socket: no endpoints, no
// socket-wide options (the C interface's ENOTSUP cannot be reached through
// the wrapper), no channel of a channel, no copies, and it does not pass
// for a socket where one is asked for.
template <typename T>
concept has_socket_calls = requires(T& t, const T& c) {
    t.bind("ipc://x");
    t.connect("ipc://x");
    t.set_linger(std::chrono::milliseconds(0));
    t.set_request_resend_interval(std::chrono::milliseconds(0));
    c.last_endpoint();
};
template <typename T>
concept has_exchange_calls = requires(T& t, const T& c, std::span<std::byte> buffer) {
    { t.send("x") } -> std::same_as<bool>;
    { t.send_message({"x", "y"}) } -> std::same_as<bool>;
    { t.recv() } -> std::same_as<std::optional<kro::frame>>;
    { t.recv(buffer) } -> std::same_as<std::optional<std::size_t>>;
    { t.recv_message() } -> std::same_as<std::optional<std::vector<kro::frame>>>;
    t.set_receive_timeout(std::chrono::milliseconds(0));
    t.set_send_timeout(std::chrono::milliseconds(0));
    { c.receive_timeout() } -> std::same_as<std::chrono::milliseconds>;
    { c.send_timeout() } -> std::same_as<std::chrono::milliseconds>;
    { c.receive_more() } -> std::same_as<bool>;
    { c.events() } -> std::same_as<kro::event>;
    { c.fd() } -> std::same_as<int>;
};
static_assert(has_socket_calls<kro::socket> && has_exchange_calls<kro::socket>);
static_assert(!has_socket_calls<kro::channel> && has_exchange_calls<kro::channel>);
static_assert(!std::is_copy_constructible_v<kro::channel>);
static_assert(!std::is_copy_assignable_v<kro::channel>);
static_assert(std::is_nothrow_move_constructible_v<kro::channel>);
static_assert(std::is_nothrow_move_assignable_v<kro::channel>);
static_assert(!std::is_constructible_v<kro::channel, kro::channel&>);
static_assert(!std::is_convertible_v<kro::socket&, kro::channel>);  // explicit
static_assert(!std::is_convertible_v<kro::channel&, kro::socket&>);

class HppChannels : public Pair {};

// Two requests in flight at once on channels of one socket, answered in
// the reverse order on two reply channels: each reply reaches the channel
// that asked, through every kind of send and receive; the sockets' own
// exchange goes on beside them.
TEST_F(HppChannels, RepliesReachTheChannelThatAskedWhateverTheOrder) {
    kro::channel a(req), b(req);
    kro::channel first(rep), second(rep);
    EXPECT_EQ(a.events(), kro::event::out);
    ASSERT_TRUE(a.send_message({"from", "a"}));
    ASSERT_TRUE(b.send("from b", kro::send_flags::more));
    ASSERT_TRUE(b.send(std::string_view("tail")));
    EXPECT_EQ(a.events(), kro::event::none);  // waiting for its reply

    std::optional<std::vector<kro::frame>> to_a = first.recv_message();
    ASSERT_TRUE(to_a);
    EXPECT_EQ(texts(*to_a), (std::vector<std::string>{"from", "a"}));
    kro::frame to_b;
    ASSERT_TRUE(second.recv(to_b));
    EXPECT_EQ(to_b.view(), "from b");
    EXPECT_TRUE(second.receive_more());
    std::array<std::byte, 2> small{};
    EXPECT_EQ(second.recv(small), 4u);  // "tail", of which two bytes fit
    EXPECT_FALSE(second.receive_more());
    EXPECT_EQ(second.events(), kro::event::out);  // a reply owed

    // b's reply first, its frame handed over without a copy; then a's.
    ASSERT_TRUE(second.send(std::move(to_b)));
    EXPECT_TRUE(to_b.empty());  // NOLINT(bugprone-use-after-move): emptied by the send
    ASSERT_TRUE(first.send_message(std::move(*to_a)));
    round_trip();  // the sockets' own exchange, beside the channels'

    std::optional<kro::frame> reply_b = b.recv();
    ASSERT_TRUE(reply_b);
    EXPECT_EQ(reply_b->view(), "from b");
    std::optional<std::vector<kro::frame>> reply_a = a.recv_message();
    ASSERT_TRUE(reply_a);
    EXPECT_EQ(texts(*reply_a), (std::vector<std::string>{"from", "a"}));
}

// A channel's time-outs are its own: it starts with the socket's, and the
// wrapper reads and writes the channel's, not the socket's; a time-out on
// a channel is a plain result.
TEST_F(HppChannels, TimeoutsAreTheChannelsOwn) {
    req.set_send_timeout(300ms);
    kro::channel c(req);
    EXPECT_EQ(c.receive_timeout(), kPatience);
    EXPECT_EQ(c.send_timeout(), 300ms);
    c.set_receive_timeout(20ms);
    c.set_send_timeout(30ms);
    req.set_receive_timeout(40ms);
    EXPECT_EQ(c.receive_timeout(), 20ms);
    EXPECT_EQ(c.send_timeout(), 30ms);
    EXPECT_EQ(req.receive_timeout(), 40ms);
    EXPECT_EQ(req.send_timeout(), 300ms);
    EXPECT_EQ(c_option_of(c.handle(), KRO_OPTION_RECEIVE_TIMEOUT), 20);
    EXPECT_EQ(c_option_of(c.handle(), KRO_OPTION_SEND_TIMEOUT), 30);
    EXPECT_GE(c.fd(), 0);

    kro::channel server(rep);
    server.set_receive_timeout(0ms);
    EXPECT_FALSE(server.recv());
    std::array<std::byte, 4> buffer;
    EXPECT_FALSE(server.recv(buffer));
    EXPECT_FALSE(server.recv_message());
    // Its request unanswered, the channel times out, then goes on: its
    // next request, which carries the longer time-out, is answered (the
    // first, whose client gave up, is not handed to the server).
    ASSERT_TRUE(c.send("late"));
    EXPECT_FALSE(c.recv());
    c.set_receive_timeout(kPatience);
    ASSERT_TRUE(c.send("again"));
    server.set_receive_timeout(kPatience);
    std::optional<kro::frame> request = server.recv();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->view(), "again");
    // The request carried the channel's time-out: its client waits that
    // long at most.
    std::optional<std::chrono::milliseconds> left = server.request_time_left();
    ASSERT_TRUE(left);
    EXPECT_LE(*left, kPatience);
    EXPECT_GT(*left, 0ms);
    ASSERT_TRUE(server.send(*request));
    std::optional<kro::frame> reply = c.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->view(), "again");
}

TEST_F(HppChannels, AMovedFromChannelIsEmptyAndAssignmentClosesTheOneHeld) {
    kro::channel a(req);
    void* handle = a.handle();
    ASSERT_NE(handle, nullptr);
    kro::channel b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(a.handle(), nullptr);
    EXPECT_EQ(b.handle(), handle);

    kro::channel c(req);
    void* replaced = c.handle();
    c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(c.handle(), handle);
    // The channel c held is closed: its handle names nothing any more.
    EXPECT_EQ(c_option_error(replaced, KRO_OPTION_RECEIVE_TIMEOUT), ENOTSOCK);
    kro::channel& same = c;
    c = std::move(same);
    EXPECT_EQ(c.handle(), handle);

    // The channel moved twice still carries its exchange.
    ASSERT_TRUE(c.send("moved"));
    std::optional<kro::frame> request = rep.recv();
    ASSERT_TRUE(request);
    ASSERT_TRUE(rep.send(*request));
    std::optional<kro::frame> reply = c.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->view(), "moved");

    c.close();
    EXPECT_FALSE(c);
    EXPECT_EQ(c_option_error(handle, KRO_OPTION_RECEIVE_TIMEOUT), ENOTSOCK);
    c.close();  // again: nothing
}

TEST_F(HppChannels, MisuseThrowsTheLibrarysCode) {
    kro::socket empty;
    kro::socket closed(ctx, socket_type::reply);
    closed.close();
    kro::socket going(ctx, socket_type::request);
    kro::channel orphan(going);
    going.close();  // its channel stays, ended
    kro::channel none;
    kro::channel asking(req), answering(rep);
    const ErrorCase cases[] = {
        {"a channel of an empty socket", [&] { kro::channel c(empty); }, ENOTSOCK},
        {"a channel of a closed socket", [&] { kro::channel c(closed); }, ENOTSOCK},
        {"a send on a channel whose socket closed", [&] { (void)orphan.send("x"); }, ENOTSOCK},
        {"a receive on a channel whose socket closed", [&] { (void)orphan.recv(); }, ENOTSOCK},
        {"a message on a channel whose socket closed",
         [&] {
             (void)orphan.send_message({"a", "b"});
         },
         ENOTSOCK},
        {"a time-out of a channel whose socket closed", [&] { orphan.set_receive_timeout(1ms); },
         ENOTSOCK},
        {"the events of a channel whose socket closed", [&] { (void)orphan.events(); }, ENOTSOCK},
        {"a receive on an empty channel", [&] { (void)none.recv_message(); }, ENOTSOCK},
        {"an option of an empty channel", [&] { (void)none.send_timeout(); }, ENOTSOCK},
        {"a poll item of an empty channel", [&] { kro::poll_item item(none, kro::event::in); },
         ENOTSOCK},
        {"a request channel receiving before it asked", [&] { (void)asking.recv(); }, KRO_EFSM},
        {"a reply channel answering before it was asked", [&] { (void)answering.send("x"); },
         KRO_EFSM},
        {"a channel's time-out beyond an int", [&] { asking.set_send_timeout(1000h); }, EINVAL},
    };
    expect_errors(cases);
}

// kro::poll over channels reports each channel's own turn: a request
// channel waiting for its reply is not ready to send, the one beside it
// is; a channel whose socket closed is ready with event::err.
TEST_F(HppChannels, PollReportsEachChannelsOwnTurn) {
    kro::channel a(req), b(req), server(rep);
    std::array items = {kro::poll_item(a, kro::event::in), kro::poll_item(b, kro::event::in),
                        kro::poll_item(server, kro::event::in)};
    EXPECT_EQ(kro::poll(items, 0ms), 0);
    ASSERT_TRUE(a.send("ping"));
    EXPECT_EQ(kro::poll(items, kPatience), 1);
    EXPECT_EQ(items[2].ready(), kro::event::in);
    std::optional<kro::frame> request = server.recv();
    ASSERT_TRUE(request);
    ASSERT_TRUE(server.send(*request));
    EXPECT_EQ(kro::poll(items, kPatience), 1);
    EXPECT_EQ(items[0].ready(), kro::event::in);
    EXPECT_EQ(items[1].ready(), kro::event::none);
    EXPECT_EQ(items[2].ready(), kro::event::none);
    ASSERT_TRUE(a.recv());

    ASSERT_TRUE(b.send("pending"));
    std::array turns = {kro::poll_item(a, kro::event::out), kro::poll_item(b, kro::event::out)};
    EXPECT_EQ(kro::poll(turns, kPatience), 1);
    EXPECT_EQ(turns[0].ready(), kro::event::out);
    EXPECT_EQ(turns[1].ready(), kro::event::none);

    kro::socket going(ctx, socket_type::request);
    kro::channel orphan(going);
    going.close();
    std::array ended = {kro::poll_item(orphan, kro::event::in)};
    EXPECT_EQ(kro::poll(ended, kPatience), 1);
    EXPECT_EQ(ended[0].ready(), kro::event::err);
}

// A blocked channel is woken by terminate() with ETERM; no new channel is
// opened after it; and a channel may outlive the termination, closed last.
TEST_F(HppChannels, TerminateWakesABlockedChannelThatMayBeClosedAfterwards) {
    kro::channel server(rep);
    server.set_receive_timeout(kro::forever);
    std::thread terminator([this] { ctx.terminate(); });
    std::optional<std::system_error> woken = error_of([&] { (void)server.recv(); });
    ASSERT_TRUE(woken);
    EXPECT_EQ(woken->code(), kro::errc::term);
    std::optional<std::system_error> late = error_of([&] { kro::channel c(req); });
    ASSERT_TRUE(late);
    EXPECT_EQ(late->code(), kro::errc::term);
    rep.close();
    req.close();
    terminator.join();  // the sockets are closed; the channel is not yet
    server.close();
    EXPECT_FALSE(server);
}

}  // namespace
