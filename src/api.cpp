// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// api.cpp - the C entry points: check handles and arguments, set errno,
// call the core.  No exception leaves this file.
//
// Handles are the core's own object addresses, checked against a registry of
// live contexts, sockets and channels, so that a stale or foreign handle
// fails with an error instead of being dereferenced.  A socket's calls go to
// its own channel; a channel's to the channel.  The registry owns the
// channels that kro_channel opened until kro_close; a channel whose socket
// closed is marked gone here, under the registry's lock, so that its calls
// fail without reaching for a socket (or a context) that may be no more.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api_monitor.hpp"
#include "core/channel.hpp"
#include "core/context.hpp"
#include "core/poll.hpp"
#include "core/socket.hpp"
#include "core/stats.hpp"
#include "event/wakeup.hpp"
#include "kro.h"
#include "message/msg.hpp"
#include "patterns/patterns.hpp"

using kro::Channel;
using kro::Context;
using kro::Lock;
using kro::Socket;

namespace {

std::mutex registry_mutex;
std::unordered_set<void*> live_contexts;
std::unordered_set<void*> live_sockets;
struct ChannelEntry {
    std::unique_ptr<Channel> channel;
    bool gone = false;  // its socket has closed
};
std::unordered_map<void*, ChannelEntry> live_channels;

// Makes the wake-ups a call asked for once its locks are let go: declared
// before any lock of the call, so that it runs after they are released.
struct FlushWakeups {
    FlushWakeups() = default;
    FlushWakeups(const FlushWakeups&) = delete;
    FlushWakeups& operator=(const FlushWakeups&) = delete;
    ~FlushWakeups() { kro::event::flush_wakeups(); }
};

int fail(int err) {
    errno = err;
    return -1;
}

// Counts socket and channel closes, so that a thread's cache of handles it
// found live knows when it may be out of date.
std::atomic<uint64_t> socket_closes{0};

// The few socket handles this thread found live most recently, valid while
// no socket has been closed since.  It spares the message path the
// registry's lock and look-up.  A socket closed by another thread while this
// one uses it is outside the interface (a socket is used by one thread at a
// time); a close that happens before a use, as the program orders them, is
// seen through the counter.
// What a socket or channel handle names: the channel that its calls go to
// (the socket's own for a socket handle), whose socket is the handle's.
struct Target {
    Channel* channel = nullptr;
    bool is_channel = false;
    Socket* socket() const { return channel->socket(); }
};

Target target_of(void* handle, bool is_channel) {
    if (is_channel) return {static_cast<Channel*>(handle), true};
    return {&static_cast<Socket*>(handle)->own(), false};
}

struct HandleCache {
    static constexpr int size = 4;
    void* handles[size] = {};
    Target targets[size];
    uint64_t closes = 0;
    int next = 0;

