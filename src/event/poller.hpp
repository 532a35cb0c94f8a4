// poller.hpp - the event wait: poll(2) over a set of descriptors until a
// deadline.  Small on purpose: the sets a context waits on are small, and
// rebuilt on every wait from the context's current state.
#pragma once

#include <poll.h>

#include <vector>

#include "event/clock.hpp"

namespace kro {

class Poller {
public:
    void clear() { fds_.clear(); }
    // Adds a descriptor and returns its index.
    size_t add(int fd, short events) {
        fds_.push_back(pollfd{fd, events, 0});
        return fds_.size() - 1;
    }
    short revents(size_t index) const { return fds_[index].revents; }
    // Waits until an event or the deadline; returns poll's count (0 on time
    // out, -1 on EINTR, which callers treat as a spurious wake).
    int wait(Deadline deadline);

private:
    std::vector<pollfd> fds_;
};

}  // namespace kro
