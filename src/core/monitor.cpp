// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// monitor.cpp - a socket's events, queued for their readers.
#include "core/monitor.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kro.h"

namespace kro {

// Turns socket events into lines of text and hands them to readers that may run on other threads.
// Monitors::tell builds a line and posts it to each monitor in its list; a reader then collects it
// with take. Each Monitor guards its queue and flags with its own mutex, and sync_fd, called with
// that mutex held, carries their state over to the eventfd.
const char* event_name(Event event) {
    switch (event) {
    case Event::listening:
        return "listening";
    case Event::accepted:
        return "accepted";
    case Event::connected:
        return "connected";
    case Event::disconnected:
        return "disconnected";
    case Event::connect_failed:
        return "connect-failed";
    case Event::refused:
        return "refused";
    case Event::handshake_failed:
        return "handshake-failed";
    case Event::resolved:
        return "resolved";
    case Event::given_back:
        return "given-back";
    case Event::closed:
        return "closed";
    }
    return "unknown";
}

Monitor::Monitor(Socket* socket, size_t capacity) : socket_(socket), capacity_(capacity) {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Kept because later calls may overwrite errno; error() reports it while fd_ is negative.
    if (fd_ < 0) errno_ = errno;
}

Monitor::~Monitor() {
    if (fd_ >= 0) ::close(fd_);
}

void Monitor::sync_fd() {
    // A reader that closed its handle wakes whoever still waits on it.
    bool readable = !queue_.empty() || ended_ || reader_gone_;
    // The eventfd is touched only when readiness changes, so its count stays 0 or 1 and one read
    // clears it. Three posts to an empty queue write once, and the take that empties it reads
    // once.
    if (readable == signalled_) return;
    signalled_ = readable;
    uint64_t value = 1;
    ssize_t rc = readable ? ::write(fd_, &value, sizeof value) : ::read(fd_, &value, sizeof value);
    (void)rc;  // an eventfd write of 1 fails only at its maximum; a read only when empty
}

void Monitor::post(std::string text) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (ended_ || reader_gone_) return;
    if (queue_.size() >= capacity_) {
        // The reader fell behind: the oldest go.
        size_t drop = queue_.size() - capacity_ + 1;
        // Makes room for the new line: with a capacity of 1000 and 1000 queued, drop is 1, and the
        // push below brings the queue back to 1000.
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(drop));
        lost_ += drop;
    }
    queue_.push_back(std::move(text));
    sync_fd();
}

void Monitor::end(std::string text) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!reader_gone_) {
        // The last event always has its place.
        if (queue_.size() >= capacity_) {
            queue_.pop_front();
            ++lost_;
        }
        queue_.push_back(std::move(text));
    }
    ended_ = true;
    // From here socket() returns nullptr, so a reader that outlives the socket gets no dangling
    // pointer from it.
    socket_ = nullptr;
    sync_fd();
}

bool Monitor::reader_gone() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return reader_gone_;
}

int Monitor::take(std::string& out) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (reader_gone_) return ENOTSOCK;
    // The loss is reported in a call of its own, ahead of the surviving events, which are all
    // newer than the dropped ones. Nothing is popped, so the queue stays non-empty and the
    // descriptor needs no sync.
    if (lost_ != 0 && !queue_.empty()) {
        out = "lost " + std::to_string(lost_);
        lost_ = 0;
        return 0;
    }
    // Queued events are still handed out after the end; ENOTSOCK comes only once they are gone.
    if (queue_.empty()) return ended_ ? ENOTSOCK : EAGAIN;
    out = std::move(queue_.front());
    queue_.pop_front();
    sync_fd();
    return 0;
}

int Monitor::events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!queue_.empty()) return KRO_POLLIN;
    return ended_ ? KRO_POLLERR : 0;
}

Socket* Monitor::socket() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return socket_;
}

void Monitor::close_reader() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Later posts are discarded because of this flag, and Monitors drops the monitor at its next
    // add or tell.
    reader_gone_ = true;
    queue_.clear();
    sync_fd();
}

int Monitor::receive_timeout() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return receive_timeout_;
}

void Monitor::set_receive_timeout(int ms) {
    std::lock_guard<std::mutex> guard(mutex_);
    receive_timeout_ = ms;
}

size_t Monitor::capacity() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return capacity_;
}

void Monitor::set_capacity(size_t capacity) {
    std::lock_guard<std::mutex> guard(mutex_);
    capacity_ = capacity;
    if (queue_.size() > capacity_) {
        // Lowering the capacity to 4 with 10 queued drops the six oldest and adds 6 to lost_,
        // which the next take reports.
        size_t drop = queue_.size() - capacity_;
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(drop));
        lost_ += drop;
    }
}

void Monitors::add(std::shared_ptr<Monitor> monitor) {
    std::erase_if(list_, [](const auto& m) { return m->reader_gone(); });
    list_.push_back(std::move(monitor));
}

void Monitors::tell(Event event, const std::string& endpoint, const std::string& peer,
                    const std::string& reason) {
    // Pruning comes first, so that no text is built when every reader has gone.
    std::erase_if(list_, [](const auto& m) { return m->reader_gone(); });
    if (list_.empty()) return;
    std::string text = event_name(event);
    if (!endpoint.empty()) text += ' ' + endpoint;
    if (!peer.empty()) text += ' ' + peer;
    if (!reason.empty()) text += ": " + reason;
    // All but the last monitor get a copy; the last takes the string itself. The check for an
    // empty list above is what makes back() valid.
    for (size_t i = 0; i + 1 < list_.size(); ++i) list_[i]->post(text);
    list_.back()->post(std::move(text));
}

void Monitors::end_all() {
    for (auto& m : list_) m->end(event_name(Event::closed));
    // Gives up only the list's share of each monitor; one that a reader still holds lives on with
    // its queue.
    list_.clear();
}

}  // namespace kro
