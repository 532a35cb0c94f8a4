// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
/*
 * main_fake_test.cpp - the test program itself, built against the scripted
 * stand-in library (test_reqrep_ipc_fake) and run as a program: the calls it
 * makes, in order, and where each failure path ends.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fake_kro.hpp"
#include "kit_child.hpp"
#include "kro.h"

using fake::Call;
using fake::Op;
using fake::Reply;
using fake::Script;

namespace {

const char kProgram[] = TEST_REQREP_IPC_FAKE;
// 32 bytes long, which is the length in the expected sends and receives and in the check "rc ==
// 32".
const std::string kContent = "12345678ABCDEFGH12345678abcdefgh";
const std::string kEndpoint = "ipc:///tmp/tester";

/* Handle ids in the order the fake hands them out. */
constexpr int CTX = 1;
// The context takes the first id and the sockets follow in order of creation, the reply socket
// before the request socket. A change in that order would alter the handles in every expected
// call.
constexpr int SB = 2;
constexpr int SC = 3;

// What a and b hold depends on the operation: for a socket a is its type, for a send a is the
// flags and b the length, for an option read a is the option and b the size of its buffer.
Call call(Op op, int h = 0, long a = 0, long b = 0, std::string data = "") {
    return Call{.op = op, .h = h, .a = a, .b = b, .data = data};
}

/* Every call of a run in which every check passes. */
const std::vector<Call> kRunCalls = {
    call(Op::ctx_new),                                    /* 0 */
    call(Op::socket, CTX, KRO_SOCKET_REPLY),              /* 1 */
    call(Op::bind, SB, 0, 0, kEndpoint),                  /* 2 */
    call(Op::socket, CTX, KRO_SOCKET_REQUEST),            /* 3 */
    call(Op::connect, SC, 0, 0, kEndpoint),               /* 4 */
    call(Op::send, SC, KRO_SEND_MORE, 32, kContent),      /* 5  bounce */
    call(Op::send, SC, 0, 32, kContent),                  /* 6 */
    call(Op::recv, SB, 0, 32),                            /* 7 */
    call(Op::getsockopt, SB, KRO_OPTION_RECEIVE_MORE, 4), /* 8 */
    call(Op::recv, SB, 0, 32),                            /* 9 */
    call(Op::getsockopt, SB, KRO_OPTION_RECEIVE_MORE, 4), /* 10 */
    call(Op::send, SB, KRO_SEND_MORE, 32, kContent),      /* 11 */
    call(Op::send, SB, 0, 32, kContent),                  /* 12 */
    call(Op::recv, SC, 0, 32),                            /* 13 */
    call(Op::getsockopt, SC, KRO_OPTION_RECEIVE_MORE, 4), /* 14 */
    call(Op::recv, SC, 0, 32),                            /* 15 */
    call(Op::getsockopt, SC, KRO_OPTION_RECEIVE_MORE, 4), /* 16 */
    call(Op::close, SC),                                  /* 17 */
    call(Op::close, SB),                                  /* 18 */
    call(Op::ctx_term, CTX),                              /* 19 */
};

/* What a working library delivers to the receives and option reads. */
Script working() {
    Script s;
    // Two frames go each way, so there are four receives, each followed by a read of the "more"
    // flag: 1 after the first frame, 0 after the last. The other operations need no entry for the
    // run to pass.
    for (int flag : {1, 0, 1, 0})
        s.then(Op::recv, fake::frame(kContent)).then(Op::getsockopt, fake::option(flag));
    return s;
}

std::vector<std::string> texts(const std::vector<Call>& calls) {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.text());
    return out;
}

// The first n calls of a passing run, which is what a run that stops at its nth call should have
// made; n must not exceed the 20 in the list.
std::vector<std::string> first(std::size_t n) {
    return texts({kRunCalls.begin(), kRunCalls.begin() + static_cast<long>(n)});
}

struct KitRun {
    ChildOutcome child;
    std::vector<Call> calls;
};

KitRun run(const Script& script, const std::vector<std::string>& args = {}) {
    // The script reaches the program through its environment, and the calls come back in the
    // child's record.
    ChildOutcome child = run_program(kProgram, args, {"KRO_FAKE_SCRIPT=" + script.text()});
    return {child, fake::parse_record(child.record)};
}

TEST(TestProgram, WorkingLibraryRunsQuietlyToExitZero) {
    KitRun r = run(working());
    EXPECT_TRUE(ended_cleanly(r.child));
    EXPECT_EQ(texts(r.calls), texts(kRunCalls));
}

TEST(TestProgram, ArgumentsChangeNothing) {
    // An option, an empty argument and another endpoint: the expected calls still name kEndpoint,
    // so an endpoint taken from the command line would show.
    const std::vector<std::vector<std::string>> argument_lists = {
        {"--help"}, {"-x", "two words", ""}, {"ipc:///tmp/elsewhere"}};
    for (const auto& args : argument_lists) {
        SCOPED_TRACE(args[0]);
        KitRun r = run(working(), args);
        EXPECT_TRUE(ended_cleanly(r.child));
        EXPECT_EQ(texts(r.calls), texts(kRunCalls));
    }
}

