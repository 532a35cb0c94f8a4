// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
/*
 * fake_kro.cpp - the scripted stand-in for libkro (see fake_kro.hpp).
 *
 * Frames handed out through kro_msg_t sit at the very end of a mapping that
 * is followed by an inaccessible page, so a caller that reads one byte past
 * a frame faults at once, with or without a memory checker.  kro_recv fills
 * the part of the caller's buffer that the frame did not reach with 'Z', so
 * a caller that relies on bytes the frame did not carry sees them as junk.
 */
#include "fake_kro.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kro.h"

namespace fake {
namespace {

// Indexed by the value of Op, so the order must match the enumerators exactly: ctx_new is 0 and
// names the first entry, usleep is 16 and names the last. A new operation needs an entry at the
// same position in both lists, or scripts and records name the wrong call.
constexpr const char* kNames[] = {
    "kro_ctx_new",   "kro_ctx_term", "kro_socket",   "kro_bind",       "kro_connect",
    "kro_close",     "kro_send",     "kro_recv",     "kro_setsockopt", "kro_getsockopt",
    "kro_errno",     "kro_msg_init", "kro_msg_recv", "kro_msg_data",   "kro_msg_size",
    "kro_msg_close", "usleep",
};
constexpr int kOps = sizeof kNames / sizeof kNames[0];

// script and taken run in parallel: taken[i] tells whether script[i] has been handed out. Entries
// are marked rather than erased, so unused() can count what is left.
struct State {
    bool ready = false;
    std::vector<std::pair<Op, Reply>> script;
    std::vector<bool> taken;
    std::vector<Call> calls;
    int record_fd = -1;
    int last_error = 0;
    // Starts at 1 because id 0 stands for a null handle.
    int next_handle = 1;
};

/* Never destroyed: the fake works until the very end of the process. */
State& state() {
    static State* s = new State;
    return *s;
}

void load(Script script) {
    State& s = state();
    s.script = std::move(script.entries);
    // Sized from s.script, since script.entries has been moved from by now.
    s.taken.assign(s.script.size(), false);
}

/* A program linked with the fake takes its script from the environment. */
State& ready() {
    State& s = state();
    if (!s.ready) {
        // Set once, here or in reset(), so the environment is read at most once and cannot replace
        // a script that a test has loaded.
        s.ready = true;
        if (const char* text = std::getenv("KRO_FAKE_SCRIPT")) load(Script::parse(text));
        if (const char* fd = std::getenv("KRO_FAKE_RECORD_FD")) s.record_fd = std::atoi(fd);
    }
    return s;
}

// Only the addresses in this array matter, not its contents: a handle is the address at the offset
// of its id, which bounds the ids that id_of can map back to 4095.
char handle_slots[4096];

// Gives two digits per byte, so the result holds no space, semicolon or newline and stays a single
// word in a script or a record line.
std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned: where char is signed, a byte from 0x80 up would be negative
    // and index before the digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Undoes hex() pair by pair. A single digit left at the end is dropped, so "410" gives just "A".
std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

// Quotes and backslashes are escaped too, as \x22 and \x5c, so that text() can put the result
// between quotes without ambiguity.
std::string escape(std::string_view bytes) {
    std::string out;
    char tmp[8];
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(tmp, sizeof tmp, "\\x%02x", c);
            out += tmp;
        }
    }
    return out;
}

/* Splits "a b c" or "x;y" into its non-empty pieces. */
std::vector<std::string_view> split(std::string_view text, char sep) {
    // The pieces are views into text and must not outlive it. Empty pieces are dropped, so the ';'
    // that ends a script makes no extra entry.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t at = text.find(sep);
        std::string_view piece = text.substr(0, at);
        if (!piece.empty()) out.push_back(piece);
        // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
        // for ever.
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return out;
}

