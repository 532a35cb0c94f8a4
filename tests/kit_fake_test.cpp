// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
/*
 * kit_fake_test.cpp - the test kit against the scripted stand-in library:
 * every call each routine makes (arguments and order), which results it
 * tests, and for every check that can fire, the report it makes (expression
 * text, file, function, line order) and that nothing is called after it.
 *
 * Routines that may abort run in a child process; the fake writes its record
 * of calls as they happen, so the record survives the abort.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fake_kro.hpp"
#include "kit_child.hpp"
#include "testutil.hpp"

using fake::Call;
using fake::Op;
using fake::Reply;
using fake::Script;

namespace {

// 32 bytes, the length that the expected sends and receives of the two bounce routines carry. It
// is defined ahead of the tables built from it, because objects in one source file are initialised
// in order of definition.
const std::string kContent = "12345678ABCDEFGH12345678abcdefgh";
// Compared with the end of the reported file name, so the directory the header was included from
// does not matter.
const char kKit[] = "testutil.hpp";

/* The kit borrows these two handles; ids 1 and 2 in the record. */
constexpr int S = 1;
constexpr int C = 2;
// At namespace scope, so that the lambdas in the tables below can use the handles without a
// capture and still convert to plain function pointers.
void* const server = fake::handle(S);
void* const client = fake::handle(C);

// Recorded addresses are compared as numbers. Those that come from a child belong to another
// process and must not be followed.
std::uintptr_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The bytes of an int as they lie in memory, in the byte order of the machine, to compare with
// what a routine passed as an option value.
std::string int_bytes(int v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

/* Expected calls, written as the record shows them. */
Call send(int h, std::string data, long flags) {
    // The length is taken from the text, so an expected send has its length in b and its bytes in
    // data, and a test cannot state the two inconsistently.
    long len = static_cast<long>(data.size());
    return Call{.op = Op::send, .h = h, .a = flags, .b = len, .data = data};
}
// A send with a null pointer and length 0. It is kept apart from a send of the empty text, which
// s_send_seq makes as one zero byte.
Call send_null(int h, long flags) {
    return Call{.op = Op::send, .h = h, .a = flags, .b = 0, .null = true};
}
// Here b is the room the routine offers, not the size of the frame that arrives: s_recv asks for
// 255 whether the frame has 0 bytes or 1000.
Call recv(int h, long len) { return Call{.op = Op::recv, .h = h, .a = 0, .b = len}; }
// len_in is the length the routine passes in, before the library writes its own back; 4 is the
// size of the int flag.
Call getopt(int h, long option, long len_in = 4) {
    return Call{.op = Op::getsockopt, .h = h, .a = option, .b = len_in};
}
Call setopt(int h, long option, int value) {
    return Call{.op = Op::setsockopt, .h = h, .a = option, .b = 4, .data = int_bytes(value)};
}
Call simple(Op op, int h = 0) { return Call{.op = op, .h = h}; }

// Expected and recorded calls are compared in this form. The builders above leave the address p
// unset, so tests that care about addresses compare that field on its own.
std::vector<std::string> texts(const std::vector<Call>& calls) {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.text());
    return out;
}

// n must not exceed the number of calls, or the end iterator would lie outside the vector. The
// fault tests pass the index of the last expected call plus one.
std::vector<Call> prefix(const std::vector<Call>& calls, std::size_t n) {
    return {calls.begin(), calls.begin() + static_cast<long>(n)};
}

/* The calls that act: the record without the reads of a message. */
std::vector<Call> acting(const std::vector<Call>& calls) {
    std::vector<Call> out;
    // The tests leave open how often and when a routine reads a message's data and size; dropping
    // those calls keeps the expected lists to initialising, receiving, reading the flag and
    // closing.
    for (const Call& c : calls)
        if (c.op != Op::msg_data && c.op != Op::msg_size) out.push_back(c);
    return out;
}

struct KitRun {
    ChildOutcome child;
    std::vector<Call> calls;
};

/* Runs body in a child against the fake with the script. */
KitRun run_kit(const Script& script, const std::function<void()>& body) {
    // The script is loaded and the record descriptor set inside the child, so the parent's own
    // fake keeps its state. Capturing by reference is enough, since run_forked waits for the child
    // before it returns.
    ChildOutcome child = run_forked([&](int record_fd) {
        fake::reset(script);
        fake::set_record_fd(record_fd);
        body();
    });
    // The calls come back through the record file, the one trace of them that reaches the parent.
    // They are complete even if body aborted halfway.
    return {child, fake::parse_record(child.record)};
}

unsigned reported_line(const KitRun& run) {
    std::optional<AssertReport> r = parse_report(run.child.output);
    // Without a readable report the line is 0, which LineOrder::in_order rejects, so a check that
    // did not report cannot slip through the order test.
    return r ? r->line : 0;
}

Script script_of(const std::vector<std::pair<Op, Reply>>& entries) {
    Script s;
    for (const auto& [op, reply] : entries) s.then(op, reply);
    return s;
}

// Sets the library's last error (err) and the C errno (c_errno) independently, which shows which
// of the two a routine consults. reply_with(-1, EINVAL, EAGAIN) is a failure with EAGAIN in errno
// alone.
Reply reply_with(std::optional<int> rc, int err, std::optional<int> c_errno) {
    Reply r;
    r.rc = rc;
    r.err = err;
    r.c_errno = c_errno;
    return r;
}

/* ======================================================================
 * setup_test_environment
 * ====================================================================== */

