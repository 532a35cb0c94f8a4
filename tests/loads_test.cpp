// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of the request socket's file of connections by requests in flight
// (patterns/loads.hpp): the least loaded first, ties in the order they came
// to their count; connections that take no request, or whose count has no
// bucket, are passed over; slots are used again.
#include "patterns/loads.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "core/context.hpp"
#include "core/pipe.hpp"

namespace {

using kro::Loads;
using kro::Pipe;

class LoadsTest : public ::testing::Test {
protected:
    // A pipe over one end of a socket pair (the other end closed), joined
    // and taking requests.
    Pipe& add() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::close(fds[1]);
        pipes.push_back(std::make_shared<Pipe>(context, fds[0], 3, 1024, 16));
        EXPECT_TRUE(loads.join(pipes.back()));
        loads.set_state(*pipes.back(), true, true);
        return *pipes.back();
    }
    // The one find chooses.
    Pipe* first() {
        return loads.find([](Pipe&) { return true; });
    }
    // Every connection that takes a request, in the order find sees them.
    std::vector<Pipe*> order() {
        std::vector<Pipe*> seen;
        loads.find([&](Pipe& p) {
            seen.push_back(&p);
            return false;
        });
        return seen;
    }

    kro::Context context;
    Loads loads;
    std::vector<std::shared_ptr<Pipe>> pipes;
};

TEST_F(LoadsTest, TheLeastLoadedComesFirstAndTiesInTurn) {
    ASSERT_TRUE(loads.reserve(8));
    Pipe& a = add();
    Pipe& b = add();
    Pipe& c = add();
    EXPECT_EQ(order(), (std::vector<Pipe*>{&a, &b, &c}));
    // A request to each in turn: all at one, in the order they took theirs.
    for (Pipe* p : {&a, &b, &c}) {
        ASSERT_EQ(first(), p);
        EXPECT_EQ(loads.add_one(*p), 1U);
    }
    EXPECT_EQ(order(), (std::vector<Pipe*>{&a, &b, &c}));
    // b answered: alone at none, then back last among those at one.
    EXPECT_EQ(loads.remove_one(b), 0U);
    EXPECT_EQ(order(), (std::vector<Pipe*>{&b, &a, &c}));
    loads.add_one(b);
    EXPECT_EQ(order(), (std::vector<Pipe*>{&a, &c, &b}));
    // Two more to a: it comes after every one with fewer.
    loads.add_one(a);
    loads.add_one(a);
    EXPECT_EQ(order(), (std::vector<Pipe*>{&c, &b, &a}));
    EXPECT_EQ(loads.in_flight(a), 3U);
    // A count never goes below none.
    EXPECT_EQ(loads.remove_one(c), 0U);
    EXPECT_EQ(loads.remove_one(c), 0U);
    EXPECT_EQ(first(), &c);
}

TEST_F(LoadsTest, ConnectionsThatTakeNoRequestArePassedOver) {
    ASSERT_TRUE(loads.reserve(4));
    Pipe& a = add();
    Pipe& b = add();
    EXPECT_EQ(loads.usable_count(), 2U);
    // Full (usable, not ready): its count still moves.
    loads.set_state(a, true, false);
    EXPECT_EQ(order(), (std::vector<Pipe*>{&b}));
    loads.add_one(a);
    EXPECT_EQ(loads.in_flight(a), 1U);
    loads.add_one(b);
    loads.add_one(b);
    // Ready again: filed by its count, last among its equals.
    loads.set_state(a, true, true);
    EXPECT_EQ(order(), (std::vector<Pipe*>{&a, &b}));
    // Drained: neither usable nor ready.
    loads.set_state(b, false, false);
    EXPECT_EQ(loads.usable_count(), 1U);
    EXPECT_EQ(order(), (std::vector<Pipe*>{&a}));
    loads.set_state(a, false, false);
    EXPECT_EQ(first(), nullptr);
    EXPECT_EQ(loads.usable_count(), 0U);
}

TEST_F(LoadsTest, ACountPastTheBucketsIsPassedOverUntilItComesBack) {
    ASSERT_TRUE(loads.reserve(1));  // buckets for none and one
    Pipe& a = add();
    Pipe& b = add();
    loads.add_one(a);
    loads.add_one(a);  // two: no bucket
    EXPECT_TRUE(loads.ready(a));
    loads.add_one(b);
    EXPECT_EQ(order(), (std::vector<Pipe*>{&b}));
    loads.remove_one(a);
    EXPECT_EQ(order(), (std::vector<Pipe*>{&b, &a}));
}

TEST_F(LoadsTest, ALeavingConnectionIsForgottenAndItsSlotUsedAgain) {
    ASSERT_TRUE(loads.reserve(4));
    Pipe& a = add();
    Pipe& b = add();
    loads.add_one(a);
    uint32_t slot = a.load_slot;
    loads.leave(a);
    EXPECT_FALSE(loads.has(a));
    EXPECT_EQ(loads.usable_count(), 1U);
    EXPECT_EQ(order(), (std::vector<Pipe*>{&b}));
    loads.leave(a);  // twice: nothing
    Pipe& c = add();
    EXPECT_EQ(c.load_slot, slot);
    EXPECT_TRUE(loads.has(c));
    EXPECT_FALSE(loads.has(a));
    EXPECT_EQ(loads.in_flight(c), 0U);
    EXPECT_EQ(order(), (std::vector<Pipe*>{&b, &c}));
}

}  // namespace
