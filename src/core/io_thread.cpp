// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// io_thread.cpp - the I/O thread's life: sleeping aside, waiting in the
// loop while the application is away, stepping aside when it comes.
#include "core/io_thread.hpp"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <system_error>

#include "core/context.hpp"
#include "event/wakeup.hpp"

namespace kro {

IoThread::~IoThread() {
    if (thread_.joinable()) thread_.join();
}

int IoThread::start() {
    // The thread inherits the creator's signal mask: all blocked, so that
    // the application's signals reach the application's threads.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int err = 0;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        err = e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (err == 0) pthread_setname_np(thread_.native_handle(), "kro-io");
    return err;
}

void IoThread::stop() {
    stopping_ = true;
    aside_.notify_all();
    if (in_loop_) context_.loop().wake_waiter(waiter_);
}

void IoThread::join() {
    if (thread_.joinable()) thread_.join();
}

void IoThread::step_aside() {
    asked_aside_ = true;
    context_.loop().wake_waiter(waiter_);
}

void IoThread::run() {
    event::Lock lock(context_.mutex());
    uint64_t seen = context_.entries_;
    while (!stopping_) {
        aside_.wait_for(lock, tick);
        if (stopping_) break;
        if (context_.entries_ == seen && context_.inside_ == 0) {
            drive(lock);
            // Wake-ups its last round asked for are made before it sleeps
            // aside, not a tick later.
            lock.unlock();
            event::flush_wakeups();
            lock.lock();
        } else if (context_.entries_ == seen) {
            // A call has lasted a whole tick, alone: it moves the loop.
            parked_ = true;
            aside_.wait(lock, [this] { return stopping_ || !parked_; });
            parked_ = false;
        }
        seen = context_.entries_;
    }
    lock.unlock();
    event::flush_wakeups();
}

void IoThread::drive(event::Lock& lock) {
    in_loop_ = true;
    asked_aside_ = false;
    // Any call entered since ends it, also one that was over before this
    // thread came round to look: the next would not ask again.
    const uint64_t entries = context_.entries_;
    while (!stopping_ && context_.entries_ == entries && !context_.terminated())
        context_.run_once(lock, Deadline::never(), waiter_);
    in_loop_ = false;
    // An application thread that came meanwhile may follow: it leads now.
    context_.loop().handoff();
}

}  // namespace kro