TEST(SetupTestEnvironment, CallsNothingHoweverOftenCalled) {
    // Runs in the test process itself, as do the other tests of routines from which no abort is
    // expected; the record is then read directly from the fake.
    fake::reset();
    setup_test_environment();
    setup_test_environment();
    setup_test_environment();
    EXPECT_TRUE(fake::calls().empty());
}

/* ======================================================================
 * bounce
 * ====================================================================== */

const char kBounce[] = "void bounce(void*, void*)";

/* The replies of a working pair, one per call, in the order bounce makes
 * its calls. */
std::vector<std::pair<Op, Reply>> bounce_replies() {
    // The position of each entry is also the index of its call in kBounceCalls, and the tests
    // below replace entries by that number. An empty reply to a send reports the full length, 32
    // here, as the checks on rc require.
    return {
        {Op::send, {}},                    /* 0  client, more */
        {Op::send, {}},                    /* 1  client, last */
        {Op::recv, fake::frame(kContent)}, /* 2  server */
        {Op::getsockopt, fake::option(1)}, /* 3 */
        {Op::recv, fake::frame(kContent)}, /* 4 */
        {Op::getsockopt, fake::option(0)}, /* 5 */
        {Op::send, {}},                    /* 6  server, more */
        {Op::send, {}},                    /* 7  server, last */
        {Op::recv, fake::frame(kContent)}, /* 8  client */
        {Op::getsockopt, fake::option(1)}, /* 9 */
        {Op::recv, fake::frame(kContent)}, /* 10 */
        {Op::getsockopt, fake::option(0)}, /* 11 */
    };
}

// Entry i is the call answered by reply i of bounce_replies; keep the two lists in step. Each
// direction takes six calls: two sends, then a receive and an option read for each of two frames.
const std::vector<Call> kBounceCalls = {
    send(C, kContent, KRO_SEND_MORE),   send(C, kContent, 0), recv(S, 32),
    getopt(S, KRO_OPTION_RECEIVE_MORE), recv(S, 32),          getopt(S, KRO_OPTION_RECEIVE_MORE),
    send(S, kContent, KRO_SEND_MORE),   send(S, kContent, 0), recv(C, 32),
    getopt(C, KRO_OPTION_RECEIVE_MORE), recv(C, 32),          getopt(C, KRO_OPTION_RECEIVE_MORE),
};

KitRun run_bounce(const std::vector<std::pair<Op, Reply>>& replies) {
    return run_kit(script_of(replies), [] { bounce(server, client); });
}

TEST(Bounce, WorkingPairPassesWithExactlyTheseCalls) {
    KitRun run = run_bounce(bounce_replies());
    ASSERT_TRUE(ended_cleanly(run.child));
    // Fatal on a mismatch, because the lines below index the record up to call 11 and need all
    // twelve calls to be there.
    ASSERT_EQ(texts(run.calls), texts(kBounceCalls));

    const std::vector<Call>& c = run.calls;
    /* One buffer for every receive; the server answers from it, the client
     * sends content itself. */
    for (int i : {4, 8, 10}) EXPECT_EQ(c[i].p, c[2].p) << "receive " << i;
    EXPECT_EQ(c[6].p, c[2].p);
    EXPECT_EQ(c[7].p, c[2].p);
    EXPECT_EQ(c[1].p, c[0].p);
    // Content and buffer must be separate memory: if they were one, the routine's memcmp would
    // compare the received bytes with themselves and could not fail.
    EXPECT_NE(c[0].p, c[2].p);
    /* One flag variable for every option read. */
    for (int i : {5, 9, 11}) EXPECT_EQ(c[i].p, c[3].p) << "option read " << i;
}

TEST(Bounce, AnyNonZeroFlagCountsAsMoreFrames) {
    auto replies = bounce_replies();
    // Replies 3 and 9 are the option reads after a first frame, where more frames are expected. A
    // routine that compared the flag with 1 would abort on 7 or -1.
    replies[3].second = fake::option(7);
    replies[9].second = fake::option(-1);
    EXPECT_TRUE(ended_cleanly(run_bounce(replies).child));
}

TEST(Bounce, OptionLengthIsSetOnceAndPassedOnAsTheLibraryLeftIt) {
    /* The library writes 8 back each time: a routine that set the length
     * before every read would pass 4 each time. */
    auto replies = bounce_replies();
    for (auto& [op, reply] : replies)
        if (op == Op::getsockopt) reply.length = 8;
    KitRun run = run_bounce(replies);
    ASSERT_TRUE(ended_cleanly(run.child));
    ASSERT_EQ(run.calls.size(), kBounceCalls.size());
    EXPECT_EQ(run.calls[3].b, 4);
    // Reads 9 and 11 are on the client and still carry the 8 written back on the server's reads,
    // so one length variable serves both sockets.
    for (int i : {5, 9, 11}) EXPECT_EQ(run.calls[i].b, 8) << "option read " << i;
}

// One way to make one check fail. Several entries may share a step, and LineOrder then demands
// that they all report the same line.
struct BounceFault {
    int step;         /* the check's step, 1 to 20 */
    std::size_t call; /* index of the reply changed: the last call made */
    Reply reply;
    const char* expr;
};

std::string changed(std::size_t at) {
    std::string s = kContent;
    // Flips a single bit and keeps the length, so the size check passes and only memcmp can
    // object. At 31, for instance, 'h' (0x68) becomes 'H' (0x48).
    s[at] ^= 0x20;
    return s;
}

Reply frame_cut_short() {
    /* 31 bytes delivered but 32 reported: the last byte of the buffer is
     * not the text's. */
    Reply r = fake::frame(kContent.substr(0, 31));
    // Overrides the count that goes with a 31-byte frame, so rc == 32 holds and the comparison has
    // to catch it. This works on the first receive only: later ones reuse a buffer that still
    // holds the right last byte.
    r.rc = 32;
    return r;
}

