// api.cpp - the C entry points: check handles and arguments, set errno,
// call the core.  No exception leaves this file.
//
// Handles are the core's own object addresses, checked against a registry of
// live contexts and sockets, so that a stale or foreign handle fails with an
// error instead of being dereferenced.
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

#include "core/context.hpp"
#include "core/msg.hpp"
#include "core/poll.hpp"
#include "core/socket.hpp"
#include "kro.h"
#include "patterns/patterns.hpp"

using kro::Context;
using kro::Lock;
using kro::Socket;

namespace {

std::mutex registry_mutex;
std::unordered_set<void*> live_contexts;
std::unordered_set<void*> live_sockets;

int fail(int err) {
    errno = err;
    return -1;
}

// Counts socket closes, so that a thread's cache of handles it found live
// knows when it may be out of date.
std::atomic<uint64_t> socket_closes{0};

// The few socket handles this thread found live most recently, valid while
// no socket has been closed since.  It spares the message path the
// registry's lock and look-up.  A socket closed by another thread while this
// one uses it is outside the interface (a socket is used by one thread at a
// time); a close that happens before a use, as the program orders them, is
// seen through the counter.
struct HandleCache {
    static constexpr int size = 4;
    void* handles[size] = {};
    uint64_t closes = 0;
    int next = 0;

