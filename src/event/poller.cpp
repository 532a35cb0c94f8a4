// poller.cpp - poll(2) with a deadline.
#include "event/poller.hpp"

#include <climits>

namespace kro {

int Poller::wait(Deadline deadline) {
    int timeout = -1;
    if (!deadline.is_never()) {
        auto left = deadline.at - Clock::now();
        if (left <= Clock::duration::zero()) {
            timeout = 0;
        } else {
            // Round up so that a wait never ends just before its deadline.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
    }
    return ::poll(fds_.data(), fds_.size(), timeout);
}

}  // namespace kro