// Covers all twenty checks. A direction has ten: one for each of two sends, and four for each of
// two frames (count, bytes, option result, flag). Counts such as 31, 0 and 33 show that rc is
// compared with exactly 32, not merely tested for failure.
const BounceFault kBounceFaults[] = {
    {1, 0, fake::fail(EAGAIN), "rc == 32"},
    {1, 0, fake::result(31), "rc == 32"},
    {2, 1, fake::result(0), "rc == 32"},
    {3, 2, fake::fail(EAGAIN), "rc == 32"},
    {3, 2, fake::frame(kContent + "x"), "rc == 32"},
    {4, 2, fake::frame(changed(0)), "memcmp (buffer, content, 32) == 0"},
    {4, 2, frame_cut_short(), "memcmp (buffer, content, 32) == 0"},
    {5, 3, fake::fail(EINVAL), "rc == 0"},
    {6, 3, fake::option(0), "rcvmore"},
    {7, 4, fake::frame(kContent.substr(0, 31)), "rc == 32"},
    {8, 4, fake::frame(changed(31)), "memcmp (buffer, content, 32) == 0"},
    {9, 5, fake::result(1), "rc == 0"},
    {10, 5, fake::option(1), "!rcvmore"},
    {11, 6, fake::fail(KRO_EFSM), "rc == 32"},
    {12, 7, fake::result(33), "rc == 32"},
    {13, 8, fake::fail(KRO_ETERM), "rc == 32"},
    {14, 8, fake::frame(changed(16)), "memcmp (buffer, content, 32) == 0"},
    {15, 9, fake::fail(EINVAL), "rc == 0"},
    {16, 9, fake::option(0), "rcvmore"},
    {17, 10, fake::frame(""), "rc == 32"},
    {18, 10, fake::frame(changed(7)), "memcmp (buffer, content, 32) == 0"},
    {19, 11, fake::fail(EINVAL), "rc == 0"},
    {20, 11, fake::option(-1), "!rcvmore"},
};

TEST(Bounce, EachFailedCheckReportsItselfAndStopsThere) {
    LineOrder lines;
    for (const BounceFault& f : kBounceFaults) {
        SCOPED_TRACE("step " + std::to_string(f.step));
        // A fresh list for each fault, so that one changed reply is the only difference from a
        // working pair.
        auto replies = bounce_replies();
        replies[f.call].second = f.reply;
        KitRun run = run_bounce(replies);
        EXPECT_TRUE(aborted_at(run.child, f.expr, kKit, kBounce));
        // Ending the expected list at the changed reply proves that nothing is called after the
        // abort. For step 9 the changed reply is 5, so six calls are expected.
        EXPECT_EQ(texts(run.calls), texts(prefix(kBounceCalls, f.call + 1)));
        // Many checks share the text "rc == 32", so the expression cannot tell them apart. The
        // line numbers do, by having to rise with the step.
        lines.note(f.step, reported_line(run));
    }
    EXPECT_TRUE(lines.in_order());
}

/* ======================================================================
 * expect_bounce_fail
 * ====================================================================== */

const char kExpectFail[] = "void expect_bounce_fail(void*, void*)";

/* Every call of a run through to the end, in order. */
const std::vector<Call> kExpectFailCalls = {
    setopt(C, KRO_OPTION_SEND_TIMEOUT, 150),    /* 0 */
    setopt(C, KRO_OPTION_RECEIVE_TIMEOUT, 150), /* 1 */
    setopt(S, KRO_OPTION_SEND_TIMEOUT, 150),    /* 2 */
    setopt(S, KRO_OPTION_RECEIVE_TIMEOUT, 150), /* 3 */
    send(C, kContent, KRO_SEND_MORE),           /* 4 */
    send(C, kContent, 0),                       /* 5 */
    recv(S, 32),                                /* 6 */
    simple(Op::errno_),                         /* 7 */
    send(S, kContent, KRO_SEND_MORE),           /* 8 */
    send(S, kContent, 0),                       /* 9 */
    recv(C, 32),                                /* 10 */
    simple(Op::errno_),                         /* 11 */
};

/* Replies for a run through to the end: both receives time out. */
Script expect_fail_script() {
    // The first reply is for the server's receive, the second for the client's. Sends and option
    // settings have no entry and succeed by default.
    return Script().then(Op::recv, fake::fail(EAGAIN)).then(Op::recv, fake::fail(EAGAIN));
}

KitRun run_expect_fail(const Script& script) {
    return run_kit(script, [] { expect_bounce_fail(server, client); });
}

/* Calls 0 to n-1 of a full run, then a read of the last error when the
 * client's send was refused. */
std::vector<Call> expect_fail_calls(std::size_t n, bool then_errno) {
    // n counts entries of the full list: 5 ends with the client's first send, 6 with its second.
    // The error reads after the receives are entries 7 and 11 already, so then_errno is for
    // refused client sends alone.
    std::vector<Call> calls = prefix(kExpectFailCalls, n);
    if (then_errno) calls.push_back(simple(Op::errno_));
    return calls;
}

struct ExpectFailPass {
    const char* name;
    Script script;
    std::vector<Call> calls;
};

