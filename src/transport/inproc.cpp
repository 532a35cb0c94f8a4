// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// inproc.cpp - the process's table of bound names, its listeners, and the
// links handed out by connect and accept until their pipes take them.
#include "transport/inproc.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "event/wakeup.hpp"
#include "transport/link.hpp"

namespace kro::inproc {

namespace {

class Listener;

// Everything below is guarded by one mutex: it is taken by binds, unbinds,
// connects and accepts, never on the message path.
std::mutex table_mutex;
// Holds plain pointers, not owners: a listener erases its own entry under table_mutex as it is
// destroyed, so a pointer found here is valid only while the mutex is held.
std::map<std::string, Listener*>& names() {
    static auto* table = new std::map<std::string, Listener*>();  // outlives static destructors
    return *table;
}
// Links handed out by connect or accept, by the descriptor handed out,
// until a pipe takes them.
std::map<int, std::shared_ptr<transport::Link>>& handed_out() {
    static auto* table = new std::map<int, std::shared_ptr<transport::Link>>();
    return *table;
}

// Its descriptor is an eventfd that carries no connection itself. It stays readable while links
// wait in pending_, so a poller knows when to call accept.
class Listener final : public transport::Listener {
public:
    Listener(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() override {
        std::deque<std::shared_ptr<transport::Link>> left;
        {
            std::lock_guard<std::mutex> guard(table_mutex);
            // A listener refused because its name was taken must not erase the entry, which
            // belongs to the one bound first.
            if (registered) names().erase(name_);
            // Moved out so that the links are closed and released after the mutex is let go.
            left = std::move(pending_);
        }
        // Connections nobody accepted: their connectors see them closed.
        for (auto& link : left) link->close(transport::Link::accepting_end);
        ::close(fd_);
    }
    int fd() const override { return fd_; }
    int accept() override {
        std::lock_guard<std::mutex> guard(table_mutex);
        if (pending_.empty()) {
            event::drain_wakeup(fd_);
            return -EAGAIN;
        }
        std::shared_ptr<transport::Link> link = std::move(pending_.front());
        pending_.pop_front();
        // Cleared only with the last link: with two queued, the first accept leaves the descriptor
        // readable and the second clears it. The mutex keeps a connect from queueing between the
        // check and the drain.
        if (pending_.empty()) event::drain_wakeup(fd_);
        int fd = link->wake_fd(transport::Link::accepting_end);
        try {
            // The map makes its entry before the pointer is moved into it, so when that allocation
            // fails `link` is still set and can be closed below.
            handed_out()[fd] = std::move(link);
        } catch (const std::bad_alloc&) {
            link->close(transport::Link::accepting_end);
            return -ENOMEM;
        }
        return fd;
    }
    std::string endpoint() const override { return "inproc://" + name_; }
    // The name is this listener's in the table (a listener made for a
    // name bound already is not).
    bool registered = false;
    // Under table_mutex.
    void queue(std::shared_ptr<transport::Link> link) {
        // Pushed before signalling: if the push throws, the descriptor has not been made readable
        // for a link that is not there.
        pending_.push_back(std::move(link));
        event::signal_wakeup(fd_);
    }

private:
    std::string name_;
    int fd_;
    std::deque<std::shared_ptr<transport::Link>> pending_;
};

class InprocTransport final : public transport::Transport {
public:
    const char* scheme() const override { return "inproc"; }
    // Returns positive errno values: a name of 256 bytes passes, one of 257 gives ENAMETOOLONG.
    int check(const std::string& address, bool) const override {
        if (address.empty()) return EINVAL;
        return address.size() > max_name ? ENAMETOOLONG : 0;
    }
    int listen(const std::string& address,
               std::unique_ptr<transport::Listener>& out) const override {
        int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return errno;
        std::unique_ptr<Listener> listener;
        try {
            // From here the listener owns `fd` and closes it on every later failure; only when its
            // construction throws must it be closed by hand.
            listener = std::make_unique<Listener>(address, fd);
        } catch (const std::bad_alloc&) {
            ::close(fd);
            return ENOMEM;
        }
        {
            // This scope must end before `listener` can be destroyed, as its destructor takes the
            // same mutex. On the early return the guard, declared later, goes first.
            std::lock_guard<std::mutex> guard(table_mutex);
            try {
                // emplace leaves an existing entry as it is and reports false, which becomes
                // EADDRINUSE below.
                listener->registered = names().emplace(address, listener.get()).second;
            } catch (const std::bad_alloc&) {
                return ENOMEM;
            }
        }
        if (!listener->registered) return EADDRINUSE;
        out = std::move(listener);
        return 0;
    }
    // Completes at once, so in_progress is always false; failures come back as negative errno
    // values, since a result of 0 or more is a descriptor.
    int connect(const std::string& address, bool& in_progress) const override {
        in_progress = false;
        std::shared_ptr<transport::Link> link;
        try {
            link = std::make_shared<transport::Link>();
        } catch (const std::bad_alloc&) {
            return -ENOMEM;
        }
        if (int err = link->error()) return -err;
        // Held from the lookup to the queueing, so the listener found cannot go in between.
        std::lock_guard<std::mutex> guard(table_mutex);
        auto it = names().find(address);
        if (it == names().end()) return -ECONNREFUSED;
        int fd = link->wake_fd(transport::Link::connecting_end);
        try {
            // The table and the listener each hold a reference, one for each end. Entered here
            // first, so that a failed queueing can be undone by erasing the entry; if this step
            // itself failed, the erase finds nothing.
            handed_out()[fd] = link;
            it->second->queue(std::move(link));
        } catch (const std::bad_alloc&) {
            handed_out().erase(fd);
            return -ENOMEM;
        }
        return fd;
    }
    bool transient(int err) const override { return err == ECONNREFUSED; }
    std::shared_ptr<transport::Link> link(int fd) const override {
        std::lock_guard<std::mutex> guard(table_mutex);
        auto it = handed_out().find(fd);
        if (it == handed_out().end()) return nullptr;
        std::shared_ptr<transport::Link> link = std::move(it->second);
        // Erased so that a second call for the same descriptor gets nullptr.
        handed_out().erase(it);
        return link;
    }
    void identify(int, const std::string& address, transport::PeerIdentity& out) const override {
        out.address = "inproc://" + address;
        // Both ends live in this process, so the peer's ids are its own.
        out.pid = static_cast<int>(::getpid());
        out.uid = static_cast<int>(::getuid());
        out.gid = static_cast<int>(::getgid());
    }
};

}  // namespace

const transport::Transport& transport() {
    static const InprocTransport instance;
    return instance;
}

}  // namespace kro::inproc
