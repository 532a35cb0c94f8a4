// context.cpp - sockets of a context, termination, and the progress wait.
#include "core/context.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kro.h"

namespace kro {

namespace {

// Each thread's wake-up descriptor, made on its first wait.
class WakeFd {
public:
    ~WakeFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get();
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void drain() const {
        uint64_t v;
        while (::read(fd_, &v, sizeof v) > 0) {
        }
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

constexpr int accept_pause_ms = 100;

int WakeFd::get() {
    if (fd_ < 0) {
        std::call_once(fork_handler_once,
                       [] { ::pthread_atfork(nullptr, nullptr, forget_wake_fd_in_child); });
        fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    return fd_;
}

void signal_fd(int fd) {
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;  // a full counter already means "wake up"
}

}  // namespace

Context::~Context() = default;

Socket* Context::add_socket(std::unique_ptr<Socket> socket, int& err) {
    if (terminated_) {
        err = KRO_ETERM;
        return nullptr;
    }
    sockets_.push_back(std::move(socket));
    return sockets_.back().get();
}

void Context::close_socket(Socket* socket) {
    socket->shut_down();
    auto it = std::find_if(sockets_.begin(), sockets_.end(),
                           [socket](const auto& s) { return s.get() == socket; });
    if (it != sockets_.end()) sockets_.erase(it);
    closed_.notify_all();
    wake_others();
}

void Context::linger(std::shared_ptr<Pipe> pipe) {
    pipe->owner = nullptr;
    lingering_.push_back(std::move(pipe));
}

void Context::wake_others() {
    if (waiters_.empty()) return;
    int self = wake_fd.get();
    for (int fd : waiters_)
        if (fd != self) signal_fd(fd);
}

void Context::drop_finished_lingering() {
    auto now = Clock::now();
    std::erase_if(lingering_, [now](const std::shared_ptr<Pipe>& p) {
        return p->dead() || !p->has_output() || p->linger_until.passed(now);
    });
}

void Context::accept_all(Binding& binding) {
    for (;;) {
        int fd = binding.listener.accept();
        if (fd == -EAGAIN || fd == -EINTR || fd == -ECONNABORTED) return;
        if (fd < 0) {
            // Out of descriptors or memory: leave the connection pending in
            // the kernel and look again a little later.
            binding.paused_until = Deadline::after_ms(accept_pause_ms);
            return;
        }
        Socket* owner = binding.owner;
        std::shared_ptr<Pipe> pipe;
        try {
            pipe = std::make_shared<Pipe>(fd, owner->type(),
                                          static_cast<uint64_t>(owner->options().max_message));
        } catch (const std::bad_alloc&) {
            ::close(fd);
            return;
        }
        owner->attach(std::move(pipe), -1);
    }
}

void Context::handle_pipe(const std::shared_ptr<Pipe>& pipe, short revents) {
    Socket* owner = pipe->owner;
    if (revents & POLLOUT) pipe->flush();
    if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) && !pipe->read_blocked) {
        pipe->read_input();
        if (owner == nullptr) pipe->inbox().clear();  // lingering: input is not wanted
    }
    if (owner != nullptr) owner->after_input(pipe);
}

int Context::wait(Lock& lock, Deadline deadline, bool during_term) {
    if (terminated_ && !during_term) return KRO_ETERM;

    // Timers: connect retries and linger deadlines.
    Deadline next = deadline;
    bool connected = false;
    for (auto& s : sockets_) connected |= s->run_connectors(next);
    drop_finished_lingering();
    if (connected) {
        // A new connection may be what the caller waits for: let it look.
        wake_others();
        return 0;
    }
    for (auto& p : lingering_)
        if (!p->linger_until.is_never()) next = Deadline::earlier(next, p->linger_until);

    // Snapshot of what to watch; the lock is released while polling.
    thread_local Poller poller;
    thread_local std::vector<Entry> entries;
    poller.clear();
    entries.clear();
    int self = wake_fd.get();
    if (self >= 0) poller.add(self, POLLIN);
    for (auto& s : sockets_) {
        for (auto& b : s->bindings()) {
            if (!b->paused_until.passed()) {
                next = Deadline::earlier(next, b->paused_until);
                continue;
            }
            poller.add(b->listener.fd(), POLLIN);
            entries.push_back({nullptr, b});
        }
        for (auto& p : s->pipes()) {
            if (p->dead()) continue;
            short events = s->wants_input(*p) && !p->read_blocked ? POLLIN : 0;
            if (p->has_output()) events |= POLLOUT;
            poller.add(p->fd(), events);
            entries.push_back({p, nullptr});
        }
    }
    for (auto& p : lingering_) {
        poller.add(p->fd(), POLLIN | POLLOUT);
        entries.push_back({p, nullptr});
    }

    if (self >= 0) waiters_.push_back(self);
    lock.unlock();
    int n = poller.wait(next);
    lock.lock();
    if (self >= 0) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), self));
        if (poller.revents(0) & POLLIN) wake_fd.drain();
    }
    if (terminated_ && !during_term) return KRO_ETERM;

    if (n > 0) {
        size_t base = self >= 0 ? 1 : 0;
        bool changed = false;
        for (size_t i = 0; i < entries.size(); ++i) {
            short revents = poller.revents(base + i);
            if (revents == 0) continue;
            Entry& e = entries[i];
            if (e.binding) {
                if (e.binding->owner != nullptr) accept_all(*e.binding);
            } else if (!e.pipe->dead()) {
                handle_pipe(e.pipe, revents);
            }
            changed = true;
        }
        entries.clear();  // drop references outside the loop
        drop_finished_lingering();
        if (changed) wake_others();
        return 0;
    }
    entries.clear();
    if (n == 0 && deadline.passed()) return EAGAIN;
    return 0;
}