TEST(ExpectBounceFail, PassesOnARefusedClientSendOrTwoTimedOutReceives) {
    // Each script names only the replies that matter. The first two cases stop early, since a
    // client send refused with EAGAIN is already the expected failure; the cases with differing
    // codes show that the library's last error decides, not errno.
    const ExpectFailPass cases[] = {
        {"first client send refused with EAGAIN", Script().then(Op::send, fake::fail(EAGAIN)),
         expect_fail_calls(5, true)},
        {"second client send refused with EAGAIN",
         Script().then(Op::send).then(Op::send, fake::fail(EAGAIN)), expect_fail_calls(6, true)},
        {"the last error is read from the library, not from errno",
         Script().then(Op::send, reply_with(-1, EAGAIN, EINVAL)), expect_fail_calls(5, true)},
        {"both receives time out", expect_fail_script(), kExpectFailCalls},
        {"receives time out, errno holding something else",
         Script()
             .then(Op::recv, reply_with(-1, EAGAIN, EINTR))
             .then(Op::recv, reply_with(-1, EAGAIN, EINTR)),
         kExpectFailCalls},
    };
    for (const ExpectFailPass& c : cases) {
        SCOPED_TRACE(c.name);
        KitRun run = run_expect_fail(c.script);
        EXPECT_TRUE(ended_cleanly(run.child));
        EXPECT_EQ(texts(run.calls), texts(c.calls));
    }
}

TEST(ExpectBounceFail, OneTimeOutVariableServesAllFourSettings) {
    KitRun run = run_expect_fail(expect_fail_script());
    ASSERT_TRUE(ended_cleanly(run.child));
    // Guards the indexing below. Equal addresses in calls 0 to 3 mean that all four settings point
    // at the same variable.
    ASSERT_EQ(run.calls.size(), kExpectFailCalls.size());
    for (int i : {1, 2, 3}) EXPECT_EQ(run.calls[i].p, run.calls[0].p);
    EXPECT_EQ(run.calls[0].value(), 150);
}

struct ExpectFailFault {
    const char* name;
    // Numbered in source order: 1 to 4 the option settings, 5 and 6 the client's sends, 7 and 8
    // the server's receive and its error, 9 and 10 the server's sends, 11 and 12 the client's
    // receive and its error.
    int check; /* the check's place in the routine */
    Script script;
    const char* expr;
    std::vector<Call> calls;
};

TEST(ExpectBounceFail, EachFailedCheckReportsItselfAndStopsThere) {
    // The report shows the check after macro expansion, so EAGAIN appears as its Linux value, 11.
    const char eagain[] = "kro_errno () == 11";
    // The last error is read only when a client send returns -1: a refusal expects that extra
    // call, a short count such as 31 does not. The server's sends get no such allowance, so EAGAIN
    // fails them too. A bare then(Op::send) keeps the place of a successful send, so that the
    // third send reply reaches the server.
    const ExpectFailFault cases[] = {
        {"client send time-out refused", 1, Script().then(Op::setsockopt, fake::fail(EINVAL)),
         "rc == 0", expect_fail_calls(1, false)},
        {"client receive time-out refused", 2,
         Script().then(Op::setsockopt).then(Op::setsockopt, fake::result(1)), "rc == 0",
         expect_fail_calls(2, false)},
        {"server send time-out refused", 3,
         Script()
             .then(Op::setsockopt)
             .then(Op::setsockopt)
             .then(Op::setsockopt, fake::fail(KRO_ETERM)),
         "rc == 0", expect_fail_calls(3, false)},
        {"server receive time-out refused", 4,
         Script()
             .then(Op::setsockopt)
             .then(Op::setsockopt)
             .then(Op::setsockopt)
             .then(Op::setsockopt, fake::fail(EINVAL)),
         "rc == 0", expect_fail_calls(4, false)},
        {"first client send fails otherwise", 5, Script().then(Op::send, fake::fail(EINVAL)),
         "rc == 32", expect_fail_calls(5, true)},
        {"first client send: EAGAIN in errno only", 5,
         Script().then(Op::send, reply_with(-1, EINVAL, EAGAIN)), "rc == 32",
         expect_fail_calls(5, true)},
        {"first client send short", 5, Script().then(Op::send, fake::result(31)), "rc == 32",
         expect_fail_calls(5, false)},
        {"second client send fails otherwise", 6,
         Script().then(Op::send).then(Op::send, fake::fail(ETIMEDOUT)), "rc == 32",
         expect_fail_calls(6, true)},
        {"second client send sends nothing", 6,
         Script().then(Op::send).then(Op::send, fake::result(0)), "rc == 32",
         expect_fail_calls(6, false)},
        {"a frame reaches the server", 7, Script().then(Op::recv, fake::frame(kContent)),
         "rc == -1", expect_fail_calls(7, false)},
        {"the server's receive fails otherwise", 8, Script().then(Op::recv, fake::fail(EINTR)),
         eagain, expect_fail_calls(8, false)},
        {"the server's first send refused, even with EAGAIN", 9,
         expect_fail_script().then(Op::send).then(Op::send).then(Op::send, fake::fail(EAGAIN)),
         "rc == 32", expect_fail_calls(9, false)},
        {"the server's second send refused with EAGAIN", 10,
         expect_fail_script().then(Op::send).then(Op::send).then(Op::send).then(Op::send,
                                                                                fake::fail(EAGAIN)),
         "rc == 32", expect_fail_calls(10, false)},
        {"the server's second send short", 10,
         expect_fail_script().then(Op::send).then(Op::send).then(Op::send).then(Op::send,
                                                                                fake::result(31)),
         "rc == 32", expect_fail_calls(10, false)},
        {"an empty frame reaches the client", 11,
         Script().then(Op::recv, fake::fail(EAGAIN)).then(Op::recv, fake::frame("")), "rc == -1",
         expect_fail_calls(11, false)},
        {"the client's receive fails otherwise", 12,
         Script().then(Op::recv, fake::fail(EAGAIN)).then(Op::recv, fake::fail(KRO_ETERM)), eagain,
         expect_fail_calls(12, false)},
    };
    LineOrder lines;
    for (const ExpectFailFault& c : cases) {
        SCOPED_TRACE(c.name);
        KitRun run = run_expect_fail(c.script);
        EXPECT_TRUE(aborted_at(run.child, c.expr, kKit, kExpectFail));
        EXPECT_EQ(texts(run.calls), texts(c.calls));
        // Checks 5, 6 and 10 are noted more than once, by faults of different kinds, and must
        // report one line each time.
        lines.note(c.check, reported_line(run));
    }
    EXPECT_TRUE(lines.in_order());
}