    const Target* holds(void* handle, uint64_t now) const {
        if (closes != now) return nullptr;
        for (int i = 0; i < size; ++i)
            if (handles[i] == handle) return &targets[i];
        return nullptr;
    }
    void add(void* handle, const Target& target, uint64_t now) {
        if (closes != now) {
            *this = HandleCache{};
            closes = now;
        }
        handles[next] = handle;
        targets[next] = target;
        next = (next + 1) % size;
    }
};
thread_local HandleCache handle_cache;

// A live socket's or channel's lock and target: 0, or ENOTSOCK when the
// handle is neither (or a channel whose socket closed).  On the slow path
// the context's lock is taken while the registry's is held, so that the
// socket cannot be closed in between.
int lock_target(void* handle, Lock& lock, Target& target) {
    if (handle == nullptr) return ENOTSOCK;
    uint64_t closes = socket_closes.load(std::memory_order_acquire);
    if (const Target* held = handle_cache.holds(handle, closes)) {
        target = *held;
        lock = Lock(target.channel->context().mutex());
        // A close counts itself before it takes this lock to end the
        // socket: the same count now means nothing was ended under us.
        if (socket_closes.load(std::memory_order_acquire) == closes) return 0;
        lock = Lock{};
    }
    std::lock_guard<std::mutex> guard(registry_mutex);
    bool is_channel = false;
    if (live_sockets.count(handle) == 0) {
        auto it = live_channels.find(handle);
        if (it == live_channels.end() || it->second.gone)
            return kro::api::find_monitor(handle) ? ENOTSUP : ENOTSOCK;
        is_channel = true;
    }
    target = target_of(handle, is_channel);
    lock = Lock(target.channel->context().mutex());
    handle_cache.add(handle, target, closes);
    return 0;
}

// A child made by fork knows nothing of its parent's contexts, sockets and
// channels: a thread of the parent's (a context's I/O thread, an
// application thread in a call) may have been in the middle of their
// state, holding a lock that nobody in the child will let go.  The
// registry, locked across the fork so that the child's copy is whole, is
// emptied in the child; what it held is kept (never freed nor touched) so
// that no destructor runs over that state, and handles of it fail in the
// child as unknown ones do.
struct Inherited {
    std::unordered_set<void*> contexts;
    std::unordered_set<void*> sockets;
    std::unordered_map<void*, ChannelEntry> channels;
};
Inherited* inherited = nullptr;
std::once_flag fork_handlers_once;

void forget_parents_handles() {
    if (inherited == nullptr) inherited = new (std::nothrow) Inherited;
    if (inherited != nullptr) {
        inherited->contexts.merge(live_contexts);
        inherited->sockets.merge(live_sockets);
        inherited->channels.merge(live_channels);
    }
    // What could not be kept (out of memory) is let go unfreed all the same.
    for (auto& [handle, entry] : live_channels) (void)entry.channel.release();
    live_contexts.clear();
    live_sockets.clear();
    live_channels.clear();
    // The forking thread's cache of handles is out of date with them.
    socket_closes.fetch_add(1, std::memory_order_release);
}

void install_fork_handlers() {
    std::call_once(fork_handlers_once, [] {
        ::pthread_atfork([] { registry_mutex.lock(); }, [] { registry_mutex.unlock(); },
                         [] {
                             forget_parents_handles();
                             registry_mutex.unlock();
                         });
    });
}

Context* lock_context(void* handle, Lock& lock) {
    std::lock_guard<std::mutex> guard(registry_mutex);
    if (handle == nullptr || live_contexts.count(handle) == 0) return nullptr;
    auto* context = static_cast<Context*>(handle);
    lock = Lock(context->mutex());
    return context;
}

// Runs `body` (returning 0 or an error code) and maps the outcome to the C
// convention: `ok` on success, -1 with errno otherwise.
template <typename Body>
int guarded(Body&& body, int ok = 0) {
    try {
        int err = body();
        return err == 0 ? ok : fail(err);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    } catch (...) {
        return fail(EFAULT);
    }
}

// `into`/`room` is the caller's buffer for the frame, if any.  Returns the
// frame's size or -1.
// A monitor's next event, handed to `deliver(frame)` as a frame: its size
// or -1.
template <typename Deliver>
int receive_event(void* handle, int flags, Deliver&& deliver) {
    std::shared_ptr<kro::Monitor> monitor = kro::api::find_monitor(handle);
    if (!monitor) return fail(ENOTSOCK);  // closed meanwhile
    if (flags != 0) return fail(EINVAL);
    try {
        std::string text;
        if (int err = kro::api::monitor_receive(handle, *monitor, text)) return fail(err);
        kro::Frame frame;
        frame.data = reinterpret_cast<const uint8_t*>(text.data());
        frame.size = text.size();
        if (int err = deliver(frame)) return fail(err);
        return static_cast<int>(frame.size);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

// Receives one frame on `handle`, a socket or a channel, and hands it to
// `deliver(channel, frame)`, or on a monitor to `deliver_event(frame)`; each
// returns 0 or an error code.
template <typename Deliver, typename DeliverEvent>
int receive_frame(void* handle, int flags, Deliver&& deliver, DeliverEvent&& deliver_event,
                  void* into = nullptr, size_t room = 0) {
    FlushWakeups flush;
    Lock lock;
    Target t;
    if (int err = lock_target(handle, lock, t)) {
        // Only a monitor's handle is refused so.
        if (err == ENOTSUP) return receive_event(handle, flags, deliver_event);
        return fail(err);
    }
    if (flags != 0) return fail(EINVAL);
    Context& context = t.channel->context();
    if (context.terminated()) return fail(KRO_ETERM);
    Context::Call call(t.is_channel ? &context : nullptr);
    Context::Inside inside(context);
    try {
        kro::Frame frame;
        if (int err = t.channel->receive(lock, frame, static_cast<uint8_t*>(into), room))
            return fail(err);
        int err = deliver(*t.channel, frame);
        t.channel->frame_consumed();
        if (err != 0) return fail(err);
        if (frame.size > static_cast<size_t>(INT_MAX)) return fail(EOVERFLOW);
        return static_cast<int>(frame.size);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

// kro_bind, kro_connect, kro_unbind and kro_disconnect: `op` is the
// socket's call of that name.
int attach_endpoint(void* handle, const char* endpoint, int (Socket::*op)(const char*)) {
    FlushWakeups flush;
    Lock lock;
    Target t;
    if (int err = lock_target(handle, lock, t)) return fail(err);
    if (t.is_channel) return fail(ENOTSUP);
    Socket* socket = t.socket();
    if (socket->context().terminated()) return fail(KRO_ETERM);
    Context::Inside inside(socket->context());
    return guarded([&] {
        int err = (socket->*op)(endpoint);
        if (err == 0) socket->context().wake();  // a new connection or timer to look at
        return err;
    });
}

// kro_send and kro_msg_send: `owner`, when given, shares the frame's bytes.
int send_frame(void* handle, const void* buffer, size_t length, int flags,
               const kro::Shared* owner) {
    FlushWakeups flush;
    Lock lock;
    Target t;
    if (int err = lock_target(handle, lock, t)) return fail(err);
    if (buffer == nullptr && length != 0) return fail(EFAULT);
    if ((flags & ~KRO_SEND_MORE) != 0 || length > static_cast<size_t>(INT_MAX)) return fail(EINVAL);
    Context& context = t.channel->context();
    // The replies a graceful close lets finish go out while termination
    // delivers them.
    if (context.terminated() && (t.socket() == nullptr || !t.socket()->closing()))
        return fail(KRO_ETERM);
    Context::Call call(t.is_channel ? &context : nullptr);
    Context::Inside inside(context);
    return guarded([&] { return t.channel->send(lock, buffer, length, flags, owner); },
                   static_cast<int>(length));
}

}  // namespace

extern "C" {

void* kro_ctx_new(void) {
    install_fork_handlers();
    try {
        auto* context = new Context();
        if (int err = context->error()) {
            delete context;
            errno = err;
            return nullptr;
        }
        std::lock_guard<std::mutex> guard(registry_mutex);
        live_contexts.insert(context);
        return context;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

int kro_ctx_set(void* handle, int option, int value) {
    FlushWakeups flush;
    Lock lock;
    Context* context = lock_context(handle, lock);
    if (context == nullptr) return fail(EFAULT);
    if (context->terminated()) return fail(KRO_ETERM);
    return guarded([&] { return context->set_option(option, value); });
}

int kro_ctx_term(void* handle) {
    FlushWakeups flush;
    Lock lock;
    Context* context = lock_context(handle, lock);
    if (context == nullptr) return fail(EFAULT);
    if (context->terminated()) return fail(KRO_ETERM);  // another thread is at it
    context->terminate(lock);
    lock.unlock();
    {
        std::lock_guard<std::mutex> guard(registry_mutex);
        live_contexts.erase(context);
        // Channels left open by a graceful close reach for the context no more.
        for (auto& [handle, entry] : live_channels)
            if (entry.channel && &entry.channel->context() == context) entry.gone = true;
        socket_closes.fetch_add(1, std::memory_order_release);  // threads' caches too
    }
    // A caller that found the context before it left the registry holds or
    // awaits its lock; let it finish before the context goes.
    lock.lock();
    lock.unlock();
    delete context;
    return 0;
}

void* kro_socket(void* handle, int type) {
    // The registry's lock is taken before the context's, as everywhere else:
    // taking it while holding the context's lock could deadlock against a
    // thread in lock_socket on a socket of this context.
    std::lock_guard<std::mutex> guard(registry_mutex);
    if (handle == nullptr || live_contexts.count(handle) == 0) {
        errno = EFAULT;
        return nullptr;
    }
    auto* context = static_cast<Context*>(handle);
    Lock lock(context->mutex());
    Context::Inside inside(*context);
    try {
        int err = 0;
        std::unique_ptr<Socket> made = kro::make_socket(*context, type, err);
        Socket* socket = made ? context->add_socket(std::move(made), err) : nullptr;
        if (socket == nullptr) {
            errno = err;
            return nullptr;
        }
        live_sockets.insert(socket);
        return socket;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

namespace {
// kro_close of a channel: its exchange ends, and it is freed.
int close_channel(void* handle) {
    ChannelEntry entry;
    FlushWakeups flush;
    Lock lock;
    {
        std::lock_guard<std::mutex> guard(registry_mutex);
        auto it = live_channels.find(handle);
        if (it == live_channels.end()) return kro::api::close_monitor(handle) ? 0 : fail(ENOTSOCK);
        entry = std::move(it->second);
        live_channels.erase(it);
        socket_closes.fetch_add(1, std::memory_order_release);
        // A channel whose socket closed holds nothing of it any more.
        if (entry.gone) return 0;
        lock = Lock(entry.channel->context().mutex());
    }
    return guarded([&] {
        Context::Inside inside(entry.channel->context());
        // A graceful close may have ended it since (its socket is gone).
        if (Socket* socket = entry.channel->socket()) socket->close_channel(*entry.channel);
        entry.channel.reset();
        return 0;
    });
}
}  // namespace

void* kro_channel(void* handle) {
    FlushWakeups flush;
    std::lock_guard<std::mutex> guard(registry_mutex);
    if (handle != nullptr && live_sockets.count(handle) == 0) {
        auto it = live_channels.find(handle);
        errno = it == live_channels.end() || it->second.gone ? ENOTSOCK : ENOTSUP;
        return nullptr;
    }
    if (handle == nullptr) {
        errno = ENOTSOCK;
        return nullptr;
    }
    auto* socket = static_cast<Socket*>(handle);
    Lock lock(socket->context().mutex());
    if (socket->context().terminated()) {
        errno = KRO_ETERM;
        return nullptr;
    }
    Context::Inside inside(socket->context());
    int err = 0;
    std::unique_ptr<Channel> channel = socket->open_channel(err);
    if (!channel) {
        errno = err;
        return nullptr;
    }
    Channel* made = channel.get();
    try {
        live_channels.emplace(made, ChannelEntry{std::move(channel), false});
    } catch (const std::bad_alloc&) {
        socket->close_channel(*made);
        errno = ENOMEM;
        return nullptr;
    }
    return made;
}

int kro_close(void* handle) {
    FlushWakeups flush;
    Lock lock;
    Socket* socket;
    {
        std::unique_lock<std::mutex> guard(registry_mutex);
        if (handle == nullptr) return fail(ENOTSOCK);
        if (live_sockets.count(handle) == 0) {
            guard.unlock();
            return close_channel(handle);
        }
        live_sockets.erase(handle);
        socket_closes.fetch_add(1, std::memory_order_release);
        socket = static_cast<Socket*>(handle);
        lock = Lock(socket->context().mutex());
        Context::Inside inside(socket->context());
        // Its channels are ended with it, but for those that a graceful
        // close lets finish (they are ended later, by their socket, and
        // here at the latest when the context is terminated).
        return guarded([&] {
            std::vector<Channel*> channels = socket->channels();
            socket->context().close_socket(socket);
            for (Channel* channel : channels)
                if (channel->socket() == nullptr) live_channels[channel].gone = true;
            return 0;
        });
    }
}

int kro_bind(void* handle, const char* endpoint) {
    return attach_endpoint(handle, endpoint, &Socket::bind);
}

int kro_connect(void* handle, const char* endpoint) {
    return attach_endpoint(handle, endpoint, &Socket::connect);
}

int kro_unbind(void* handle, const char* endpoint) {
    return attach_endpoint(handle, endpoint, &Socket::unbind);
}

int kro_disconnect(void* handle, const char* endpoint) {
    return attach_endpoint(handle, endpoint, &Socket::disconnect);
}

int kro_send(void* handle, const void* buffer, size_t length, int flags) {
    return send_frame(handle, buffer, length, flags, nullptr);
}

int kro_recv(void* handle, void* buffer, size_t length, int flags) {
    if (buffer == nullptr && length != 0) return fail(EFAULT);
    auto copy = [&](const kro::Frame& frame) {
        size_t n = frame.size < length ? frame.size : length;
        if (n != 0 && !frame.in_place) std::memcpy(buffer, frame.data, n);
        return 0;
    };
    return receive_frame(
        handle, flags, [&](Channel&, const kro::Frame& frame) { return copy(frame); }, copy, buffer,
        length);
}

int kro_setsockopt(void* handle, int option, const void* value, size_t length) {
    FlushWakeups flush;
    Lock lock;
    Target t;
    if (int err = lock_target(handle, lock, t)) {
        std::shared_ptr<kro::Monitor> monitor =
            err == ENOTSUP ? kro::api::find_monitor(handle) : nullptr;
        if (!monitor) return fail(err);
        return guarded(
            [&] { return kro::api::monitor_set_option(*monitor, option, value, length); });
    }
    if (t.channel->context().terminated()) return fail(KRO_ETERM);
    Context::Inside inside(t.channel->context());
    if (Channel::own_option(option))
        return guarded([&] { return t.channel->set_option(option, value, length); });
    if (t.is_channel) return fail(ENOTSUP);
    return guarded([&] { return t.socket()->set_option(option, value, length); });
}

int kro_getsockopt(void* handle, int option, void* value, size_t* length) {
    FlushWakeups flush;
    Lock lock;
    Target t;
    if (int err = lock_target(handle, lock, t)) {
        std::shared_ptr<kro::Monitor> monitor =
            err == ENOTSUP ? kro::api::find_monitor(handle) : nullptr;
        if (!monitor) return fail(err);
        return guarded(
            [&] { return kro::api::monitor_get_option(handle, *monitor, option, value, length); });
    }
    if (t.channel->context().terminated()) return fail(KRO_ETERM);
    Context::Inside inside(t.channel->context());
    if (Channel::own_option(option))
        return guarded([&] { return t.channel->get_option(option, value, length); });
    if (t.is_channel) return fail(ENOTSUP);
    return guarded([&] { return t.socket()->get_option(option, value, length); });
}

int kro_errno(void) { return errno; }

int kro_stat(void* handle, const char* name, uint64_t* value) {
    Lock lock;
    Target t;
    if (int err = lock_target(handle, lock, t)) return fail(err);
    if (t.is_channel || !kro::counting) return fail(ENOTSUP);
    if (name == nullptr) return fail(EINVAL);
    if (value == nullptr) return fail(EFAULT);
    return guarded([&] { return kro::stat(*t.socket(), name, *value); });
}

int kro_stats_text(void* handle, char* buffer, size_t* length) {
    Lock lock;
    Target t;
    if (int err = lock_target(handle, lock, t)) return fail(err);
    if (t.is_channel || !kro::counting) return fail(ENOTSUP);
    if (length == nullptr || (buffer == nullptr && *length != 0)) return fail(EFAULT);
    return guarded([&] {
        // The counts under the lock; their text, the longer part, without.
        kro::StatsSnapshot snapshot = kro::snapshot(*t.socket());
        lock.unlock();
        std::string text = kro::stats_text(snapshot);
        if (text.size() > *length) {
            *length = text.size();
            return ENOBUFS;
        }
        std::copy(text.begin(), text.end(), buffer);  // text, not a C string: no NUL
        *length = text.size();
        return 0;
    });
}

void* kro_monitor(void* handle) {
    FlushWakeups flush;
    Lock lock;
    Target t;
    if (int err = lock_target(handle, lock, t)) {
        errno = err;
        return nullptr;
    }
    if (t.is_channel) {
        errno = ENOTSUP;
        return nullptr;
    }
    Socket* socket = t.socket();
    if (socket->context().terminated()) {
        errno = KRO_ETERM;
        return nullptr;
    }
    try {
        auto monitor = std::make_shared<kro::Monitor>(socket);
        if (int err = monitor->error()) {
            errno = err;
            return nullptr;
        }
        socket->add_monitor(monitor);
        return kro::api::add_monitor(monitor);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

int kro_poll(kro_pollitem_t* items, int count, long timeout_ms) {
    FlushWakeups flush;
    if (count < 0) return fail(EINVAL);
    if (items == nullptr && count > 0) return fail(EFAULT);
    try {
        std::vector<kro::PollItem> polled(static_cast<size_t>(count));
        // The monitors among the items, by index: each waits as its
        // descriptor, with its socket's context driven meanwhile.
        std::vector<std::shared_ptr<kro::Monitor>> monitors;
        // The contexts of the items, each counted in for as long as the
        // wait lasts, so that none can be freed under it.
        std::vector<Context*> contexts;
        int gone = 0;
        {
            std::lock_guard<std::mutex> guard(registry_mutex);
            for (int i = 0; i < count; ++i) {
                void* handle = items[i].socket;
                kro::PollItem& item = polled[static_cast<size_t>(i)];
                item = {nullptr, items[i].fd, items[i].events, 0};
                if (handle == nullptr) continue;
                if (live_sockets.count(handle) != 0) {
                    item.channel = &static_cast<Socket*>(handle)->own();
                } else if (auto it = live_channels.find(handle); it != live_channels.end()) {
                    if (it->second.gone) {
                        item.fd = -1;  // nothing to wait for: it is over
                        item.gone = true;
                        ++gone;
                        continue;
                    }
                    item.channel = it->second.channel.get();
                } else if (auto monitor = kro::api::find_monitor(handle)) {
                    monitors.resize(static_cast<size_t>(count));
                    item.fd = monitor->fd();
                    item.events = KRO_POLLIN;
                    Socket* socket = monitor->socket();
                    // Checked under the registry's lock: a socket being
                    // closed has left live_sockets before it ends.
                    if (socket != nullptr && live_sockets.count(socket) != 0)
                        item.drives = &socket->context();
                    monitors[static_cast<size_t>(i)] = std::move(monitor);
                    if (item.drives == nullptr) continue;
                } else {
                    for (Context* c : contexts) {
                        Lock lock(c->mutex());
                        c->leave_call();
                        c->end_call();
                    }
                    return fail(ENOTSOCK);
                }
                Context* c = item.channel != nullptr ? &item.channel->context() : item.drives;
                if (std::find(contexts.begin(), contexts.end(), c) == contexts.end()) {
                    contexts.push_back(c);
                    Lock lock(c->mutex());
                    c->begin_call();
                    c->enter_call();
                }
            }
        }
        // A monitor with an event, or whose socket has closed, is ready now.
        for (const auto& monitor : monitors)
            if (monitor && monitor->events() != 0) ++gone;
        int ready = 0;
        int err = kro::poll_items(polled, gone > 0 ? 0 : timeout_ms, ready);
        for (Context* c : contexts) {
            Lock lock(c->mutex());
            c->leave_call();
            c->end_call();
        }
        if (!monitors.empty()) {
            // A monitor's events are its queue's, not its descriptor's.
            ready = 0;
            for (int i = 0; i < count; ++i) {
                kro::PollItem& item = polled[static_cast<size_t>(i)];
                if (const auto& monitor = monitors[static_cast<size_t>(i)])
                    item.revents =
                        static_cast<short>(monitor->events() & (items[i].events | KRO_POLLERR));
                if (item.revents != 0 || item.gone) ++ready;
            }
            gone = 0;
        }
        for (int i = 0; i < count; ++i) {
            const kro::PollItem& item = polled[static_cast<size_t>(i)];
            items[i].revents = item.gone ? static_cast<short>(KRO_POLLERR) : item.revents;
        }
        return err == 0 ? ready + gone : fail(err);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

int kro_msg_init(kro_msg_t* msg) {
    if (msg == nullptr) return fail(EFAULT);
    kro::msg::init(msg);
    return 0;
}

int kro_msg_init_size(kro_msg_t* msg, size_t size) {
    if (msg == nullptr) return fail(EFAULT);
    return kro::msg::init_size(msg, size) ? 0 : fail(ENOMEM);
}

int kro_msg_recv(kro_msg_t* msg, void* handle, int flags) {
    if (!kro::msg::valid(msg)) return fail(EFAULT);
    return receive_frame(
        handle, flags,
        [&](Channel& channel, const kro::Frame& frame) {
            if (frame.size <= kro::msg::inline_max) {
                kro::msg::assign_inline(msg, frame.data, frame.size);
                return 0;
            }
            // A reference into the received message's bytes: no copy.
            kro::Shared owner = channel.share_current();
            if (!owner) return ENOMEM;
            kro::msg::assign_shared(msg, std::move(owner), frame.data, frame.size);
            return 0;
        },
        [&](const kro::Frame& frame) {
            // An event's text, copied into a frame of the message's own
            // (the frame it held is released only once that could be had).
            kro_msg_t made;
            if (!kro::msg::init_size(&made, frame.size)) return ENOMEM;
            std::memcpy(kro::msg::data(&made), frame.data, frame.size);
            kro::msg::close(msg);
            std::memcpy(msg, &made, sizeof made);  // a message moves as its bytes
            return 0;
        });
}

int kro_msg_send(kro_msg_t* msg, void* handle, int flags) {
    if (!kro::msg::valid(msg)) return fail(EFAULT);
    kro::Shared owner = kro::msg::owner(msg);
    int n = send_frame(handle, kro::msg::data(msg), kro::msg::size(msg), flags,
                       owner ? &owner : nullptr);
    if (n >= 0) kro::msg::clear(msg);  // its bytes now belong to the library
    return n;
}

void* kro_msg_data(kro_msg_t* msg) {
    if (!kro::msg::valid(msg)) {
        errno = EFAULT;
        return nullptr;
    }
    return kro::msg::data(msg);
}

size_t kro_msg_size(kro_msg_t* msg) {
    if (!kro::msg::valid(msg)) {
        errno = EFAULT;
        return 0;
    }
    return kro::msg::size(msg);
}

int kro_msg_close(kro_msg_t* msg) {
    if (!kro::msg::valid(msg)) return fail(EFAULT);
    kro::msg::close(msg);
    return 0;
}

}  // extern "C"