bool Context::may_block_reading(Socket& socket, const Pipe& pipe) const {
    if (!waiters_.empty() || !lingering_.empty() || sockets_.size() != 1 ||
        sockets_.front().get() != &socket || !socket.bindings().empty())
        return false;
    if (pipe.dead() || pipe.read_blocked || pipe.in_large_payload() || !socket.wants_input(pipe))
        return false;
    for (const auto& c : socket.connectors())
        if (!c.pipe) return false;
    for (const auto& p : socket.pipes())
        if (p->has_output()) return false;
    return true;
}

int Context::wait_reading(Lock& lock, const std::shared_ptr<Pipe>& pipe, int timeout_ms) {
    uint8_t* buffer = Pipe::scratch();
    if (buffer == nullptr || !pipe->set_read_timeout(timeout_ms))
        return wait(lock, Deadline::after_ms(timeout_ms));
    pipe->read_blocked = true;
    blocked_readers_.push_back(pipe.get());
    lock.unlock();
    ssize_t n = pipe->read_blocking(buffer, Pipe::scratch_size);
    int err = errno;
    lock.lock();
    blocked_readers_.erase(std::find(blocked_readers_.begin(), blocked_readers_.end(), pipe.get()));
    pipe->read_blocked = false;
    if (terminated_) return KRO_ETERM;
    errno = err;
    pipe->take_read(buffer, n);
    if (Socket* owner = pipe->owner) owner->after_input(pipe);
    wake_others();
    return 0;
}

void Context::terminate(Lock& lock) {
    terminated_ = true;
    wake_others();
    // Threads blocked in a plain read learn of it as an end of input.
    for (Pipe* p : blocked_readers_) ::shutdown(p->fd(), SHUT_RD);
    closed_.wait(lock, [this] { return sockets_.empty(); });
    // Deliver what lingering allows; the waits below ignore termination.
    for (;;) {
        drop_finished_lingering();
        if (lingering_.empty()) break;
        wait(lock, Deadline::never(), true);
    }
}

}  // namespace kro