/* ======================================================================
 * s_recv, s_send, s_sendmore
 * ====================================================================== */

struct RecvCase {
    const char* name;
    Reply reply;
    std::string text;
};

TEST(SRecv, ReturnsTheFrameAsAFreshZeroTerminatedTextOfAtMost255) {
    const std::string b255(255, 'a');
    // Ends in a different letter at byte 256, so a result that kept one byte too many would be
    // seen.
    const std::string b256 = std::string(255, 'b') + "c";
    const std::string b1000(1000, 'd');
    // The texts with a zero inside are built with an explicit length, since a plain literal would
    // end at the zero. Such a frame arrives with all 5 bytes, but reads as "ab" to a caller who
    // treats the result as a C string.
    const RecvCase cases[] = {
        {"empty frame", fake::frame(""), ""},
        {"short text", fake::frame("hello"), "hello"},
        {"255 bytes", fake::frame(b255), b255},
        {"256 bytes", fake::frame(b256), b256.substr(0, 255)},
        {"1000 bytes", fake::frame(b1000), b1000.substr(0, 255)},
        {"a zero byte inside", fake::frame(std::string("ab\0cd", 5)), "ab"},
        {"its own terminating zero", fake::frame(std::string("abc", 4)), "abc"},
    };
    for (const RecvCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset(Script().then(Op::recv, c.reply));
        char* text = s_recv(server);
        // Fatal, because building a std::string from a null pointer on the next line is undefined.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), c.text);
        ASSERT_EQ(fake::calls().size(), 1u);
        EXPECT_EQ(fake::calls()[0].text(), recv(S, 255).text());
        // The result must not lie in the buffer that was received into; the caller owns a separate
        // block and releases it with free.
        EXPECT_NE(addr(text), fake::calls()[0].p);
        std::free(text);
    }
}

TEST(SRecv, FailedReceiveGivesNullAndCallsNothingElse) {
    fake::reset(Script().then(Op::recv, fake::fail(EAGAIN)));
    // Cleared first, so that the EAGAIN found below can only have been left by this receive.
    errno = 0;
    EXPECT_EQ(s_recv(server), nullptr);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(texts(fake::calls()), texts({recv(S, 255)}));
}

TEST(SRecv, EachCallReturnsABlockOfItsOwn) {
    fake::reset(Script().then(Op::recv, fake::frame("one")).then(Op::recv, fake::frame("two")));
    char* a = s_recv(server);
    char* b = s_recv(server);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both blocks are still held here, so different addresses really mean separate blocks; after a
    // free the allocator might hand out the same one again. Reading a after the second receive
    // also shows that it was not overwritten.
    EXPECT_NE(a, b);
    EXPECT_STREQ(a, "one");
    EXPECT_STREQ(b, "two");
    std::free(a);
    std::free(b);
}

// One table serves both functions, which have the same signature and should differ in nothing but
// the flag they pass.
struct SendCase {
    const char* name;
    int (*fn)(void*, const char*);
    const char* text;
    long flags;
    Reply reply;
    int result;
};

TEST(SSend, SendsTheTextWithoutItsZeroAndHandsBackTheResult) {
    // An empty reply returns the length sent, so 5 for "hello" shows that the terminating zero is
    // not counted. The result 7 for a text of 3 bytes shows that the library's number is handed
    // back as it is, not worked out again.
    const SendCase cases[] = {
        {"s_send", s_send, "hello", 0, {}, 5},
        {"s_sendmore", s_sendmore, "hello", KRO_SEND_MORE, {}, 5},
        {"s_send, empty text", s_send, "", 0, {}, 0},
        {"s_sendmore, empty text", s_sendmore, "", KRO_SEND_MORE, {}, 0},
        {"s_send, refused", s_send, "abc", 0, fake::fail(EAGAIN), -1},
        {"s_sendmore, refused", s_sendmore, "abc", KRO_SEND_MORE, fake::fail(KRO_ETERM), -1},
        {"s_send, odd count", s_send, "abc", 0, fake::result(7), 7},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset(Script().then(Op::send, c.reply));
        errno = 0;
        EXPECT_EQ(c.fn(client, c.text), c.result);
        // errno must hold what the reply put there: the error code of a refused send, and the 0
        // set above when nothing failed.
        EXPECT_EQ(errno, c.reply.err);
        ASSERT_EQ(texts(fake::calls()), texts({send(C, c.text, c.flags)}));
        // The same address means the text is sent straight from the caller's memory, without a
        // copy.
        EXPECT_EQ(fake::calls()[0].p, addr(c.text));
    }
}

/* ======================================================================
 * s_send_seq
 * ====================================================================== */

const char kSendSeq[] = "void s_send_seq(void*, ...)";
// A string of one zero byte, appended to the expected frames because s_send_seq sends each text
// with its terminating zero, unlike s_send. A literal "\0" would add nothing, since a C string
// ends there.
const std::string z(1, '\0');

struct SendSeqCase {
    const char* name;
    // The routine takes a variable argument list, which cannot be stored in a table, so each case
    // holds a function that makes the whole call.
    void (*call)();
    std::vector<Call> calls;
};

