// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// poll.cpp - kro_poll: one poll(2) over the event loops of the sockets'
// contexts, the caller's wake-up descriptor and the plain descriptors.
//
// In each context the caller either leads (it sleeps on the loop's epoll
// descriptor and handles what came once awake) or, when another thread
// leads there, follows (that thread wakes it when something was handled).
#include "core/poll.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/channel.hpp"
#include "core/context.hpp"
#include "event/clock.hpp"
#include "event/wakeup.hpp"
#include "kro.h"

namespace kro {

namespace {

short to_poll(short events) {
    short out = 0;
    if (events & KRO_POLLIN) out |= POLLIN;
    if (events & KRO_POLLOUT) out |= POLLOUT;
    return out;
}

short from_poll(short revents) {
    short out = 0;
    if (revents & POLLIN) out |= KRO_POLLIN;
    if (revents & POLLOUT) out |= KRO_POLLOUT;
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) out |= KRO_POLLERR;
    return out;
}

struct Watched {
    Context* context;
    bool leads = false;
    bool follows = false;
    size_t poll_index = 0;  // of its epoll descriptor, when it leads
    // When it follows: woken by any change.
    std::unique_ptr<event::Waiter> waiter = std::make_unique<event::Waiter>();
};

}  // namespace

int poll_items(std::span<PollItem> items, long timeout_ms_arg, int& ready) {
    Deadline deadline = Deadline::after_ms(timeout_ms_arg);
    std::vector<Watched> contexts;
    for (const PollItem& item : items) {
        if (item.channel == nullptr && item.drives == nullptr) continue;
        Context* c = item.channel != nullptr ? &item.channel->context() : item.drives;
        if (std::none_of(contexts.begin(), contexts.end(),
                         [c](const Watched& w) { return w.context == c; }))
            contexts.push_back({c});
    }
    std::shared_ptr<const event::WakeFd> wake = event::thread_wakeup();
    int self = wake ? wake->fd : -1;
    if (self < 0 && !contexts.empty()) return errno;
    std::vector<pollfd> fds;

    // The longest spin of the items' (KRO_OPTION_BUSY_POLL), read as the
    // items are looked at: until it is over, every look is a zero-time one.
    int spin_us = 0;
    Spin spin;

    // The sockets' events as they stand, under their contexts' locks.
    auto look = [&](Context* c) -> int {
        int count = 0;
        for (PollItem& item : items) {
            if (item.channel == nullptr || &item.channel->context() != c) continue;
            spin_us = std::max(spin_us, item.channel->wait_spin_us());
            item.revents = static_cast<short>(item.channel->events() & (item.events | KRO_POLLERR));
            if (item.revents != 0) ++count;
        }
        return count;
    };

    for (;;) {
        // Look at every socket; where nothing is ready yet, lead or follow
        // in its loop under the same lock, so that no wake-up is missed.
        int sockets_ready = 0;
        fds.clear();
        if (self >= 0) fds.push_back({self, POLLIN, 0});
        Deadline sleep_until = deadline;
        for (Watched& w : contexts) {
            Lock lock(w.context->mutex());
            if (w.context->terminated()) return KRO_ETERM;
            sockets_ready += look(w.context);
            w.context->prepare_sleep();
            w.leads = w.context->loop().try_lead();
            w.follows = !w.leads;
            if (w.leads) {
                w.poll_index = fds.size();
                fds.push_back({w.context->loop().fd(), POLLIN, 0});
                sleep_until = Deadline::earlier(sleep_until, w.context->loop().timers().next());
            } else {
                w.waiter->wake = wake;
                w.waiter->fd = self;
                w.context->loop().follow(*w.waiter);
            }
        }
        size_t first_plain = fds.size();
        for (const PollItem& item : items)
            if (item.channel == nullptr) fds.push_back({item.fd, to_poll(item.events), 0});

        event::flush_wakeups();
        const bool spins = sockets_ready == 0 && spin.due(spin_us, deadline);
        int n = ::poll(fds.data(), fds.size(),
                       sockets_ready > 0 || spins ? 0 : sleep_until.timeout_ms());
        int poll_errno = errno;

        // Move every context on by what came, and look again.
        int count = 0;
        bool terminated = false;
        for (Watched& w : contexts) {
            Lock lock(w.context->mutex());
            event::Loop& loop = w.context->loop();
            if (w.leads) {
                loop.end_lead();
                loop.run_ready();
            } else {
                loop.unfollow(*w.waiter);
                // The leader may be asleep for its own event: a spin looks
                // at the context's events itself.
                if (spins) w.context->poll_now();
            }
            terminated |= w.context->terminated();
            count += look(w.context);
        }
        if (self >= 0 && (fds[0].revents & POLLIN)) event::drain_wakeup(self);
        if (terminated) return KRO_ETERM;
        size_t at = first_plain;
        for (PollItem& item : items) {
            if (item.channel != nullptr) continue;
            int got = n > 0 ? from_poll(fds[at].revents) & (item.events | KRO_POLLERR) : 0;
            item.revents = static_cast<short>(got);
            ++at;
            if (item.revents != 0) ++count;
        }
        if (n < 0 && poll_errno == EINTR) return EINTR;
        if (n < 0) return poll_errno;
        if (count > 0 || deadline.passed()) {
            ready = count;
            return 0;
        }
    }
}

}  // namespace kro
