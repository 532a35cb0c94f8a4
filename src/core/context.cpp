// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// context.cpp - sockets of a context, lingering connections, termination,
// and the waits that drive progress.
#include "core/context.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "event/wakeup.hpp"
#include "kro.h"

namespace kro {

Context::~Context() = default;

int Context::set_option(int option, int value) {
    if (option != KRO_CONTEXT_IO_THREADS) return EINVAL;
    // One thread is all the connections need: they are moved by whoever
    // waits, and the application's own threads wait while it calls.
    if (value < 0 || value > 1 || made_socket_) return EINVAL;
    io_threads_ = value;
    return 0;
}

Socket* Context::add_socket(std::unique_ptr<Socket> socket, int& err) {
    if (terminated_) {
        err = KRO_ETERM;
        return nullptr;
    }
    if (io_threads_ > 0 && !io_) {
        auto thread = std::make_unique<IoThread>(*this);
        if (int e = thread->start()) {
            err = e;
            return nullptr;
        }
        io_ = std::move(thread);
    }
    made_socket_ = true;
    retire_closed();
    sockets_.push_back(std::move(socket));
    return sockets_.back().get();
}

void Context::close_socket(Socket* socket) {
    retire_closed();
    if (socket->start_closing()) {
        closed_.notify_all();  // termination waits for open sockets only
        wake();
        return;
    }
    socket->shut_down();
    auto it = std::find_if(sockets_.begin(), sockets_.end(),
                           [socket](const auto& s) { return s.get() == socket; });
    if (it != sockets_.end()) sockets_.erase(it);
    closed_.notify_all();
    wake();
}

void Context::retire_closed() {
    std::erase_if(sockets_, [](const auto& s) { return s->closed(); });
}

bool Context::has_open_sockets() const {
    return std::any_of(sockets_.begin(), sockets_.end(),
                       [](const auto& s) { return !s->closing(); });
}

// ---- lingering -----------------------------------------------------------

void Context::linger(const std::shared_ptr<Pipe>& pipe, int linger_ms) {
    pipe->owner = nullptr;
    lingering_.push_back(pipe);
    if (linger_ms >= 0) pipe->linger_timer.start_after_ms(loop_.timers(), linger_ms);
    pipe->sync_interest();
}

void Context::drop_lingering(const std::shared_ptr<Pipe>& pipe) {
    pipe->linger_timer.cancel();
    pipe->kill();
    auto it = std::find(lingering_.begin(), lingering_.end(), pipe);
    if (it != lingering_.end()) lingering_.erase(it);
    if (lingering_.empty()) closed_.notify_all();
}

void Context::linger_over(const std::shared_ptr<Pipe>& pipe) { drop_lingering(pipe); }

void Context::pipe_changed(const std::shared_ptr<Pipe>& pipe) {
    if (Socket* owner = pipe->owner) {
        owner->pipe_changed(pipe);
    } else if (pipe->dead() || !pipe->has_output()) {
        drop_lingering(pipe);  // delivered, or undeliverable
    }
}

// ---- waiting -------------------------------------------------------------

void Context::prepare_sleep() {
    // A pipe read by a thread in wait_reading must not be watched for input
    // meanwhile, or every round of the loop would find it ready and spin.
    for (Pipe* p : blocked_readers_) p->sync_interest();
    if (unwatched_.empty()) return;
    std::vector<Pipe*> pipes = std::move(unwatched_);
    unwatched_.clear();
    for (Pipe* p : pipes) p->rewatch();
}

void Context::prepare_look() {
    for (Pipe* p : blocked_readers_) p->sync_interest();
    if (unwatched_.empty()) return;
    std::vector<std::shared_ptr<Pipe>> links;
    for (size_t i = 0; i < unwatched_.size();) {
        Pipe* p = unwatched_[i];
        if (p->carries_messages()) {
            links.push_back(p->shared_from_this());
            ++i;
            continue;
        }
        unwatched_[i] = unwatched_.back();
        unwatched_.pop_back();
        p->rewatch();
    }
    for (const auto& p : links) {
        if (p->dead()) continue;
        p->read_input();
        pipe_changed(p);
    }
}

void Context::watch_all() {
    watch_all_ = true;
    prepare_sleep();
    loop_.watch_timers();
}

void Context::run_once(Lock& lock, Deadline deadline, const Channel* channel, bool sending) {
    event::Waiter waiter;  // its wake-up descriptor is found when it follows
    waiter.subject = channel;
    waiter.group = channel != nullptr ? channel->socket() : nullptr;
    waiter.sending = sending;
    run_once(lock, deadline, waiter);
}

void Context::run_once(Lock& lock, Deadline deadline, event::Waiter& waiter) {
    prepare_sleep();
    loop_.wait(lock, deadline, waiter);
}

int Context::wait(Lock& lock, Deadline deadline, const Channel* channel, bool sending) {
    if (terminated_) return KRO_ETERM;
    run_once(lock, deadline, channel, sending);
    if (terminated_) return KRO_ETERM;
    return 0;
}

int Context::pause(Lock& lock) const {
    if (terminated_) return KRO_ETERM;
    lock.unlock();
    event::flush_wakeups();
    // A thread that waits for the lock gets it before this one takes it
    // again: taken back at once, it would go to the thread that let it go
    // nearly every time, and the other would sleep.
    for (int i = 0; i < pause_wait_spins && mutex_.wanted() && !mutex_.held(); ++i) event::relax();
    lock.lock();
    return terminated_ ? KRO_ETERM : 0;
}

bool Context::may_block_reading(Socket& socket, const Pipe& pipe) const {
    // Any timer (a resend, a heartbeat, a reconnect) must run: the loop waits.
    if (!loop_.idle() || loop_.timers().size() != 0 || !lingering_.empty() ||
        sockets_.size() != 1 || sockets_.front().get() != &socket || socket.has_bindings() ||
        socket.has_channels() || !socket.all_connected())
        return false;
    if (pipe.dead() || pipe.read_blocked || pipe.in_large_payload() || !pipe.wants_input() ||
        pipe.needs_timers() || pipe.has_stream() || pipe.carries_messages())
        return false;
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
    event::flush_wakeups();
    ssize_t n = pipe->read_blocking(buffer, Pipe::scratch_size);
    int err = errno;
    lock.lock();
    blocked_readers_.erase(std::find(blocked_readers_.begin(), blocked_readers_.end(), pipe.get()));
    pipe->read_blocked = false;
    if (terminated_) return KRO_ETERM;
    errno = err;
    pipe->take_read(buffer, n);
    pipe->read_outside_loop(n > 0);
    pipe->sync_interest();
    pipe_changed(pipe);
    wake();
    return 0;
}

void Context::terminate(Lock& lock) {
    terminated_ = true;
    if (io_) io_->stop();
    wake();
    // Event loops outside watching a socket learn of it from its descriptor.
    for (auto& s : sockets_) s->notify_events(true);
    // Threads blocked in a plain read learn of it as an end of input.
    for (Pipe* p : blocked_readers_) ::shutdown(p->fd(), SHUT_RD);
    event::flush_wakeups();
    if (io_) {
        // It ends at once: it leaves the loop and the sleep aside alike.
        lock.unlock();
        io_->join();
        lock.lock();
    }
    closed_.wait(lock, [this] { return !has_open_sockets() && calls_ == 0; });
    // Sockets closing gracefully finish (their channels' replies go out
    // until their linger passes), and what lingering allows is delivered;
    // the waits below ignore termination.
    for (retire_closed(); !sockets_.empty() || !lingering_.empty(); retire_closed())
        run_once(lock, Deadline::never(), nullptr, false);
    // A channel's call that finished a close may still be on its way out.
    closed_.wait(lock, [this] { return calls_ == 0; });
}

}  // namespace kro