Op op_named(std::string_view name) {
    for (int i = 0; i < kOps; i++)
        if (name == kNames[i]) return static_cast<Op>(i);
    // Aborts instead of skipping the name: a misspelt operation would otherwise leave its calls on
    // default replies unnoticed.
    std::fprintf(stderr, "fake_kro: unknown operation '%.*s'\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
}

long number(std::string_view text) { return std::stol(std::string(text)); }

/* ---- frames held by kro_msg_t ---- */

struct Block {
    void* base;
    std::size_t mapped;
    unsigned char* data;
    std::size_t size;
};

// The caller owns the block and gives it to free_block. A failed mapping ends the process, so the
// result is never null.
Block* make_block(const std::string& bytes) {
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages. With 4096-byte pages a 10-byte frame gets a body of 4096 and its
    // data starts at offset 4086. An empty frame counts as 1 byte and still gets a page; its data
    // pointer is then non-null but points at the inaccessible page.
    std::size_t body = (std::max<std::size_t>(bytes.size(), 1) + page - 1) / page * page;
    void* base =
        mmap(nullptr, body + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED || mprotect(static_cast<char*>(base) + body, page, PROT_NONE) != 0) {
        std::perror("fake_kro: frame mapping");
        std::abort();
    }
    auto* block = new Block{base, body + page, nullptr, bytes.size()};
    // The end of the frame is pinned to the page boundary, not its start, so data can have any
    // alignment.
    block->data = static_cast<unsigned char*>(base) + body - bytes.size();
    std::memcpy(block->data, bytes.data(), bytes.size());
    return block;
}

void free_block(Block* block) {
    if (block) {
        munmap(block->base, block->mapped);
        delete block;
    }
}

// Marks a message that put_msg has filled in; get_msg treats a message without it as not
// initialised.
constexpr std::uint32_t kMsgMagic = 0x6b726f6d;

struct MsgState {
    std::uint32_t magic;
    Block* block;
};
// put_msg copies a whole MsgState into the caller's message, which must have room for it.
static_assert(sizeof(MsgState) <= sizeof(kro_msg_t));

// A null or unmarked message gives a zeroed state, so callers can test either magic or block. The
// copy goes through memcpy because the message is plain storage, not a MsgState object.
MsgState get_msg(const kro_msg_t* msg) {
    MsgState m{};
    if (msg) std::memcpy(&m, msg->_, sizeof m);
    if (m.magic != kMsgMagic) m = MsgState{};
    return m;
}

void put_msg(kro_msg_t* msg, MsgState m) { std::memcpy(msg->_, &m, sizeof m); }

std::uintptr_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

/* The shape every int-returning call takes. */
int finish_int(Call call, const Reply& reply, int rc) {
    call.r = rc;
    record(std::move(call), reply);
    return rc;
}

void* new_handle(Call call, const Reply& reply) {
    // Contexts and sockets share one numbering: a first context is 1 and its first socket 2. A
    // null reply uses up no number and is recorded with result 0.
    void* h = reply.null ? nullptr : handle(state().next_handle++);
    call.r = id_of(h);
    record(std::move(call), reply);
    return h;
}

// A null endpoint is recorded by the null flag with empty data, since a std::string cannot be
// built from a null pointer.
int endpoint_call(Op op, void* socket, const char* endpoint) {
    Reply r = next(op);
    return finish_int(Call{.op = op,
                           .h = id_of(socket),
                           .null = endpoint == nullptr,
                           .data = endpoint ? endpoint : ""},
                      r, r.rc.value_or(0));
}

}  // namespace

const char* op_name(Op op) { return kNames[static_cast<int>(op)]; }

Reply result(int rc) {
    Reply r;
    r.rc = rc;
    return r;
}

Reply fail(int err) {
    Reply r;
    r.rc = -1;
    r.err = err;
    return r;
}

Reply frame(std::string bytes) {
    Reply r;
    r.frame = std::move(bytes);
    return r;
}

Reply option(int value) {
    Reply r;
    r.value = value;
    return r;
}

Script& Script::then(Op op, Reply reply) {
    entries.emplace_back(op, std::move(reply));
    return *this;
}

// Writes just the fields that differ from a default Reply, which parse() fills in again. A recv
// with frame "hi" becomes "kro_recv frame=6869;". A result of 0 is still written when it was set,
// as it differs from an unset one.
std::string Script::text() const {
    std::string out;
    for (const auto& [op, r] : entries) {
        out += op_name(op);
        if (r.rc) out += " rc=" + std::to_string(*r.rc);
        if (r.err) out += " err=" + std::to_string(r.err);
        if (r.c_errno) out += " errno=" + std::to_string(*r.c_errno);
        if (r.null) out += " null=1";
        if (!r.frame.empty()) out += " frame=" + hex(r.frame);
        if (r.value) out += " value=" + std::to_string(r.value);
        if (r.length != sizeof(int)) out += " length=" + std::to_string(r.length);
        out += ';';
    }
    return out;
}