TEST(SSendSeq, SendsAFrameForEachItemWithMoreOnAllButTheLast) {
    // The more flag depends on the item after the one being sent, so single items, a null in first
    // and last place, and the empty text are all tried. In the last case the pointer behind
    // SEQ_END is no readable address: a routine that went on to it would send another frame or
    // crash the child.
    const SendSeqCase cases[] = {
        {"two texts",
         [] { s_send_seq(client, "a", "bc", SEQ_END); },
         {send(C, "a" + z, KRO_SEND_MORE), send(C, "bc" + z, 0)}},
        {"one text", [] { s_send_seq(client, "only", SEQ_END); }, {send(C, "only" + z, 0)}},
        {"one null item", [] { s_send_seq(client, nullptr, SEQ_END); }, {send_null(C, 0)}},
        {"null last",
         [] { s_send_seq(client, "x", nullptr, SEQ_END); },
         {send(C, "x" + z, KRO_SEND_MORE), send_null(C, 0)}},
        {"null, then the empty text",
         [] { s_send_seq(client, nullptr, "", SEQ_END); },
         {send_null(C, KRO_SEND_MORE), send(C, z, 0)}},
        {"nothing behind the end is read",
         [] { s_send_seq(client, "a", SEQ_END, (const char*)16); },
         {send(C, "a" + z, 0)}},
    };
    for (const SendSeqCase& c : cases) {
        SCOPED_TRACE(c.name);
        KitRun run = run_kit({}, c.call);
        EXPECT_TRUE(ended_cleanly(run.child));
        EXPECT_EQ(texts(run.calls), texts(c.calls));
    }
}

TEST(SSendSeq, OnlyMinusOneFailsASend) {
    // Both frames have 3 bytes, yet the results 0 and 1 must pass: the check is rc != -1, not a
    // comparison with the length.
    KitRun run = run_kit(Script().then(Op::send, fake::result(0)).then(Op::send, fake::result(1)),
                         [] { s_send_seq(client, "ab", "cd", SEQ_END); });
    EXPECT_TRUE(ended_cleanly(run.child));
    EXPECT_EQ(run.calls.size(), 2u);
}

struct SendSeqFault {
    const char* name;
    // 1 is the check behind the send of an empty frame, 2 the one behind the send of a text. Both
    // have the same expression, so only their lines tell them apart.
    int check;
    Script script;
    void (*call)();
    std::vector<Call> calls;
};

TEST(SSendSeq, AFailedSendReportsItselfAndNothingMoreIsSent) {
    // The refused send is the last expected call even where items remain: with "a", "b", "c" and
    // the second refused, "c" is not sent. Its more flag is set all the same, as "c" still follows
    // in the list.
    const SendSeqFault cases[] = {
        {"empty frame refused",
         1,
         Script().then(Op::send, fake::fail(EAGAIN)),
         [] { s_send_seq(client, nullptr, "b", SEQ_END); },
         {send_null(C, KRO_SEND_MORE)}},
        {"second text refused",
         2,
         Script().then(Op::send).then(Op::send, fake::fail(KRO_ETERM)),
         [] { s_send_seq(client, "a", "b", "c", SEQ_END); },
         {send(C, "a" + z, KRO_SEND_MORE), send(C, "b" + z, KRO_SEND_MORE)}},
        {"last text refused",
         2,
         Script().then(Op::send, fake::fail(EFAULT)),
         [] { s_send_seq(client, "a", SEQ_END); },
         {send(C, "a" + z, 0)}},
    };
    LineOrder lines;
    for (const SendSeqFault& c : cases) {
        SCOPED_TRACE(c.name);
        KitRun run = run_kit(c.script, c.call);
        EXPECT_TRUE(aborted_at(run.child, "rc != -1", kKit, kSendSeq));
        EXPECT_EQ(texts(run.calls), texts(c.calls));
        lines.note(c.check, reported_line(run));
    }
    EXPECT_TRUE(lines.in_order());
}

/* ======================================================================
 * s_recv_seq
 * ====================================================================== */

const char kRecvSeq[] = "void s_recv_seq(void*, ...)";
const char kStrcmp[] = "strcmp (data, (const char *)kro_msg_data (&msg)) == 0";

// h stays 0 for initialising and closing, which name no socket; only the receive passes one.
Call msg_op(Op op, int h = 0) { return Call{.op = op, .h = h}; }

/* The acting calls of s_recv_seq for n frames, all through to the end. */
std::vector<Call> recv_seq_calls(int n) {
    // Gives 2n + 2 calls. For three frames: 0 initialises, 1, 3 and 5 receive, 2, 4 and 6 read the
    // flag, 7 closes.
    std::vector<Call> calls{msg_op(Op::msg_init)};
    for (int i = 0; i < n; i++) {
        calls.push_back(msg_op(Op::msg_recv, S));
        calls.push_back(getopt(S, KRO_OPTION_RECEIVE_MORE));
    }
    calls.push_back(msg_op(Op::msg_close));
    return calls;
}

/* A message: frames with the flag set after all but the last. */
Script message(const std::vector<std::string>& frames) {
    Script s;
    // The flag is 1 while another frame follows: two frames get 1, then 0.
    for (std::size_t i = 0; i < frames.size(); i++)
        s.then(Op::msg_recv, fake::frame(frames[i]))
            .then(Op::getsockopt, fake::option(i + 1 < frames.size()));
    return s;
}

struct RecvSeqPass {
    const char* name;
    Script script;
    void (*call)();
    int frames;
};

