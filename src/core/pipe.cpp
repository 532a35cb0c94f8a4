// pipe.cpp - one connection's output queue and input decoding.
#include "core/pipe.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/context.hpp"
#include "core/recycle.hpp"
#include "event/wakeup.hpp"
#include "kro.h"

namespace kro {

namespace {
constexpr int max_iov = 64;
// Frame bytes the kernel did not take are copied into the queue in slices of
// at least this much, doubling while the kernel takes nothing in between.
constexpr size_t first_slice = size_t{128} * 1024;

// sendmsg without SIGPIPE; the count written, or -1 with errno.
ssize_t write_vec(int fd, iovec* iov, int count) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    ssize_t n;
    do {
        n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

// recv on a descriptor that is itself blocking; `wait` says whether to block.
ssize_t receive_some(int fd, void* buf, size_t n, bool wait) {
    ssize_t got;
    do {
        got = ::recv(fd, buf, n, wait ? 0 : MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got;
}

std::string wire_fault(wire::Fault fault) {
    switch (fault) {
    case wire::Fault::not_greeting:
        return "not a peer of this protocol (its first bytes are no greeting)";
    case wire::Fault::version:
        return "a peer of another version of the wire format";
    case wire::Fault::too_large:
        return "a message over the size limit (KRO_OPTION_MAX_MESSAGE_SIZE)";
    case wire::Fault::memory:
        return "out of memory";
    default:
        return "a frame the wire format does not allow";
    }
}
}  // namespace

Pipe::Pipe(Context& context, int fd, int own_type, uint64_t max_message, size_t receive_hwm,
           std::unique_ptr<transport::Stream> stream)
    : linger_timer([this] { context_.linger_over(shared_from_this()); }),
      context_(context),
      fd_(fd),
      receive_hwm_(receive_hwm),
      handshake_timer_([this] {
          std::shared_ptr<Pipe> self = shared_from_this();
          note_fault(securing_ ? "TLS handshake not done within the handshake time-out"
                               : "no greeting within the handshake time-out");
          kill();
          context_.pipe_changed(self);
      }),
      heartbeat_timer_([this] { heartbeat_due(); }),
      decoder_(max_message),
      stream_(std::move(stream)),
      securing_(stream_ != nullptr) {
    set_max_message(max_message);
    uint8_t greeting[wire::greeting_size];
    wire::encode_greeting(greeting, own_type);
    if (!out_.copy(greeting, sizeof greeting)) dead_ = true;
    // A peer in this same process is read by this process's own calls, and
    // perhaps by this very thread: see queue_copy.
    ucred peer{};
    socklen_t length = sizeof peer;
    peer_in_process_ =
        ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == ::getpid();
}

Pipe::~Pipe() {
    if (unwatched_) context_.rewatched(this);
    watch_.stop();
    stream_.reset();  // it may say goodbye on the connection first
    ::close(fd_);
}

ssize_t Pipe::write_out(iovec* iov, int count) {
    if (stream_ == nullptr) [[likely]]
        return write_vec(fd_, iov, count);
    return write_stream(iov, count);
}

ssize_t Pipe::read_some(void* buf, size_t n) {
    if (stream_ == nullptr) [[likely]]
        return receive_some(fd_, buf, n, false);
    return read_stream(buf, n);
}

void Pipe::kill() {
    dead_ = true;
    watch_.stop();
    handshake_timer_.cancel();
    heartbeat_timer_.cancel();
    if (unwatched_) {
        unwatched_ = false;
        context_.rewatched(this);
    }
}

void Pipe::unwatch_if_idle() {
    // A stream may hold input that only the loop's round finds (see post).
    if (unwatched_ || dead_ || !out_.empty() || !watch_.active() || !context_.may_unwatch() ||
        stream_)
        return;
    watch_.stop();
    unwatched_ = true;
    context_.unwatched(this);
}

void Pipe::rewatch() {
    unwatched_ = false;
    reads_outside_ = 0;
    start_watch();
}

bool Pipe::start_watch() {
    if (dead_) return false;
    if (watch_.start(context_.loop(), fd_, *this, EPOLLIN) != 0) {
        kill();
        return false;
    }
    sync_interest();
    return !dead_;
}

// ---- liveness --------------------------------------------------------------

void Pipe::start_liveness(const Liveness& liveness) {
    if (liveness.handshake_timeout > 0 && !decoder_.greeted())
        handshake_timer_.start_after_ms(context_.loop().timers(), liveness.handshake_timeout);
    set_heartbeats(liveness.heartbeat_interval, liveness.heartbeat_timeout);
}

void Pipe::set_heartbeats(int interval_ms, int timeout_ms) {
    heartbeat_interval_ = interval_ms;
    // A time-out no longer than the interval would drop a peer before it
    // could answer a ping: it counts as twice the interval.
    heartbeat_timeout_ = timeout_ms == 0             ? 3 * interval_ms
                         : timeout_ms <= interval_ms ? 2 * interval_ms
                                                     : timeout_ms;
    ping_outstanding_ = false;
    if (dead_ || interval_ms <= 0) {
        heartbeat_timer_.cancel();
        return;
    }
    last_received_ = Clock::now();
    heartbeat_timer_.start_after_ms(context_.loop().timers(), interval_ms);
}

void Pipe::heartbeat_due() {
    std::shared_ptr<Pipe> self = shared_from_this();  // a dead peer is dropped below
    // What arrived while this thread was away counts: read it first.
    read_input();
    if (!dead_) {
        using std::chrono::milliseconds;
        auto now = Clock::now();
        milliseconds interval(heartbeat_interval_);
        milliseconds answer_wait = milliseconds(heartbeat_timeout_) - interval;
        Clock::time_point next;
        if (ping_outstanding_) {
            // Dead when nothing came for the time-out and the ping has gone
            // unanswered for as long as it had to be answered in: a pause of
            // this thread's own then never passes for a dead peer.
            next = std::max(last_received_ + milliseconds(heartbeat_timeout_),
                            ping_sent_at_ + answer_wait);
            if (now >= next) {
                note_fault("no heartbeat within the heartbeat time-out (" +
                           std::to_string(heartbeat_timeout_) + " ms)");
                kill();
            }
        } else if (mid_message_) {
            // A ping may not go between the frames of a message: it goes
            // at the first heartbeat after the message's last frame.
            next = now + interval;
        } else if (now - last_received_ >= interval) {
            uint8_t ping[wire::control_size];
            wire::encode_ping(ping);
            if (queue_control(ping)) {
                ping_outstanding_ = true;
                ping_sent_at_ = now;
                flush();
            }
            next = std::max(last_received_ + milliseconds(heartbeat_timeout_), now + answer_wait);
        } else {
            next = last_received_ + interval;
        }
        if (!dead_) heartbeat_timer_.start(context_.loop().timers(), next);
    }
    context_.pipe_changed(self);
    sync_interest();
}

void Pipe::note_liveness() {
    if (heartbeat_interval_ > 0) {
        last_received_ = Clock::now();
        ping_outstanding_ = false;
    }
    if (handshake_timer_.armed() && decoder_.greeted()) handshake_timer_.cancel();
    if (decoder_.pings() != 0) {
        // One pong answers every ping read so far, and only when nothing
        // else is queued (bytes already on their way show life as well): a
        // peer that pings and does not read cannot pile up pongs here.
        decoder_.take_pings();
        if (!out_.empty() || broken() || mid_message_) return;
        uint8_t pong[wire::control_size];
        wire::encode_pong(pong);
        if (queue_control(pong)) flush();
    }
}

void Pipe::sync_interest() {
    if (dead_) return;
    uint32_t events = 0;
    if (stream_ != nullptr) [[unlikely]] {
        events = stream_interest();
    } else {
        if ((owner == nullptr || wants_input()) && !read_blocked) events |= EPOLLIN;
        if ((!out_.empty() || connecting) && !broken_) events |= EPOLLOUT;
    }
    if (unwatched_) {
        // Queued output needs the loop to flush it.
        if (events & EPOLLOUT) {
            context_.rewatched(this);
            rewatch();
        }
        return;
    }
    if (watch_.active() && !watch_.set(events)) kill();
}

void Pipe::on_events(uint32_t events) {
    std::shared_ptr<Pipe> self = shared_from_this();  // handlers below may drop the pipe
    if (dead_) return;
    reads_outside_ = 0;
    if (stream_ != nullptr) [[unlikely]] {
        // A stream's read may wait for output and its write for input (a
        // key update to answer while the kernel is full, say); a read
        // posted for input the stream holds comes as EPOLLIN.
        posted_ = false;
        if ((events & EPOLLOUT) && read_wants_ == transport::Want::output) events |= EPOLLIN;
        if ((events & EPOLLIN) && write_wants_ == transport::Want::input) events |= EPOLLOUT;
    } else if (connecting && (events & EPOLLOUT) && !(events & (EPOLLERR | EPOLLHUP))) {
        connecting = false;
    }
    if (events & EPOLLOUT) flush();
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !read_blocked) {
        // A peer gone is reported whatever the interest; its last messages
        // are read even beyond the high-water mark, so that the end is seen.
        read_input((events & (EPOLLHUP | EPOLLERR)) != 0);
    }
    context_.pipe_changed(self);
    sync_interest();
}

void Pipe::drop_input_beyond(size_t keep) {
    for (size_t i = keep; i < inbox_.size(); ++i) inbox_bytes_ -= charge(inbox_[i]);
    inbox_.resize(keep);
    decode_unread();
}

void Pipe::decode_unread() {
    if (!dead_ && !take_unread(false)) return;
    sync_interest();
}

bool Pipe::take_unread(bool unbounded) {
    if (unread_.empty()) return true;
    Bytes waiting = std::move(unread_);
    bool ok = take_in(waiting.data(), waiting.size(), unbounded);
    recycle::give(std::move(waiting));
    return ok;
}

void Pipe::count_delivered() {
    if (connecting && stream_ && decoder_.greeted()) connecting = false;  // see secure()
    size_t charged = decoder_.take_delivered_charge();
    if (owner == nullptr) {
        inbox_.clear();  // lingering: input is not wanted
    } else {
        inbox_bytes_ += charged;
    }
    took_bytes();
}

bool Pipe::take_in(const uint8_t* p, size_t n, bool unbounded) {
    size_t room = unbounded ? SIZE_MAX : receive_hwm_ - std::min(inbox_.size(), receive_hwm_);
    size_t used = 0;
    if (!decoder_.feed_some(p, n, inbox_, room, used)) {
        note_fault(wire_fault(decoder_.fault()));
        return fail();
    }
    count_delivered();
    if (used < n) {
        // The inbox is full: the rest waits here, in order, until it has room.
        if (unread_.capacity() == 0) unread_ = recycle::bytes(n - used);
        if (!unread_.append(p + used, n - used)) return fail();
    }
    return true;
}

void Pipe::set_receive_hwm(size_t hwm) {
    receive_hwm_ = hwm;
    sync_interest();
}

bool Pipe::fail_output() {
    note_fault(stream_ ? stream_->reason() : kro_strerror(errno));
    broken_ = true;
    out_.clear();
    sync_interest();
    return false;
}

bool Pipe::fail() {
    note_fault("out of memory");  // unless a reason was given before
    kill();
    out_.clear();
    return false;
}

bool Pipe::queue_control(const uint8_t frame[wire::control_size]) {
    return out_.copy(frame, wire::control_size) || fail();
}

size_t Pipe::write_direct(const uint8_t* p, size_t n) {
    if (!out_.empty() || n == 0 || writing_) return 0;
    iovec iov{const_cast<uint8_t*>(p), n};
    ssize_t written = write_out(&iov, 1);
    if (written < 0) {
        if (errno != EAGAIN) fail_output();
        return 0;
    }
    return static_cast<size_t>(written);
}

size_t Pipe::write_reading_here(const uint8_t* p, size_t n) {
    // The context is moved on as a wait would move it, without sleeping:
    // the reader takes what the kernel holds into the message it is
    // building (the copy out of the kernel it needs anyway), and the kernel
    // has room again.  (The sending socket keeps this pipe alive meanwhile,
    // should the context drop it.)
    size_t written = 0;
    while (written < n && out_.empty() && !broken()) {
        context_.poll_now();
        size_t w = write_direct(p + written, n - written);
        if (w == 0) break;  // nobody took anything: a reader at its high-water mark, or elsewhere
        written += w;
    }
    return written;
}

bool Pipe::queue_copy(const uint8_t* p, size_t n) {
    if (peer_in_process_) {
        size_t direct = write_reading_here(p, n);
        p += direct;
        n -= direct;
        if (broken()) return true;
    }
    // The reader at the other end drains the kernel while this thread
    // copies: after each slice the kernel is offered what is queued, and
    // once the queue is empty again the rest goes straight from the
    // caller's bytes.  When the kernel takes nothing in between, slices
    // double, so that a reader that is not there costs few system calls.
    size_t slice = first_slice;
    while (n > 0) {
        size_t take = std::min(slice, n);
        if (!out_.copy(p, take, n)) return fail();
        p += take;
        n -= take;
        if (n == 0) break;
        size_t before = out_.size();
        if (!flush()) return true;  // broken: the rest is dropped with the message
        size_t direct = write_direct(p, n);
        p += direct;
        n -= direct;
        slice = out_.size() + direct < before ? first_slice : slice * 2;
    }
    return true;
}

bool Pipe::send_whole(const uint8_t* data, size_t size) {
    if (!out_.empty() && !broken()) flush();
    if (broken()) return false;
    size_t written = write_direct(data, size);
    if (broken()) return false;
    if (written < size) {
        if (!queue_copy(data + written, size - written)) return true;  // dead: lost
        if (!out_.empty()) out_.end_message();
        sync_interest();
    }
    return true;
}

bool Pipe::send_unlocked(event::Lock& lock, Bytes& flat, const uint8_t* data, size_t size,
                         uint32_t id) {
    uint8_t header[wire::max_header_size];
    const size_t header_size = flat.empty() ? wire::encode_first_header(header, false, size, id)
                                            : wire::encode_header(header, false, size);
    iovec iov[3];
    int count = 0;
    if (!flat.empty()) iov[count++] = {flat.data(), flat.size()};
    iov[count++] = {header, header_size};
    if (size != 0) iov[count++] = {const_cast<uint8_t*>(data), size};
    const size_t total = flat.size() + header_size + size;
    writing_ = true;
    lock.unlock();
    event::flush_wakeups();
    ssize_t n = write_vec(fd_, iov, count);
    int err = errno;
    lock.lock();
    writing_ = false;
    if (n < 0) {
        if (err != EAGAIN) {
            fail_output();
            return false;  // nothing written: the message goes elsewhere
        }
        n = 0;
    }
    flat.clear();
    if (dead_) return true;  // dropped meanwhile, and the message with it
    auto written = static_cast<size_t>(n);
    if (written < total) {
        // The rest goes first, before what others queued meanwhile.
        Bytes rest = recycle::bytes(total - written);
        size_t skip = written;
        bool ok = rest.reserve(total - written);
        for (int i = 0; ok && i < count; ++i) {
            size_t len = iov[i].iov_len;
            if (skip >= len) {
                skip -= len;
                continue;
            }
            ok = rest.append(static_cast<uint8_t*>(iov[i].iov_base) + skip, len - skip);
            skip = 0;
        }
        if (!ok || !out_.prepend_message(rest.data(), rest.size())) {
            fail();
            return true;
        }
        recycle::give(std::move(rest));
    }
    if (!out_.empty()) flush();
    sync_interest();
    return true;
}

bool Pipe::send(Bytes& flat, Outbox& head, const uint8_t* data, size_t size, bool more, uint32_t id,
                const Shared* owner) {
    const bool begins = !mid_message_;
    const bool first = begins && flat.empty() && head.empty();
    if (!out_.empty() && !broken()) flush();  // what is queued goes first
    if (broken()) {
        if (begins) return false;
        flat.clear();
        head.clear();
        mid_message_ = more;
        return true;  // the message under way is lost with the connection
    }
    mid_message_ = more;
    uint8_t header[wire::max_header_size];
    const size_t header_size = first ? wire::encode_first_header(header, more, size, id)
                                     : wire::encode_header(header, more, size);
    size_t written = 0;
    if (out_.empty() && !writing_) {
        iovec iov[max_iov];
        size_t total = flat.size();
        int count = 0;
        if (!flat.empty()) iov[count++] = {flat.data(), flat.size()};
        if (!head.empty()) count += head.gather(iov + count, max_iov - 2 - count, total);
        bool whole_head = total == flat.size() + head.size();
        if (whole_head) {
            iov[count++] = {header, header_size};
            iov[count++] = {const_cast<uint8_t*>(data), size};
            total += header_size + size;
        }
        ssize_t n = total == 0 ? 0 : write_out(iov, count);
        if (n < 0) {
            if (errno != EAGAIN) {
                fail_output();
                if (begins) {
                    mid_message_ = false;
                    return false;
                }
                flat.clear();
                head.clear();
                return true;
            }
            n = 0;
        }
        written = static_cast<size_t>(n);
        if (whole_head && written == total) {
            flat.clear();
            head.clear();
            return true;
        }
    }
    // Queue what the kernel did not take: the held frames as they are (a
    // large flat buffer is taken over, not copied), then this frame's header
    // and payload.
    size_t from_flat = std::min(written, flat.size());
    written -= from_flat;
    if (flat.size() - from_flat > Outbox::coalesce_limit) {
        if (!out_.adopt(flat, from_flat)) return fail();
    } else {
        if (!out_.copy(flat.data() + from_flat, flat.size() - from_flat)) return fail();
        flat.clear();
    }
    size_t from_head = std::min(written, head.size());
    head.consume(from_head);
    written -= from_head;
    if (!out_.append(head)) return fail();
    size_t header_written = std::min(written, header_size);
    written -= header_written;
    if (!out_.copy(header + header_written, header_size - header_written)) return fail();
    const uint8_t* rest = data + written;
    size_t rest_size = size - written;
    bool ok = owner != nullptr ? (out_.share(*owner, rest, rest_size) || fail())
                               : queue_copy(rest, rest_size);
    if (!ok) return true;  // out of memory: the pipe is dead, the message lost
    if (!more && !out_.empty()) out_.end_message();
    sync_interest();
    return true;
}

bool Pipe::flush() {
    if (broken()) return false;
    if (writing_) return true;  // the writer flushes what came meanwhile
    if (securing_ && !secure()) return !broken();
    bool had_output = !out_.empty();
    while (!out_.empty()) {
        iovec iov[max_iov];
        size_t asked = 0;
        int count = out_.gather(iov, max_iov, asked);
        ssize_t n = write_out(iov, count);
        if (n < 0) return errno == EAGAIN ? true : fail_output();
        out_.consume(static_cast<size_t>(n));
        if (static_cast<size_t>(n) < asked) return true;  // the kernel is full
    }
    if (had_output) sync_interest();
    return true;
}

uint8_t* Pipe::scratch() {
    // On the heap rather than the stack or in static thread storage, so that
    // threads with small stacks, and programs that load the library late,
    // are not hurt.
    struct Buffer {
        uint8_t* bytes = nullptr;
        ~Buffer() { std::free(bytes); }
    };
    thread_local Buffer buffer;
    if (buffer.bytes == nullptr) buffer.bytes = static_cast<uint8_t*>(std::malloc(scratch_size));
    // The analyzer takes the thread-exit destructor above for a free on this
    // path.
    return buffer.bytes;  // NOLINT(clang-analyzer-unix.Malloc)
}

bool Pipe::read_input(bool even_when_full) {
    if (dead_) return false;
    if (reading_) return true;  // another thread is reading it now
    if (securing_ && !secure()) return !dead_;
    // Bounded per call so that one busy peer cannot hold the wait forever,
    // and stopped at the receive high-water mark.
    const bool unbounded = even_when_full || owner == nullptr;
    if (!unread_.empty()) {
        // What was read before the inbox filled up comes first.
        if (!unbounded && !wants_input()) return synced();
        if (!take_unread(unbounded)) return false;
        if (!unread_.empty()) return synced();
    }
    // A stream hands out a record at most per read: more rounds for it.
    const int rounds = stream_ ? 64 : 16;
    for (int round = 0; round < rounds && unread_.empty() && (unbounded || wants_input());
         ++round) {
        ssize_t n;
        size_t asked;
        if (decoder_.payload_remaining() >= scratch_size) {
            // Large payload: read straight into the message being built.
            auto space = decoder_.payload_space(std::max(scratch_size, size_t(4) << 20));
            if (space.empty()) return fail();
            asked = space.size();
            n = read_some(space.data(), space.size());
            if (n > 0) {
                decoder_.payload_filled(static_cast<size_t>(n), inbox_);
                count_delivered();
            }
        } else {
            uint8_t* buf = scratch();
            if (buf == nullptr) return fail();
            asked = scratch_size;
            if (event::Lock* lock = event::handler_lock();
                lock != nullptr && owner != nullptr && owner->has_channels() && !stream_) {
                // Other threads' channels share this socket: they go on
                // while this one reads.
                reading_ = true;
                lock->unlock();
                event::flush_wakeups();
                n = receive_some(fd_, buf, scratch_size, false);
                int err = errno;
                lock->lock();
                reading_ = false;
                errno = err;
                if (dead_) return false;
            } else {
                n = read_some(buf, scratch_size);
            }
            if (n > 0 && !take_in(buf, static_cast<size_t>(n), unbounded || owner == nullptr))
                return false;
        }
        if (n <= 0 && (n == 0 || errno != EAGAIN)) {
            note_read_fault(n);
            return fail();
        }
        if (n < 0) return synced();
        // A short read means the kernel had no more for now (a stream's
        // means that the record read was the last it holds).
        if (static_cast<size_t>(n) < asked && (!stream_ || !stream_->pending())) return synced();
    }
    return synced();
}

void Pipe::note_read_fault(ssize_t n) {
    if (stream_) {
        note_fault(stream_->reason(), n == 0);
    } else if (n == 0) {
        note_fault("connection closed by the peer", true);
    } else {
        // A reset is how a peer that closed with input unread, or was
        // killed, leaves: a close too.
        int err = errno;
        note_fault(kro_strerror(err), err == ECONNRESET);
    }
}

bool Pipe::synced() {
    // A stream may hold input that no descriptor signals: sync_interest
    // has the loop call the pipe again for it.
    if (!wants_input() || stream_) sync_interest();
    return true;
}

ssize_t Pipe::read_blocking(uint8_t* buf, size_t n) const {
    return receive_some(fd_, buf, n, true);
}

bool Pipe::set_read_timeout(int ms) {
    if (!blocking_) {
        // Once connected the descriptor may block: every other read and
        // write says MSG_DONTWAIT.  One look (and at most one change) per
        // connection, so the read itself costs no more than a recv.
        if (connecting) return false;
        int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0) return false;
        if ((flags & O_NONBLOCK) && ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
        blocking_ = true;
    }
    if (ms == read_timeout_ms_) return true;
    timeval tv{};  // zero: no bound
    if (ms > 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    }
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    read_timeout_ms_ = ms;
    return true;
}

bool Pipe::take_read(const uint8_t* buf, ssize_t n) {
    if (dead_) return false;
    if (n <= 0 && (n == 0 || errno != EAGAIN)) {
        note_read_fault(n);
        return fail();
    }
    if (n < 0) return true;
    if (!take_in(buf, static_cast<size_t>(n), owner == nullptr)) return false;
    return synced();
}

}  // namespace kro
