// wakeup.cpp - per-thread wake-up descriptors.
#include "event/wakeup.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace kro::event {

namespace {

class WakeFd {
public:
    WakeFd() = default;
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;
    ~WakeFd() { reset(); }
    int get();
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

thread_local WakeFd wake_fd;

// A child made by fork must not share its parent's wake-up descriptor: a
// wake-up meant for one would reach the other.  The forking thread is the
// child's only thread, so resetting its descriptor is enough.
void forget_wake_fd_in_child() { wake_fd.reset(); }
std::once_flag fork_handler_once;

int WakeFd::get() {
    if (fd_ < 0) {
        std::call_once(fork_handler_once,
                       [] { ::pthread_atfork(nullptr, nullptr, forget_wake_fd_in_child); });
        fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    return fd_;
}

}  // namespace

int thread_wakeup_fd() { return wake_fd.get(); }

void signal_wakeup(int fd) {
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;  // a full counter already means "wake up"
}

void drain_wakeup(int fd) {
    uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {
    }
}

}  // namespace kro::event
