// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// poll.hpp - waiting on several sockets, of any contexts, and plain
// descriptors at once.
#pragma once

#include <span>

namespace kro {

class Channel;
class Context;

struct PollItem {
    Channel* channel;  // a socket's own channel, or a channel; nullptr: a plain descriptor
    int fd;
    short events;       // KRO_POLLIN, KRO_POLLOUT
    short revents;      // set by poll_items
    bool gone = false;  // a channel whose socket closed: left alone
    // A plain descriptor that this context's progress makes ready (a
    // monitor's): the context is driven while the call waits.
    Context* drives = nullptr;
};

// Waits until an item has events, or `timeout_ms` (-1: for ever), keeping
// every context of the sockets moving meanwhile; items `gone` are skipped.  0 with `ready` set to
// the number of items with events, or an error code (KRO_ETERM, EINTR, ENOMEM). Called without any
// context's lock.
int poll_items(std::span<PollItem> items, long timeout_ms, int& ready);

}  // namespace kro