TEST(SRecvSeq, AcceptsAMessageThatMatchesTheList) {
    // A null item stands for a frame of size 0, the empty text for a frame of one zero byte. In
    // the case with flag 5, the second option read has no scripted reply and relies on the default
    // meaning that no more frames follow.
    const RecvSeqPass cases[] = {
        {"texts, null and the empty text", message({"a" + z, "", z, "xyz" + z}),
         [] { s_recv_seq(server, "a", nullptr, "", "xyz", SEQ_END); }, 4},
        {"a single frame", message({"x" + z}), [] { s_recv_seq(server, "x", SEQ_END); }, 1},
        {"a single empty frame", message({""}), [] { s_recv_seq(server, nullptr, SEQ_END); }, 1},
        {"bytes behind the zero are not compared", message({"ab" + z + "zz"}),
         [] { s_recv_seq(server, "ab", SEQ_END); }, 1},
        {"any non-zero flag means more",
         Script()
             .then(Op::msg_recv, fake::frame("a" + z))
             .then(Op::getsockopt, fake::option(5))
             .then(Op::msg_recv, fake::frame("b" + z)),
         [] { s_recv_seq(server, "a", "b", SEQ_END); }, 2},
        {"results of init and close are not looked at",
         message({"a" + z})
             .then(Op::msg_init, fake::fail(EFAULT))
             .then(Op::msg_close, fake::fail(EFAULT)),
         [] { s_recv_seq(server, "a", SEQ_END); }, 1},
    };
    for (const RecvSeqPass& c : cases) {
        SCOPED_TRACE(c.name);
        KitRun run = run_kit(c.script, c.call);
        EXPECT_TRUE(ended_cleanly(run.child));
        // The close at the end of the expected list shows that the routine went through the whole
        // message and released it, which a clean exit alone would not prove.
        EXPECT_EQ(texts(acting(run.calls)), texts(recv_seq_calls(c.frames)));
    }
}

TEST(SRecvSeq, OneMessageObjectAndOneFlagLengthForTheWholeList) {
    /* The library writes 8 back each time, as in the bounce test. */
    Script script = message({"a" + z, "b" + z, "c" + z});
    for (auto& [op, reply] : script.entries)
        if (op == Op::getsockopt) reply.length = 8;
    KitRun run = run_kit(script, [] { s_recv_seq(server, "a", "b", "c", SEQ_END); });
    ASSERT_TRUE(ended_cleanly(run.child));
    std::vector<Call> calls = acting(run.calls);
    // One initialisation, three pairs of receive and flag read, and one close; the indexes used
    // below depend on this.
    ASSERT_EQ(calls.size(), 8u);
    // Goes over the full record, not the reduced one, so the reads of data and size must name the
    // same message object too.
    for (const Call& c : run.calls) {
        if (c.op != Op::getsockopt) {
            EXPECT_EQ(c.p, calls[0].p) << c.text();
        }
    }
    // The routine sets the length to 4 once; the later reads pass on the 8 that the library wrote
    // back. A length set anew for each frame would show 4 every time.
    EXPECT_EQ(calls[2].b, 4);
    EXPECT_EQ(calls[4].b, 8);
    EXPECT_EQ(calls[6].b, 8);
    EXPECT_EQ(calls[4].p, calls[2].p);
    EXPECT_EQ(calls[6].p, calls[2].p);
}

struct RecvSeqFault {
    const char* name;
    // The order within one frame: 1 the receive, 2 the size for a null item, 3 the text, 4 the
    // option result, 5 the end of the list against the end of the message.
    int check;
    Script script;
    void (*call)();
    const char* expr;
    int frames_received; /* receives made */
    bool flag_read;      /* the flag was read after the last of them */
};

std::vector<Call> recv_seq_fault_calls(const RecvSeqFault& f) {
    std::vector<Call> calls{msg_op(Op::msg_init)};
    for (int i = 0; i < f.frames_received; i++) {
        calls.push_back(msg_op(Op::msg_recv, S));
        // Every frame before the last had its flag read, or the routine would not have gone on.
        // Two receives with flag_read false give initialise, receive, read, receive. No close
        // follows, because the abort comes first.
        if (i + 1 < f.frames_received || f.flag_read)
            calls.push_back(getopt(S, KRO_OPTION_RECEIVE_MORE));
    }
    return calls;
}

