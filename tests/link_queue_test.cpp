// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// link_queue_test.cpp - the queue toward one end of a link and the link's
// wake-ups, without sockets: order of messages and control frames across
// blocks, room and budget, the sender's mark, a producer and a consumer on
// two threads, an end that goes with messages queued, and no wake-up lost.
#include "transport/link_queue.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "transport/link.hpp"

namespace {

using kro::transport::Link;
using kro::transport::LinkQueue;
using kro::wire::Control;
using kro::wire::Message;

// A message of one frame of `size` bytes, each of them the low byte of
// `id` plus its place.
Message make(uint32_t id, size_t size = 8) {
    Message m;
    m.id = id;
    m.sizes.push_back(size);
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(id + i);
    EXPECT_TRUE(m.body.append(bytes.data(), size));
    return m;
}

// Whether `m` is the message `make(id, size)` made, whole.
bool intact(const Message& m, uint32_t id, size_t size = 8) {
    if (m.id != id || m.sizes.size() != 1 || m.sizes[0] != size || m.body.size() != size)
        return false;
    for (size_t i = 0; i < size; ++i)
        if (m.body.data()[i] != static_cast<uint8_t>(id + i)) return false;
    return true;
}

// ---- order ----------------------------------------------------------------

// A pattern of what is put: 'm' a message, 'c' a control frame; taken
// `room` messages at a time.
struct OrderCase {
    const char* name;
    size_t block_slots;
    const char* pattern;
    size_t room;
};

class QueueOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(QueueOrder, MessagesAndControlsComeOutAsTheyWentIn) {
    const OrderCase& c = GetParam();
    LinkQueue q(c.block_slots);
    uint32_t message = 0;
    uint64_t control = 0;
    // What is expected: each control frame with the messages before it.
    std::vector<Control> controls_expected;
    for (const char* p = c.pattern; *p != '\0'; ++p) {
        if (*p == 'm') {
            ASSERT_TRUE(q.put(make(message++)));
        } else {
            ASSERT_TRUE(q.put_control(kro::wire::control_cancel, 1000 + control));
            controls_expected.push_back(
                Control{kro::wire::control_cancel, 1000 + control, message});
            ++control;
        }
    }
    std::deque<Message> inbox;
    std::vector<Control> controls;
    bool watched = true;
    uint64_t back = 0;
    for (size_t rounds = 0; rounds <= message; ++rounds) {
        size_t before = inbox.size();
        size_t got = q.take(inbox, c.room, SIZE_MAX, controls, watched, back);
        EXPECT_EQ(got, inbox.size() - before);
        EXPECT_LE(got, c.room);
        EXPECT_FALSE(watched);  // no one asked
        // Every control frame before the first message still queued is out.
        for (const Control& k : controls) EXPECT_LE(k.messages_before, inbox.size());
        if (got == 0) break;
    }
    EXPECT_FALSE(q.ready());
    ASSERT_EQ(inbox.size(), message);
    for (uint32_t i = 0; i < message; ++i) {
        EXPECT_TRUE(intact(inbox[i], i)) << "message " << i;
        EXPECT_EQ(inbox[i].number, i);
    }
    ASSERT_EQ(controls.size(), controls_expected.size());
    for (size_t i = 0; i < controls.size(); ++i) {
        EXPECT_EQ(controls[i].kind, controls_expected[i].kind) << "control " << i;
        EXPECT_EQ(controls[i].value, controls_expected[i].value) << "control " << i;
        EXPECT_EQ(controls[i].messages_before, controls_expected[i].messages_before)
            << "control " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, QueueOrder,
    testing::Values(OrderCase{"one_slot_blocks", 1, "mcmmccmcm", 1},
                    OrderCase{"controls_first_and_last", 2, "ccmmmcc", 2},
                    OrderCase{"controls_only", 3, "ccccccc", 1},
                    OrderCase{"many_blocks_taken_at_once", 3, "mmcmmmmcmmmmmmmcmm", SIZE_MAX},
                    OrderCase{"a_block_exactly", 4, "mmmm", 4},
                    OrderCase{"usual_block", LinkQueue::default_block_slots,
                              "mcmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmcmmmmmmmmc", 7}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// ---- room and budget --------------------------------------------------------

struct TakeCase {
    const char* name;
    size_t room;
    size_t budget;
    size_t taken;     // of the messages of 10 bytes "c m c m m c m"
    size_t controls;  // the control frames up to the first message not taken
};

class QueueTake : public testing::TestWithParam<TakeCase> {};

TEST_P(QueueTake, StopsAtRoomOrBudgetWithTheControlsBefore) {
    const TakeCase& c = GetParam();
    LinkQueue q(2);
    ASSERT_TRUE(q.put_control(kro::wire::control_cancel, 1));
    ASSERT_TRUE(q.put(make(0, 10)));
    ASSERT_TRUE(q.put_control(kro::wire::control_cancel, 2));
    ASSERT_TRUE(q.put(make(1, 10)));
    ASSERT_TRUE(q.put(make(2, 10)));
    ASSERT_TRUE(q.put_control(kro::wire::control_cancel, 3));
    ASSERT_TRUE(q.put(make(3, 10)));
    std::deque<Message> inbox;
    std::vector<Control> controls;
    bool watched = false;
    uint64_t back = 0;
    EXPECT_EQ(q.take(inbox, c.room, c.budget, controls, watched, back), c.taken);
    EXPECT_EQ(controls.size(), c.controls);
    for (size_t i = 0; i < inbox.size(); ++i)
        EXPECT_TRUE(intact(inbox[i], static_cast<uint32_t>(i), 10));
    // The rest follows in order.
    EXPECT_EQ(q.take(inbox, SIZE_MAX, SIZE_MAX, controls, watched, back), 4 - c.taken);
    ASSERT_EQ(inbox.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(intact(inbox[i], i, 10));
    ASSERT_EQ(controls.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(controls[i].value, i + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, QueueTake,
    testing::Values(TakeCase{"no_room_takes_the_controls_before", 0, SIZE_MAX, 0, 1},
                    TakeCase{"room_for_one", 1, SIZE_MAX, 1, 2},
                    TakeCase{"room_for_two", 2, SIZE_MAX, 2, 2},
                    TakeCase{"room_for_three", 3, SIZE_MAX, 3, 3},
                    TakeCase{"no_budget_still_one", SIZE_MAX, 0, 1, 2},
                    TakeCase{"budget_reached_exactly", SIZE_MAX, 20, 2, 2},
                    TakeCase{"budget_passed_by_the_last", SIZE_MAX, 21, 3, 3}),
    [](const testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

// ---- the sender's mark ------------------------------------------------------

TEST(QueueMark, CountsWhatWaitsAndAsksToLearnOfRoomWhileMessagesWait) {
    LinkQueue q(2);
    std::deque<Message> inbox;
    std::vector<Control> controls;
    bool watched = true;
    uint64_t back = 0;
    EXPECT_TRUE(q.below(1, 0));
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(q.put(make(i, 10), 40 + i));
    ASSERT_TRUE(q.put_control(kro::wire::control_cancel, 7));  // counts for neither
    // A take before anyone asked tells no one.
    EXPECT_EQ(q.take(inbox, 1, SIZE_MAX, controls, watched, back), 1u);
    EXPECT_FALSE(watched);
    EXPECT_EQ(back, 40u);  // what the message carried
    // Asked while messages wait, below the mark: the next take tells.
    EXPECT_TRUE(q.below(4, 30));
    EXPECT_EQ(q.take(inbox, 1, SIZE_MAX, controls, watched, back), 1u);
    EXPECT_TRUE(watched);
    EXPECT_EQ(back, 41u);
    // One waits, of 10 bytes: at the mark, the look finds it.
    EXPECT_FALSE(q.below(1, SIZE_MAX));
    EXPECT_FALSE(q.below(2, 9));
    EXPECT_TRUE(q.below(2, 10));
    EXPECT_EQ(q.take(inbox, SIZE_MAX, SIZE_MAX, controls, watched, back), 1u);
    EXPECT_TRUE(watched);
    EXPECT_EQ(q.take(inbox, SIZE_MAX, SIZE_MAX, controls, watched, back), 0u);
    EXPECT_FALSE(watched);
    // An estimate that has fallen behind is mended by a look, not trusted.
    EXPECT_TRUE(q.below(1, 0));
    // Once all is known taken (saw_taken, or a look), an ask asks for
    // nothing: the next take tells no one.
    for (uint32_t i = 3; i < 5; ++i) ASSERT_TRUE(q.put(make(i, 10)));
    EXPECT_EQ(q.take(inbox, SIZE_MAX, SIZE_MAX, controls, watched, back), 2u);
    q.saw_taken(5);
    q.saw_taken(1);  // an older word changes nothing
    EXPECT_TRUE(q.below(1, 0));
    ASSERT_TRUE(q.put(make(5, 10)));
    EXPECT_EQ(q.take(inbox, SIZE_MAX, SIZE_MAX, controls, watched, back), 1u);
    EXPECT_FALSE(watched);
    EXPECT_EQ(q.taken(), 6u);
    ASSERT_EQ(inbox.size(), 6u);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_TRUE(intact(inbox[i], i, 10));
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].messages_before, 3u);
}

TEST(QueueMark, WhatIsDroppedCountsAsTaken) {
    LinkQueue q(2);
    for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(q.put(make(i, 100)));
    EXPECT_FALSE(q.below(5, SIZE_MAX));
    q.drop();
    EXPECT_FALSE(q.ready());
    EXPECT_TRUE(q.below(1, 0));
}

// What is still queued when the queue goes is freed with it (the leak
// checker of the asan preset sees it otherwise), across blocks.
TEST(QueueMark, WhatIsQueuedGoesWithTheQueue) {
    std::deque<Message> inbox;
    std::vector<Control> controls;
    bool watched = false;
    uint64_t back = 0;
    LinkQueue q(3);
    for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(q.put(make(i, 1000)));
    EXPECT_EQ(q.take(inbox, 4, SIZE_MAX, controls, watched, back), 4u);
    EXPECT_TRUE(q.ready());
}

// ---- two threads -------------------------------------------------------------

// A producer and a consumer at once, blocks small enough to be left and
// taken again over and over: every message and control frame is checked.
TEST(QueueThreads, EveryMessageArrivesWholeAndInOrder) {
    constexpr uint32_t count = 200000;
    LinkQueue q(4);
    std::atomic<bool> producer_failed{false};
    std::thread producer([&] {
        for (uint32_t i = 0; i < count; ++i) {
            if (!q.put(make(i, 1 + i % 64))) producer_failed = true;
            if (i % 7 == 0 && !q.put_control(kro::wire::control_cancel, i)) producer_failed = true;
        }
    });
    std::deque<Message> inbox;
    std::vector<Control> controls;
    uint32_t next = 0;
    uint32_t next_control = 0;
    bool ok = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ok && next < count && std::chrono::steady_clock::now() < deadline) {
        bool watched = false;
        uint64_t back = 0;
        q.take(inbox, 1 + next % 5, SIZE_MAX, controls, watched, back);
        for (const Control& c : controls) {
            ok = ok && c.value == next_control && c.messages_before == next_control + 1u;
            next_control += 7;
        }
        controls.clear();
        while (ok && !inbox.empty()) {
            ok = intact(inbox.front(), next, 1 + next % 64) && inbox.front().number == next;
            inbox.pop_front();
            ++next;
        }
    }
    producer.join();
    EXPECT_TRUE(ok) << "at message " << next;
    EXPECT_EQ(next, count);
    EXPECT_FALSE(producer_failed.load());
}

// ---- the link: wake-ups and ends ----------------------------------------------

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

struct LinkFixture : testing::Test {
    Link link;
    std::deque<Message> inbox;
    std::vector<Control> controls;
    bool gone = false;
    static constexpr int a = Link::connecting_end;
    static constexpr int b = Link::accepting_end;

    size_t take(int end, bool from_loop, size_t room = SIZE_MAX) {
        return link.take(end, inbox, room, SIZE_MAX, controls, gone, from_loop);
    }
    void SetUp() override { ASSERT_EQ(link.error(), 0); }
};

TEST_F(LinkFixture, AnArmedEndIsWokenAndADisarmedOneIsNot) {
    EXPECT_FALSE(readable(link.wake_fd(b)));
    ASSERT_TRUE(link.put(a, make(1)));
    EXPECT_TRUE(readable(link.wake_fd(b)));  // armed at first
    EXPECT_EQ(take(b, true), 1u);
    EXPECT_FALSE(readable(link.wake_fd(b)));  // read with what it brought
    link.arm(b, false);
    ASSERT_TRUE(link.put(a, make(2)));
    ASSERT_TRUE(link.put_control(a, kro::wire::control_cancel, 9));
    EXPECT_FALSE(readable(link.wake_fd(b)));  // no system call while it runs
    // Arming with something queued wakes it at once.
    link.arm(b, true);
    EXPECT_TRUE(readable(link.wake_fd(b)));
    EXPECT_EQ(take(b, true), 1u);
    EXPECT_FALSE(readable(link.wake_fd(b)));
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].messages_before, 2u);
    // Arming with nothing queued does not.
    link.arm(b, false);
    link.arm(b, true);
    EXPECT_FALSE(readable(link.wake_fd(b)));
    EXPECT_FALSE(gone);
    ASSERT_EQ(inbox.size(), 2u);
    EXPECT_TRUE(intact(inbox[0], 1));
    EXPECT_TRUE(intact(inbox[1], 2));
    EXPECT_EQ(inbox[1].number, 1u);
}

TEST_F(LinkFixture, TheOtherEndLearnsOfRoomWhenItWaitsAtItsMark) {
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(link.put(a, make(i)));
    take(a, true);  // nothing for a: clears its descriptor if anything did
    EXPECT_FALSE(readable(link.wake_fd(a)));
    EXPECT_FALSE(link.below_mark(a, 3, SIZE_MAX));
    EXPECT_EQ(take(b, true, 1), 1u);
    EXPECT_TRUE(readable(link.wake_fd(a)));  // armed: woken now
    take(a, true);
    EXPECT_FALSE(readable(link.wake_fd(a)));
    // Disarmed (running), it learns when it arms.
    EXPECT_FALSE(link.below_mark(a, 2, SIZE_MAX));
    link.arm(a, false);
    EXPECT_EQ(take(b, false, 1), 1u);
    EXPECT_FALSE(readable(link.wake_fd(a)));
    link.arm(a, true);
    EXPECT_TRUE(readable(link.wake_fd(a)));
    EXPECT_TRUE(link.below_mark(a, 2, SIZE_MAX));
}

// A reply tells its receiver what the other end took of its messages,
// never more than the truth; an ask while messages wait is answered by a
// wake-up when some are taken, and one while none wait by none.
TEST_F(LinkFixture, RepliesTellWhatWasTakenAndAsksWhileMessagesWaitAreAnswered) {
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(link.put(a, make(i)));
    EXPECT_EQ(take(b, true, 1), 1u);
    ASSERT_TRUE(link.put(b, make(10)));  // the reply
    EXPECT_EQ(take(a, true), 1u);
    EXPECT_FALSE(link.below_mark(a, 2, SIZE_MAX));  // two wait
    EXPECT_TRUE(link.below_mark(a, 3, SIZE_MAX));
    EXPECT_EQ(take(b, true), 2u);
    EXPECT_TRUE(readable(link.wake_fd(a)));
    take(a, true);
    EXPECT_TRUE(link.below_mark(a, 1, 0));
    ASSERT_TRUE(link.put(a, make(3)));
    EXPECT_EQ(take(b, true), 1u);
    EXPECT_FALSE(readable(link.wake_fd(a)));
}

TEST_F(LinkFixture, AnEndThatGoesDropsItsQueueAndTheOtherTakesWhatIsLeft) {
    // Toward b three messages, which b's going drops; toward a two, which a
    // takes before it sees the end.
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(link.put(a, make(i)));
    for (uint32_t i = 10; i < 12; ++i) ASSERT_TRUE(link.put(b, make(i)));
    EXPECT_FALSE(link.below_mark(a, 3, SIZE_MAX));
    link.close(b);
    link.close(b);  // again: harmless
    EXPECT_TRUE(link.peer_gone(a));
    EXPECT_FALSE(link.peer_gone(b));
    EXPECT_TRUE(link.below_mark(a, 1, 0));  // dropped
    EXPECT_TRUE(readable(link.wake_fd(a)));
    EXPECT_EQ(take(a, true, 1), 1u);
    EXPECT_FALSE(gone);  // one still queued
    EXPECT_EQ(take(a, false), 1u);
    EXPECT_TRUE(gone);
    ASSERT_EQ(inbox.size(), 2u);
    EXPECT_TRUE(intact(inbox[0], 10));
    EXPECT_TRUE(intact(inbox[1], 11));
    // A put toward an end that went takes nothing: the message stays.
    Message m = make(5);
    EXPECT_FALSE(link.put(a, std::move(m)));
    EXPECT_TRUE(intact(m, 5));
    EXPECT_FALSE(link.put_control(a, kro::wire::control_cancel, 1));
}

TEST_F(LinkFixture, TheTypeOfTheOtherEndIsSeenAndWakesIt) {
    EXPECT_EQ(link.peer_type(a), -1);
    link.attach(b, 5);
    EXPECT_EQ(link.peer_type(a), 5);
    EXPECT_EQ(link.peer_type(b), -1);
    EXPECT_TRUE(readable(link.wake_fd(a)));
    EXPECT_FALSE(readable(link.wake_fd(b)));
}

// A producer that runs and a consumer that sleeps on its descriptor: one
// that disarms while it runs and arms before it sleeps, or one that stays
// armed and takes only what its loop says came.  The producer is held at a
// small mark and sleeps until room is made.  A lost wake-up shows as a
// sleep that reaches its bound.
struct Sleeper {
    const char* name;
    bool stays_armed;
};

class LinkThreads : public testing::TestWithParam<Sleeper> {};

TEST_P(LinkThreads, NoWakeUpIsLostBetweenASleeperAndARunner) {
    constexpr uint32_t count = 50000;
    constexpr size_t mark = 3;
    const bool stays_armed = GetParam().stays_armed;
    Link link;
    ASSERT_EQ(link.error(), 0);
    constexpr int a = Link::connecting_end;
    constexpr int b = Link::accepting_end;
    // Sleeps until `end`'s descriptor is readable; false at the bound.
    auto sleep = [&](int end) {
        pollfd p{link.wake_fd(end), POLLIN, 0};
        return ::poll(&p, 1, 10000) == 1;
    };
    std::atomic<bool> producer_ok{true};
    std::thread producer([&] {
        std::deque<Message> none;
        std::vector<Control> ctl;
        bool went = false;
        link.arm(a, false);
        for (uint32_t i = 0; i < count && producer_ok; ++i) {
            while (producer_ok && !link.below_mark(a, mark, SIZE_MAX)) {
                link.arm(a, true);
                if (!link.below_mark(a, mark, SIZE_MAX) && !sleep(a)) producer_ok = false;
                link.take(a, none, SIZE_MAX, SIZE_MAX, ctl, went, true);
                link.arm(a, false);
            }
            if (!link.put(a, make(i))) producer_ok = false;
        }
    });
    std::deque<Message> inbox;
    std::vector<Control> controls;
    bool gone = false;
    bool ok = true;
    uint32_t next = 0;
    if (!stays_armed) link.arm(b, false);
    while (ok && next < count && producer_ok) {
        const size_t room = 1 + next % 2;
        if (stays_armed) {
            ok = sleep(b);
            link.take(b, inbox, SIZE_MAX, SIZE_MAX, controls, gone, true);
        } else if (link.take(b, inbox, room, SIZE_MAX, controls, gone, false) == 0) {
            link.arm(b, true);
            if (link.take(b, inbox, room, SIZE_MAX, controls, gone, false) == 0) {
                ok = sleep(b);
                link.take(b, inbox, room, SIZE_MAX, controls, gone, true);
            }
            link.arm(b, false);
        }
        while (ok && !inbox.empty()) {
            ok = intact(inbox.front(), next);
            inbox.pop_front();
            ++next;
        }
    }
    if (!ok) producer_ok = false;
    producer.join();
    EXPECT_TRUE(ok) << "the consumer at message " << next;
    EXPECT_TRUE(producer_ok.load());
    EXPECT_EQ(next, count);
}

INSTANTIATE_TEST_SUITE_P(Sleepers, LinkThreads,
                         testing::Values(Sleeper{"disarmed_while_running", false},
                                         Sleeper{"always_armed", true}),
                         [](const testing::TestParamInfo<Sleeper>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