// Reads what text() writes. Missing keys keep their defaults and unknown keys are ignored, but an
// unknown operation aborts and a numeric key without a number makes the conversion throw.
Script Script::parse(std::string_view text) {
    Script script;
    for (std::string_view entry : split(text, ';')) {
        std::vector<std::string_view> words = split(entry, ' ');
        Reply r;
        for (std::size_t i = 1; i < words.size(); i++) {
            std::string_view w = words[i];
            std::size_t eq = w.find('=');
            std::string_view key = w.substr(0, eq);
            std::string_view val = eq == std::string_view::npos ? "" : w.substr(eq + 1);
            if (key == "rc") r.rc = static_cast<int>(number(val));
            else if (key == "err") r.err = static_cast<int>(number(val));
            else if (key == "errno") r.c_errno = static_cast<int>(number(val));
            else if (key == "null") r.null = val == "1";
            else if (key == "frame") r.frame = unhex(val);
            else if (key == "value") r.value = static_cast<int>(number(val));
            else if (key == "length") r.length = static_cast<std::size_t>(number(val));
        }
        script.then(op_named(words.at(0)), std::move(r));
    }
    return script;
}

std::string Call::text() const {
    return std::string(op_name(op)) + " h=" + std::to_string(h) + " a=" + std::to_string(a) +
           " b=" + std::to_string(b) + " null=" + (null ? "1" : "0") + " data=\"" + escape(data) +
           "\"";
}

// Data shorter than an int fills just the first bytes in memory and the rest stay 0; empty data
// gives 0.
int Call::value() const {
    int v = 0;
    std::memcpy(&v, data.data(), std::min(data.size(), sizeof v));
    return v;
}

// Data goes out in hex, so a newline inside it cannot end the record line early.
std::string Call::line() const {
    return std::string(op_name(op)) + " h=" + std::to_string(h) + " a=" + std::to_string(a) +
           " b=" + std::to_string(b) + " null=" + (null ? "1" : "0") + " p=" + std::to_string(p) +
           " r=" + std::to_string(r) + " data=" + hex(data) + "\n";
}

Call Call::parse_line(std::string_view line) {
    std::vector<std::string_view> words = split(line, ' ');
    Call c;
    c.op = op_named(words.at(0));
    for (std::size_t i = 1; i < words.size(); i++) {
        std::string_view w = words[i];
        std::size_t eq = w.find('=');
        std::string_view key = w.substr(0, eq);
        // For an empty "data=" word, eq + 1 equals the length of the word, and substr gives an
        // empty view.
        std::string_view val = w.substr(eq + 1);
        if (key == "h") c.h = static_cast<int>(number(val));
        else if (key == "a") c.a = number(val);
        else if (key == "b") c.b = number(val);
        else if (key == "null") c.null = val == "1";
        else if (key == "p") c.p = std::stoull(std::string(val));
        else if (key == "r") c.r = number(val);
        else if (key == "data") c.data = unhex(val);
    }
    return c;
}

std::vector<Call> parse_record(std::string_view text) {
    std::vector<Call> out;
    for (std::string_view line : split(text, '\n')) out.push_back(Call::parse_line(line));
    return out;
}

void* handle(int id) { return handle_slots + id; }

int id_of(const void* h) {
    if (!h) return 0;
    // The subtraction is unsigned: an address below the array wraps to a huge value, so one
    // comparison rejects both sides.
    auto at = addr(h) - addr(handle_slots);
    return at < sizeof handle_slots ? static_cast<int>(at) : -1;
}

void reset(Script script) {
    State& s = state();
    // Assigns into the same object, so a reference from calls() stays valid and now sees an empty
    // record. An earlier record descriptor is forgotten, not closed.
    s = State{};
    s.ready = true;
    load(std::move(script));
}

// Goes through ready() so that the environment is read first; otherwise the first call could
// replace fd with the one from KRO_FAKE_RECORD_FD.
void set_record_fd(int fd) { ready().record_fd = fd; }

const std::vector<Call>& calls() { return state().calls; }

std::size_t unused() {
    const State& s = state();
    return static_cast<std::size_t>(std::count(s.taken.begin(), s.taken.end(), false));
}