    bool holds(void* handle, uint64_t now) const {
        if (closes != now) return false;
        for (void* h : handles)
            if (h == handle) return true;
        return false;
    }
    void add(void* handle, uint64_t now) {
        if (closes != now) {
            *this = HandleCache{};
            closes = now;
        }
        handles[next] = handle;
        next = (next + 1) % size;
    }
};
thread_local HandleCache handle_cache;

// A live socket's lock and object, or an empty lock when the handle is not
// a live socket.  On the slow path the context's lock is taken while the
// registry's is held, so that the socket cannot be closed in between.
Socket* lock_socket(void* handle, Lock& lock) {
    if (handle == nullptr) return nullptr;
    uint64_t closes = socket_closes.load(std::memory_order_acquire);
    if (handle_cache.holds(handle, closes)) {
        auto* socket = static_cast<Socket*>(handle);
        lock = Lock(socket->context().mutex());
        return socket;
    }
    std::lock_guard<std::mutex> guard(registry_mutex);
    if (live_sockets.count(handle) == 0) return nullptr;
    auto* socket = static_cast<Socket*>(handle);
    lock = Lock(socket->context().mutex());
    handle_cache.add(handle, closes);
    return socket;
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

// Receives one frame on `handle` and hands it to `deliver(socket, frame)`,
// which returns 0 or an error code; `into`/`room` is the caller's buffer for
// the frame, if any.  Returns the frame's size or -1.
template <typename Deliver>
int receive_frame(void* handle, int flags, Deliver&& deliver, void* into = nullptr,
                  size_t room = 0) {
    Lock lock;
    Socket* socket = lock_socket(handle, lock);
    if (socket == nullptr) return fail(ENOTSOCK);
    if (flags != 0) return fail(EINVAL);
    if (socket->context().terminated()) return fail(KRO_ETERM);
    try {
        kro::Frame frame;
        if (int err = socket->receive(lock, frame, static_cast<uint8_t*>(into), room))
            return fail(err);
        int err = deliver(*socket, frame);
        socket->frame_consumed();
        if (err != 0) return fail(err);
        if (frame.size > static_cast<size_t>(INT_MAX)) return fail(EOVERFLOW);
        return static_cast<int>(frame.size);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

// kro_bind and kro_connect: `op` is Socket::bind or Socket::connect.
int attach_endpoint(void* handle, const char* endpoint, int (Socket::*op)(const char*)) {
    Lock lock;
    Socket* socket = lock_socket(handle, lock);
    if (socket == nullptr) return fail(ENOTSOCK);
    if (socket->context().terminated()) return fail(KRO_ETERM);
    return guarded([&] {
        int err = (socket->*op)(endpoint);
        if (err == 0) socket->context().wake();  // a new connection or timer to look at
        return err;
    });
}

// kro_send and kro_msg_send: `owner`, when given, shares the frame's bytes.
int send_frame(void* handle, const void* buffer, size_t length, int flags,
               const kro::Shared* owner) {
    Lock lock;
    Socket* socket = lock_socket(handle, lock);
    if (socket == nullptr) return fail(ENOTSOCK);
    if (buffer == nullptr && length != 0) return fail(EFAULT);
    if ((flags & ~KRO_SEND_MORE) != 0 || length > static_cast<size_t>(INT_MAX)) return fail(EINVAL);
    if (socket->context().terminated()) return fail(KRO_ETERM);
    return guarded([&] { return socket->send(lock, buffer, length, flags, owner); },
                   static_cast<int>(length));
}

}  // namespace

extern "C" {

void* kro_ctx_new(void) {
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

int kro_ctx_term(void* handle) {
    Lock lock;
    Context* context = lock_context(handle, lock);
    if (context == nullptr) return fail(EFAULT);
    if (context->terminated()) return fail(KRO_ETERM);  // another thread is at it
    context->terminate(lock);
    lock.unlock();
    {
        std::lock_guard<std::mutex> guard(registry_mutex);
        live_contexts.erase(context);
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

int kro_close(void* handle) {
    Lock lock;
    Socket* socket;
    {
        std::lock_guard<std::mutex> guard(registry_mutex);
        if (handle == nullptr || live_sockets.erase(handle) == 0) return fail(ENOTSOCK);
        socket_closes.fetch_add(1, std::memory_order_release);
        socket = static_cast<Socket*>(handle);
        lock = Lock(socket->context().mutex());
    }
    Context& context = socket->context();
    return guarded([&] {
        context.close_socket(socket);
        return 0;
    });
}

int kro_bind(void* handle, const char* endpoint) {
    return attach_endpoint(handle, endpoint, &Socket::bind);
}

int kro_connect(void* handle, const char* endpoint) {
    return attach_endpoint(handle, endpoint, &Socket::connect);
}

int kro_send(void* handle, const void* buffer, size_t length, int flags) {
    return send_frame(handle, buffer, length, flags, nullptr);
}

int kro_recv(void* handle, void* buffer, size_t length, int flags) {
    if (buffer == nullptr && length != 0) return fail(EFAULT);
    return receive_frame(
        handle, flags,
        [&](Socket&, const kro::Frame& frame) {
            size_t n = frame.size < length ? frame.size : length;
            if (n != 0 && !frame.in_place) std::memcpy(buffer, frame.data, n);
            return 0;
        },
        buffer, length);
}

int kro_setsockopt(void* handle, int option, const void* value, size_t length) {
    Lock lock;
    Socket* socket = lock_socket(handle, lock);
    if (socket == nullptr) return fail(ENOTSOCK);
    if (socket->context().terminated()) return fail(KRO_ETERM);
    return guarded([&] { return socket->set_option(option, value, length); });
}

int kro_getsockopt(void* handle, int option, void* value, size_t* length) {
    Lock lock;
    Socket* socket = lock_socket(handle, lock);
    if (socket == nullptr) return fail(ENOTSOCK);
    if (socket->context().terminated()) return fail(KRO_ETERM);
    return guarded([&] { return socket->get_option(option, value, length); });
}

int kro_errno(void) { return errno; }

int kro_poll(kro_pollitem_t* items, int count, long timeout_ms) {
    if (count < 0) return fail(EINVAL);
    if (items == nullptr && count > 0) return fail(EFAULT);
    try {
        std::vector<kro::PollItem> polled(static_cast<size_t>(count));
        {
            std::lock_guard<std::mutex> guard(registry_mutex);
            for (int i = 0; i < count; ++i) {
                void* handle = items[i].socket;
                if (handle != nullptr && live_sockets.count(handle) == 0) return fail(ENOTSOCK);
                polled[static_cast<size_t>(i)] = {static_cast<Socket*>(handle), items[i].fd,
                                                  items[i].events, 0};
            }
        }
        int ready = 0;
        int err = kro::poll_items(polled, timeout_ms, ready);
        for (int i = 0; i < count; ++i) items[i].revents = polled[static_cast<size_t>(i)].revents;
        return err == 0 ? ready : fail(err);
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
    return receive_frame(handle, flags, [&](Socket& socket, const kro::Frame& frame) {
        if (frame.size <= kro::msg::inline_max) {
            kro::msg::assign_inline(msg, frame.data, frame.size);
            return 0;
        }
        // A reference into the received message's bytes: no copy.
        kro::Shared owner = socket.share_current();
        if (!owner) return ENOMEM;
        kro::msg::assign_shared(msg, std::move(owner), frame.data, frame.size);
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