struct MainFault {
    const char* name;
    int check; /* 1 to 8: main's checks in order */
    Op op;     /* the operation whose reply is changed */
    Reply reply;
    const char* expr;
    std::size_t calls; /* how many calls are made, the failing one last */
};

Reply null_handle() {
    Reply r;
    r.null = true;
    return r;
}

TEST(TestProgram, EachFailedCheckOfMainEndsTheRunThere) {
    // The call count is the failing call's index in kRunCalls plus one: the client's close is
    // number 17, so 18 calls are made. Checks 4 and 7 need a first success and are handled further
    // down.
    const MainFault cases[] = {
        {"no context", 1, Op::ctx_new, null_handle(), "ctx", 1},
        {"no reply socket", 2, Op::socket, null_handle(), "sb", 2},
        {"bind refused", 3, Op::bind, fake::fail(EADDRINUSE), "rc == 0", 3},
        {"bind gives 1", 3, Op::bind, fake::result(1), "rc == 0", 3},
        {"connect refused", 5, Op::connect, fake::fail(EINVAL), "rc == 0", 5},
        {"client close fails", 6, Op::close, fake::fail(ENOTSOCK), "rc == 0", 18},
        {"termination fails", 8, Op::ctx_term, fake::fail(EFAULT), "rc == 0", 20},
    };
    // Several checks share the text "rc == 0", so the expression alone cannot tell which one
    // failed. Each check's number is noted with the line its report names.
    LineOrder lines;
    for (const MainFault& c : cases) {
        SCOPED_TRACE(c.name);
        // Replies are matched by operation and not by position in the script: ctx_new is the first
        // call made, yet its entry comes last here.
        KitRun r = run(working().then(c.op, c.reply));
        EXPECT_TRUE(aborted_at(r.child, c.expr, "test_reqrep_ipc.cpp", "int main()"));
        EXPECT_EQ(texts(r.calls), first(c.calls));
        // Without a readable report a default line is noted, so the test goes on to the other
        // cases.
        lines.note(c.check, parse_report(r.child.output).value_or(AssertReport{}).line);
    }

    /* Failures of the second socket and of the second close: the first of
     * each operation must succeed. */
    struct Second {
        const char* name;
        int check;
        Op op;
        const char* expr;
        std::size_t calls;
    };
    const Second seconds[] = {
        {"no request socket", 4, Op::socket, "sc", 4},
        {"server close fails", 7, Op::close, "rc == 0", 19},
    };
    for (const Second& c : seconds) {
        SCOPED_TRACE(c.name);
        Reply failed = c.op == Op::socket ? null_handle() : fake::fail(ENOTSOCK);
        // The entry without a reply lets the operation's first call succeed, and the second call
        // gets the failure.
        KitRun r = run(working().then(c.op).then(c.op, failed));
        EXPECT_TRUE(aborted_at(r.child, c.expr, "test_reqrep_ipc.cpp", "int main()"));
        EXPECT_EQ(texts(r.calls), first(c.calls));
        lines.note(c.check, parse_report(r.child.output).value_or(AssertReport{}).line);
    }
    // This can be judged only after both loops, since the second one supplies checks 4 and 7.
    EXPECT_TRUE(lines.in_order());
}

TEST(TestProgram, AFailedCheckInBounceClosesNothing) {
    struct BounceFault {
        const char* name;
        Script script;
        const char* expr;
        std::size_t calls;
    };
    // Nothing else is scripted because the run ends at this receive, the eighth call, after five
    // calls of setup and two sends.
    Script first_frame_lost = Script().then(Op::recv, fake::fail(EAGAIN));
    Script last_flag_set = working();
    // The last entry of a working script is the flag read after the fourth receive. Turning its 0
    // into 1 makes call 17 the last, just before the first close.
    last_flag_set.entries.back().second = fake::option(1);
    const BounceFault cases[] = {
        {"the server's first receive fails", first_frame_lost, "rc == 32", 8},
        {"the last frame still has more", last_flag_set, "!rcvmore", 17},
    };
    for (const BounceFault& c : cases) {
        SCOPED_TRACE(c.name);
        KitRun r = run(c.script);
        EXPECT_TRUE(aborted_at(r.child, c.expr, "testutil.hpp", "void bounce(void*, void*)"));
        EXPECT_EQ(texts(r.calls), first(c.calls));
        // Looks for cleanup calls directly, so it holds whatever kRunCalls says and still runs
        // when the comparison above fails.
        for (const Call& call : r.calls) {
            EXPECT_NE(call.op, Op::close);
            EXPECT_NE(call.op, Op::ctx_term);
        }
    }
}

}  // namespace