TEST(SRecvSeq, EachFailedCheckReportsItselfAndStopsThere) {
    // Check 5 is tried from both sides. With a list one short, more is 1 and end is true, so !more
    // is 0 and differs; with a list one long, more is 0 and end is false, so !more is 1 and
    // differs again.
    const RecvSeqFault cases[] = {
        {"receive fails", 1, Script().then(Op::msg_recv, fake::fail(EAGAIN)),
         [] { s_recv_seq(server, "a", SEQ_END); }, "rc != -1", 1, false},
        {"null item, frame of one zero byte", 2, message({z}),
         [] { s_recv_seq(server, nullptr, SEQ_END); }, "kro_msg_size (&msg) == 0", 1, false},
        {"null item, later frame not empty", 2, message({"a" + z, "x"}),
         [] { s_recv_seq(server, "a", nullptr, SEQ_END); }, "kro_msg_size (&msg) == 0", 2, false},
        {"text differs", 3, message({"abd" + z}), [] { s_recv_seq(server, "abc", SEQ_END); },
         kStrcmp, 1, false},
        {"text is a prefix of the frame's", 3, message({"abcd" + z}),
         [] { s_recv_seq(server, "abc", SEQ_END); }, kStrcmp, 1, false},
        {"frame's text is a prefix of the item", 3, message({"ab" + z}),
         [] { s_recv_seq(server, "abc", SEQ_END); }, kStrcmp, 1, false},
        /* Frames that hold no zero byte: matched against no text, and no
         * byte behind them is read (the fake puts an inaccessible page
         * right behind each frame). */
        {"the text without its zero", 3, message({"abc"}),
         [] { s_recv_seq(server, "abc", SEQ_END); }, kStrcmp, 1, false},
        {"the empty frame for the empty text", 3, message({""}),
         [] { s_recv_seq(server, "", SEQ_END); }, kStrcmp, 1, false},
        {"flag read fails", 4,
         Script().then(Op::msg_recv, fake::frame("a" + z)).then(Op::getsockopt, fake::fail(EINVAL)),
         [] { s_recv_seq(server, "a", SEQ_END); }, "rc == 0", 1, true},
        {"list one item short", 5, message({"a" + z, "b" + z}),
         [] { s_recv_seq(server, "a", SEQ_END); }, "!more == end", 1, true},
        {"list one item long", 5, message({"a" + z, "b" + z}),
         [] { s_recv_seq(server, "a", "b", "c", SEQ_END); }, "!more == end", 2, true},
    };
    LineOrder lines;
    for (const RecvSeqFault& c : cases) {
        SCOPED_TRACE(c.name);
        KitRun run = run_kit(c.script, c.call);
        EXPECT_TRUE(aborted_at(run.child, c.expr, kKit, kRecvSeq));
        EXPECT_EQ(texts(acting(run.calls)), texts(recv_seq_fault_calls(c)));
        lines.note(c.check, reported_line(run));
    }
    EXPECT_TRUE(lines.in_order());
}

/* ======================================================================
 * close_zero_linger
 * ====================================================================== */

const char kCloseZero[] = "void close_zero_linger(void*)";
// The text has errno in its expanded form, as the C library's header defines it, because the
// report shows the check after macro expansion.
const char kLingerCheck[] = "rc == 0 || (*__errno_location ()) == (156384712 + 53)";

const std::vector<Call> kCloseCalls = {setopt(S, KRO_OPTION_LINGER, 0), simple(Op::close, S)};

struct CloseCase {
    const char* name;
    Script script;
    const char* expr; /* null: the routine returns */
    // Used only where expr is set; the cases that return leave it at 0 and do not note it.
    int check;
    std::size_t calls;
};

TEST(CloseZeroLinger, SetsLingerZeroThenClosesAcceptingOnlyTermination) {
    // Here errno decides, where expect_bounce_fail goes by the library's last error; two cases set
    // the two to different values to prove it. A setting refused with KRO_ETERM is accepted, but
    // the close that follows must still succeed.
    const CloseCase cases[] = {
        {"both succeed", Script(), nullptr, 0, 2},
        {"setting succeeds, errno not consulted",
         Script().then(Op::setsockopt, reply_with(0, 0, EINVAL)), nullptr, 0, 2},
        {"setting refused: context terminated",
         Script().then(Op::setsockopt, fake::fail(KRO_ETERM)), nullptr, 0, 2},
        {"errno is what counts, not the library's last error",
         Script().then(Op::setsockopt, reply_with(-1, EINVAL, KRO_ETERM)), nullptr, 0, 2},
        {"setting refused otherwise", Script().then(Op::setsockopt, fake::fail(EINVAL)),
         kLingerCheck, 1, 1},
        {"termination in the library's last error only",
         Script().then(Op::setsockopt, reply_with(-1, KRO_ETERM, EINVAL)), kLingerCheck, 1, 1},
        {"close fails", Script().then(Op::close, fake::fail(ENOTSOCK)), "rc == 0", 2, 2},
        {"close fails after termination",
         Script().then(Op::setsockopt, fake::fail(KRO_ETERM)).then(Op::close, fake::fail(ENOTSOCK)),
         "rc == 0", 2, 2},
    };
    LineOrder lines;
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        KitRun run = run_kit(c.script, [] { close_zero_linger(server); });
        if (c.expr) {
            EXPECT_TRUE(aborted_at(run.child, c.expr, kKit, kCloseZero));
            lines.note(c.check, reported_line(run));
        } else {
            EXPECT_TRUE(ended_cleanly(run.child));
        }
        // One call when the check on the setting aborts, two otherwise: the socket is closed even
        // after a refusal that was accepted.
        EXPECT_EQ(texts(run.calls), texts(prefix(kCloseCalls, c.calls)));
    }
    EXPECT_TRUE(lines.in_order());
}

/* ======================================================================
 * msleep (usleep is the stand-in of fake_usleep.cpp here)
 * ====================================================================== */

TEST(MSleep, OneUsleepOfTheMillisecondsTimesAThousand) {
    // 2147483 is the largest number of milliseconds whose thousandfold fits a 32-bit int:
    // 2147483000 is below the limit of 2147483647, and 2147484000 would be above it.
    const std::pair<int, long> cases[] = {{0, 0}, {1, 1000}, {150, 150000}, {2147483, 2147483000L}};
    for (auto [ms, us] : cases) {
        SCOPED_TRACE(ms);
        fake::reset();
        msleep(ms);
        ASSERT_EQ(fake::calls().size(), 1u);
        EXPECT_EQ(fake::calls()[0].op, Op::usleep);
        EXPECT_EQ(fake::calls()[0].b, us);
    }
}

TEST(MSleep, IgnoresAFailedSleepAndLeavesItsErrno) {
    fake::reset(Script().then(Op::usleep, fake::fail(EINTR)));
    errno = 0;
    msleep(10);
    EXPECT_EQ(errno, EINTR);
    // A single call shows that an interrupted sleep is not taken up again, so msleep may return
    // early.
    EXPECT_EQ(fake::calls().size(), 1u);
}

}  // namespace