// Searches from the start and skips entries of other operations. With the script send, recv, send,
// a recv takes the second entry even if no send has come yet. The order between different
// operations is therefore not enforced.
Reply next(Op op) {
    State& s = ready();
    for (std::size_t i = 0; i < s.script.size(); i++) {
        if (!s.taken[i] && s.script[i].first == op) {
            s.taken[i] = true;
            return s.script[i].second;
        }
    }
    return Reply{};
}

void record(Call call, const Reply& reply) {
    State& s = ready();
    // The write and the allocations below can change errno, which the caller must not notice.
    int saved = errno;
    if (s.record_fd >= 0) {
        std::string line = call.line();
        const char* p = line.data();
        std::size_t left = line.size();
        // A write may take just part of the line, so the rest is sent again. On an error or a zero
        // count the line ends there and the call goes on.
        while (left > 0) {
            ssize_t n = write(s.record_fd, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    s.calls.push_back(std::move(call));
    /* errno as the reply says, and else as the caller left it. */
    errno = saved;
    // c_errno is applied after err and wins: with err=11 and errno=4, kro_errno later gives 11
    // while errno is 4.
    if (reply.err) {
        s.last_error = reply.err;
        errno = reply.err;
    }
    if (reply.c_errno) errno = *reply.c_errno;
}

}  // namespace fake

using fake::Call;
using fake::id_of;
using fake::Op;

extern "C" {

void* kro_ctx_new(void) {
    return fake::new_handle(Call{.op = Op::ctx_new}, fake::next(Op::ctx_new));
}

int kro_ctx_term(void* context) {
    fake::Reply r = fake::next(Op::ctx_term);
    return fake::finish_int(Call{.op = Op::ctx_term, .h = id_of(context)}, r, r.rc.value_or(0));
}

void* kro_socket(void* context, int type) {
    return fake::new_handle(Call{.op = Op::socket, .h = id_of(context), .a = type},
                            fake::next(Op::socket));
}

int kro_bind(void* socket, const char* endpoint) {
    return fake::endpoint_call(Op::bind, socket, endpoint);
}

int kro_connect(void* socket, const char* endpoint) {
    return fake::endpoint_call(Op::connect, socket, endpoint);
}

int kro_close(void* socket) {
    fake::Reply r = fake::next(Op::close);
    return fake::finish_int(Call{.op = Op::close, .h = id_of(socket)}, r, r.rc.value_or(0));
}

int kro_send(void* socket, const void* buffer, size_t length, int flags) {
    fake::Reply r = fake::next(Op::send);
    Call c{.op = Op::send,
           .h = id_of(socket),
           .a = flags,
           .b = static_cast<long>(length),
           .null = buffer == nullptr,
           .p = fake::addr(buffer)};
    // The bytes are copied because the buffer belongs to the caller. They are recorded even when
    // the reply makes the send fail.
    if (buffer) c.data.assign(static_cast<const char*>(buffer), length);
    return fake::finish_int(std::move(c), r, r.rc.value_or(static_cast<int>(length)));
}

int kro_recv(void* socket, void* buffer, size_t length, int flags) {
    fake::Reply r = fake::next(Op::recv);
    // The result is the full frame size, even when the buffer is shorter. With length 2 and frame
    // "abc", "ab" is copied and 3 returned; with length 8 the buffer holds "abcZZZZZ". A result of
    // -1 leaves the buffer untouched.
    int rc = r.rc.value_or(static_cast<int>(r.frame.size()));
    if (rc != -1 && buffer) {
        std::size_t n = std::min(length, r.frame.size());
        std::memcpy(buffer, r.frame.data(), n);
        // The fill stops at 1 MiB from the start of the buffer, however large a length the caller
        // states.
        std::size_t junk = std::min<std::size_t>(length, 1 << 20);
        if (junk > n) std::memset(static_cast<char*>(buffer) + n, 'Z', junk - n);
    }
    return fake::finish_int(Call{.op = Op::recv,
                                 .h = id_of(socket),
                                 .a = flags,
                                 .b = static_cast<long>(length),
                                 .null = buffer == nullptr,
                                 .p = fake::addr(buffer)},
                            r, rc);
}

int kro_setsockopt(void* socket, int option, const void* value, size_t length) {
    fake::Reply r = fake::next(Op::setsockopt);
    Call c{.op = Op::setsockopt,
           .h = id_of(socket),
           .a = option,
           .b = static_cast<long>(length),
           .null = value == nullptr,
           .p = fake::addr(value)};
    // At most 64 bytes of the value are kept, while b still records the full length passed in.
    if (value) c.data.assign(static_cast<const char*>(value), std::min<std::size_t>(length, 64));
    return fake::finish_int(std::move(c), r, r.rc.value_or(0));
}

int kro_getsockopt(void* socket, int option, void* value, size_t* length) {
    fake::Reply r = fake::next(Op::getsockopt);
    // Filled in before the reply is written, so b holds the length the caller passed, or -1 for a
    // null length pointer.
    Call c{.op = Op::getsockopt,
           .h = id_of(socket),
           .a = option,
           .b = length ? static_cast<long>(*length) : -1,
           .null = value == nullptr,
           .p = fake::addr(value)};
    int rc = r.rc.value_or(0);
    // Nothing is written unless there is room for an int. Exactly one int is then copied, whatever
    // length the reply reports back.
    if (rc == 0 && value && length && *length >= sizeof(int)) {
        std::memcpy(value, &r.value, sizeof(int));
        *length = r.length;
    }
    return fake::finish_int(std::move(c), r, rc);
}

int kro_errno(void) {
    fake::Reply r = fake::next(Op::errno_);
    // last_error is read before record() runs, so an err in this reply shows up in the next
    // kro_errno, not in this one.
    return fake::finish_int(Call{.op = Op::errno_}, r, r.rc.value_or(fake::state().last_error));
}

int kro_msg_init(kro_msg_t* msg) {
    fake::Reply r = fake::next(Op::msg_init);
    // The message gets an empty block whatever result is scripted, so its data pointer is non-null
    // and its size 0.
    if (msg) fake::put_msg(msg, {fake::kMsgMagic, fake::make_block("")});
    return fake::finish_int(Call{.op = Op::msg_init, .p = fake::addr(msg)}, r, r.rc.value_or(0));
}

int kro_msg_recv(kro_msg_t* msg, void* socket, int flags) {
    fake::Reply r = fake::next(Op::msg_recv);
    int rc = r.rc.value_or(static_cast<int>(r.frame.size()));
    fake::MsgState m = fake::get_msg(msg);
    // A result of -1 or an uninitialised message leaves the message as it was. Otherwise the old
    // frame is unmapped, and pointers got from kro_msg_data before are no longer valid.
    if (rc != -1 && m.magic) {
        fake::free_block(m.block);
        m.block = fake::make_block(r.frame);
        fake::put_msg(msg, m);
    }
    return fake::finish_int(
        Call{.op = Op::msg_recv, .h = id_of(socket), .a = flags, .p = fake::addr(msg)}, r, rc);
}

// The pointer belongs to the message and lasts until the next successful receive or the close. The
// scripted reply affects just the error state here, not what is returned.
void* kro_msg_data(kro_msg_t* msg) {
    fake::Reply r = fake::next(Op::msg_data);
    fake::MsgState m = fake::get_msg(msg);
    fake::record(Call{.op = Op::msg_data, .p = fake::addr(msg)}, r);
    return m.block ? m.block->data : nullptr;
}

size_t kro_msg_size(kro_msg_t* msg) {
    fake::Reply r = fake::next(Op::msg_size);
    fake::MsgState m = fake::get_msg(msg);
    // Taken from the block and not from the reply, so the size agrees with the bytes behind
    // kro_msg_data.
    std::size_t size = m.block ? m.block->size : 0;
    Call c{.op = Op::msg_size, .p = fake::addr(msg)};
    c.r = static_cast<long>(size);
    fake::record(std::move(c), r);
    return size;
}

int kro_msg_close(kro_msg_t* msg) {
    fake::Reply r = fake::next(Op::msg_close);
    fake::MsgState m = fake::get_msg(msg);
    if (m.magic) {
        fake::free_block(m.block);
        // Clearing the mark makes a second close find no block, so nothing is freed twice.
        fake::put_msg(msg, {});
    }
    return fake::finish_int(Call{.op = Op::msg_close, .p = fake::addr(msg)}, r, r.rc.value_or(0));
}

}  // extern "C"
