// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// socket.hpp - what every socket has: options, linger, its endpoints and
// connections, and its channels (core/channel.hpp: the exchanges in flight,
// its own among them).  The request and reply patterns (patterns/) decide
// the order of sends and receives on each channel and where each message
// goes; they keep the connections that are ready in queues of their own, so
// that no operation scans every connection.
//
// Every member is guarded by the context's lock; operations that may wait
// take that lock by reference and release it only inside Context::wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/access.hpp"
#include "core/backoff.hpp"
#include "core/channel.hpp"
#include "core/counters.hpp"
#include "core/monitor.hpp"
#include "core/peer_error.hpp"
#include "core/pipe.hpp"
#include "core/tls_options.hpp"
#include "event/clock.hpp"
#include "event/loop.hpp"
#include "event/timers.hpp"
#include "message/bytes.hpp"
#include "message/outbox.hpp"
#include "message/shared.hpp"
#include "message/wire.hpp"
#include "transport/transport.hpp"

namespace kro {

class Context;
class Socket;

struct Options {
    static constexpr int default_max_message = 1 << 30;
    int linger = 1000;
    int send_hwm = 1000;
    int receive_hwm = 1000;
    int max_message = default_max_message;
    int reconnect_interval = 100;
    int reconnect_interval_max = 2000;
    int resolve_interval = 30000;
    int resend_interval = 0;
    Liveness liveness = {0, 0, 5000};
};

// A bound endpoint: its listener in the event loop, and the transport that
// tells who its peers are.  Accepting is bounded per event, and paused for a
// while when descriptors run out, so that a pending connection that cannot
// be taken does not make every wait spin.
struct Binding final : event::Handler {
    Binding(Socket& owner_socket, const transport::Transport& t,
            std::unique_ptr<transport::Listener> l);
    void on_events(uint32_t events) override;

    Socket& owner;
    const transport::Transport& transport;
    std::string address;  // what follows "scheme://", as given
    std::string text;     // the endpoint as given
    std::unique_ptr<transport::Listener> listener;
    // The streams of its connections (TLS), or nullptr for plain ones.
    std::shared_ptr<transport::StreamMaker> streams;
    event::Watch watch;
    event::Timer resume;
};

struct NamedEndpoint;

// A connected endpoint, or one address of a named one: where it goes, its
// current pipe (if any), the timer of its next attempt and the backoff of
// its waits.
struct Connector {
    Connector(Socket& owner_socket, transport::Endpoint ep);

    Socket& owner;
    transport::Endpoint endpoint;
    // The endpoint as given, and for an address of a name which one
    // ("tcp://NAME:PORT, address 127.0.0.1:PORT"): where LAST_PEER_ERROR
    // says a fault happened.
    std::string text;
    std::shared_ptr<transport::StreamMaker> streams;
    std::shared_ptr<Pipe> pipe;
    event::Timer retry;
    Backoff backoff;
    int last_error = 0;  // of the last attempt that finished
    // The named endpoint this address came from, or nullptr.
    NamedEndpoint* name = nullptr;
    // The address left its name: its connection takes no new requests and
    // is let go once drained; it never connects again.
    bool retired = false;
};

// A connected endpoint whose host is a name ("tcp://NAME:PORT"): a
// connector for every address the name resolves to, the lookup under way,
// the timer of the next one, and a timer that frees the connectors of
// addresses that left the name once their connections are gone.
struct NamedEndpoint final : event::Handler {
    NamedEndpoint(Socket& owner_socket, transport::Endpoint ep);
    // The lookup's answer is there.
    void on_events(uint32_t events) override;

    Socket& owner;
    transport::Endpoint endpoint;
    std::string text;  // the endpoint as given
    // Made for the name, shared by its addresses: over TLS, the name is
    // what every address's server is checked for.
    std::shared_ptr<transport::StreamMaker> streams;
    std::unique_ptr<transport::Lookup> lookup;
    event::Watch lookup_watch;
    event::Timer again;
    event::Timer sweep;
    Backoff backoff;       // between lookups that fail
    bool failing = false;  // the last lookup failed: the backoff sets the next
};

class Socket {
public:
    Socket(Context& context, int type);
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    virtual ~Socket();

    Context& context() const { return context_; }
    int type() const { return type_; }
    const Options& options() const { return options_; }
    // The socket's own channel, which its plain sends and receives use.
    Channel& own() { return *own_; }

    // ---- operations; each returns 0 or an error code
    int bind(const char* endpoint);
    int connect(const char* endpoint);
    // Stops listening on a bound endpoint, named as given to bind or as
    // bound (KRO_OPTION_LAST_ENDPOINT); its connections stay.  ENOENT for
    // an endpoint the socket has not bound.
    int unbind(const char* endpoint);
    // Forgets a connected endpoint, named as given to connect: it is not
    // connected again, and its connection is drained.  ENOENT for one the
    // socket has not connected.
    int disconnect(const char* endpoint);
    // A new channel, with the own channel's time-outs as they are now; the
    // caller owns it, and gives it back with close_channel while the socket
    // lives.  nullptr with `err` set when out of memory.
    std::unique_ptr<Channel> open_channel(int& err);
    // Ends the exchange of a channel that open_channel made, and forgets it.
    void close_channel(Channel& channel);
    // Whether channels other than the socket's own are open, and which.
    bool has_channels() const { return !channels_.empty(); }
    const std::vector<Channel*>& channels() const { return channels_; }
    // The options: the socket's own, and those of its own channel.
    int set_option(int option, const void* value, size_t length);
    int get_option(int option, void* value, size_t* length);
    // Signals the event descriptor of every channel that has one, where an
    // event appeared (or unconditionally).
    void notify_events(bool always = false);
    // Channels whose event descriptor is asked for; they are told of every
    // change of the socket's connections.
    void watch_events(Channel& channel) { event_watchers_.push_back(&channel); }
    void unwatch_events(Channel& channel) { std::erase(event_watchers_, &channel); }
    // Detaches everything: pipes with queued output are handed to the
    // context to linger (for `linger_ms`), the rest close; endpoint files
    // are removed; channels are detached.
    void shut_down(int linger_ms);
    void shut_down() { shut_down(options_.linger); }

    // ---- a graceful close (kro_close of a socket whose pattern has one)
    // Starts closing: the listeners close at once (their files removed),
    // connectors stop reconnecting, and the pattern tells its peers
    // (on_closing).  The socket's handle is gone from then on, but its
    // connections and the channels its pattern lets finish (a reply owed)
    // live on until the pattern calls close_done() or the linger passes.
    // False when the socket closes at once instead (shut_down).
    bool start_closing();
    bool closing() const { return closing_; }
    // The closing is over: everything is detached, and the socket may be
    // destroyed (by its context, outside the socket's own calls).
    bool closed() const { return closed_; }

    // ---- called as the event loop makes progress
    // Accepts up to `limit` pending connections.  While an allow-list is
    // set, a peer it does not admit is closed at once: no pipe, no
    // greeting, nothing of it read.
    void accept_from(Binding& binding, int limit);
    // Something happened on one of this socket's pipes: checks its
    // greeting, lets the pattern look at new input and output room, and
    // removes it if it died.
    void pipe_changed(const std::shared_ptr<Pipe>& pipe);
    // Tries a connector again.
    void retry(Connector& connector);
    // A named endpoint's lookup has answered: its addresses are brought in
    // line with the answer.
    void lookup_done(NamedEndpoint& name);
    // Starts a lookup of the name, unless one is under way.
    void resolve(NamedEndpoint& name);
    // Frees the name's connectors of addresses that left it, once their
    // connections are gone.
    void sweep(NamedEndpoint& name);
    // Detaches a dead pipe and schedules its connector's retry.
    void remove_pipe(const std::shared_ptr<Pipe>& pipe);
    // The connection is to take no new requests from now on (Pipe::draining);
    // the pattern lets it go once what it carries is answered or sent
    // elsewhere (at once, by default).
    void drain(const std::shared_ptr<Pipe>& pipe) {
        if (pipe->owner != this || pipe->draining) return;
        pipe->draining = true;
        on_drain(pipe);
    }

    const std::vector<std::shared_ptr<Pipe>>& pipes() const { return pipes_; }

    // ---- what it counts and tells (core/stats.cpp, core/monitor.hpp)
    SocketCounts& counts() { return counts_; }
    const SocketCounts& counts() const { return counts_; }
    // The counts of its connections and channels, those gone included.
    void sum_counts(PipeCounts& pipes, ChannelCounts& channels) const;
    // The connections made and not lost yet, on one endpoint as it is
    // named in events (bound, or as given to connect), or on all ("").
    uint64_t connections(const std::string& endpoint = {}) const;
    // The endpoints, bound and connected, in the order they were added.
    std::vector<std::string> endpoints() const;
    // A new monitor of this socket's events.
    void add_monitor(std::shared_ptr<Monitor> monitor) { monitors_.add(std::move(monitor)); }
    // Tells the socket's monitors of an event: the one place events go out.
    // Whether anyone listens, so that an event's words are made only then.
    bool telling() const { return !monitors_.empty(); }
    void tell(Event event, const std::string& endpoint, const std::string& peer = {},
              const std::string& reason = {}) {
        if (telling()) monitors_.tell(event, endpoint, peer, reason);
    }
    // The same, of one connection: its endpoint and peer as events name them.
    void tell_of(Event event, const Pipe& pipe, const std::string& reason = {}) {
        if (telling()) monitors_.tell(event, endpoint_of(pipe), peer_of(pipe), reason);
    }
    // A receive with a time-out ran out of time on `channel`.
    virtual void receive_timed_out(Channel& channel) { (void)channel; }
    bool has_bindings() const { return !bindings_.empty(); }
    // Whether every connector has its connection.
    bool all_connected() const;

    // ---- the pattern's rules, for the channels
    // A new message is about to be sent / asked for on `channel`: 0, or
    // KRO_EFSM when it is not the channel's turn.  start_send sets the
    // message's request id (channel.out_id).
    virtual int start_send(Channel& channel) = 0;
    virtual int start_receive(Channel& channel) = 0;
    // Where the message being finished goes: sets `pipe`, or `drop` when it
    // is to be discarded; neither means "wait for a peer".
    virtual void route(Channel& channel, Pipe*& pipe, bool& drop) = 0;
    // When route found no connection: 0 to wait for one, or an error that
    // ends the send (EMSGSIZE: the message is larger than every connected
    // peer takes).
    virtual int unroutable(const Channel& channel) const {
        (void)channel;
        return 0;
    }
    // The largest message `pipe`'s peer takes, as far as is known.
    virtual uint64_t peer_takes(const Pipe& pipe) const {
        (void)pipe;
        return UINT64_MAX;
    }
    // Whether the channels' requests are kept (in channel.kept) even when
    // not kept to be sent again, up to keep_copy_max bytes encoded, so
    // that a request handed back untouched can go elsewhere.
    bool keeps_copies() const { return keeps_copies_; }
    static constexpr size_t keep_copy_max = size_t{64} * 1024;
    // Whether the channels' messages are kept whole once sent (in
    // channel.kept), to be sent again: they are then held by copy until
    // their last frame, and never started early.  Set by the pattern.
    bool keeps_sent() const { return keeps_sent_; }
    // The message is about to go to `pipe` with the lock let go during the
    // write (its answer may come before the write returns); undone by
    // unprepare() if nothing could be written.
    virtual void prepare_send(Channel& channel, Pipe& pipe) {
        (void)channel;
        (void)pipe;
    }
    virtual void unprepare_send(Channel& channel) { (void)channel; }
    // The message was handed to `pipe` (nullptr when dropped).
    virtual void sent(Channel& channel, Pipe* pipe) = 0;
    // Takes the next message to deliver on `channel` into `message`: 0,
    // EAGAIN when none is there yet, or another error.
    virtual int take(Channel& channel, wire::Message& message) = 0;
    // Whether to read what has arrived on every connection before the next
    // take, although messages are already waiting: so that messages read in
    // earlier cannot keep newer arrivals waiting for ever.
    virtual bool fresh_input_due() const { return false; }
    // The last frame of the message being received was delivered.
    virtual void received(Channel& channel) = 0;
    // The connection the channel's next message most likely comes from, if
    // one stands out, so that a receive can read it before it waits for
    // every one.
    virtual std::shared_ptr<Pipe> likely_source(Channel& channel) const = 0;
    // Whether a receiver's buffer may be offered for the channel's next
    // message, and for which request id (`any_id`: whichever comes).
    virtual bool may_offer(Channel& channel, uint32_t& id, bool& any_id) const = 0;
    // The pattern's KRO_POLLIN / KRO_POLLOUT / KRO_POLLERR for the channel,
    // between messages.
    virtual int channel_events(Channel& channel) = 0;
    // Waits for input, by a plain blocking read of the likely source when
    // nothing else in the context needs the wait, else by Context::wait.
    int wait_for_message(Lock& lock, Channel& channel, Deadline deadline, bool first_wait);

protected:
    // Sets the socket's own channel, of the pattern's kind; called once by
    // the pattern's constructor.
    void set_own(std::unique_ptr<Channel> channel) { own_ = std::move(channel); }
    // A channel of the pattern's kind.
    virtual std::unique_ptr<Channel> make_channel() = 0;
    // The channel's exchange ends (it is being closed, or the socket is):
    // the pattern forgets it.
    virtual void forget(Channel& channel) { (void)channel; }
    // A new connection joined the socket.
    virtual void on_attach(const std::shared_ptr<Pipe>& pipe) { (void)pipe; }
    // New whole messages may be in `pipe`'s inbox.
    virtual void on_input(const std::shared_ptr<Pipe>& pipe) { (void)pipe; }
    // Control frames came on `pipe`: the pattern takes them.  They are
    // looked at before the input that came with them and before a pipe that
    // died is removed.  `controls` were taken out of the pipe before the
    // call: handling them may move the context on (a write to a reader in
    // this process), which may read more of them from the same pipe, each
    // handled once, in a call of their own.
    virtual void on_controls(const std::shared_ptr<Pipe>& pipe,
                             const std::vector<wire::Control>& controls) {
        (void)pipe;
        (void)controls;
    }
    // `pipe` wrote queued output: it may have room again.
    virtual void on_output(const std::shared_ptr<Pipe>& pipe) { (void)pipe; }
    // `pipe` is about to be removed.
    virtual void on_remove(const std::shared_ptr<Pipe>& pipe) { (void)pipe; }
    // `pipe` was set draining: by default it goes at once.
    virtual void on_drain(const std::shared_ptr<Pipe>& pipe) { remove_pipe(pipe); }
    // The peer socket type this pattern talks to.
    virtual int peer_type() const = 0;
    // A socket-wide option changed.
    virtual void option_changed(int option) { (void)option; }
    // Whether kro_close lets this socket close gracefully (start_closing).
    virtual bool closes_gracefully() const { return false; }
    // The socket has begun closing gracefully: the pattern tells its peers.
    virtual void on_closing() {}
    // Ends a channel's exchange as a close does: it is detached, and its
    // calls fail with ENOTSOCK from now on.
    void detach_channel(Channel& channel);
    // The pattern has nothing more to finish: the socket closes soon after
    // (from the event loop, not inside the caller's call).
    void close_done();

private:
    // Adds a connection made by accept or connect, sends the greeting and
    // reads what the peer has sent already.
    void attach(const std::shared_ptr<Pipe>& pipe, Connector* connector);
    std::shared_ptr<Pipe> make_pipe(int fd, const transport::Transport& transport,
                                    transport::StreamMaker* streams);
    // Records why `pipe`, about to be removed, failed (LAST_PEER_ERROR).
    void note_pipe_fault(const Pipe& pipe);
    // The connection was made (greeted both ways): counted, and told.
    void announce(Pipe& pipe);
    // Counts and tells how `pipe`, about to be removed, ended.
    void count_removal(const Pipe& pipe);
    // Where a connection goes or came from, for its events: the endpoint
    // (a name, for an address of a name), and the peer (the address of the
    // name, or the address of an accepted connection's peer over IP).
    std::string endpoint_of(const Pipe& pipe) const;
    std::string peer_of(const Pipe& pipe) const;
    // Whether the peer of a connection accepted on `binding` may stay.
    bool admits(const Binding& binding, int fd) const;
    // Sets one of the access options (see Access).
    int set_access(int option, int value);
    // Sets a TLS option; with tls+tcp endpoints, remakes their streams
    // (see set_option).
    int set_tls(int option, const void* value, size_t length);
    // Forgets the connector's connection, which is drained.
    void let_go(Connector& connector);
    // Tells who is at the other end of `pipe` (Pipe::identity): its
    // address and ids once it is attached, the rest once it greeted.
    void identify(Pipe& pipe);
    int try_connect(Connector& c);
    // The graceful close is over (close_done, or the linger passed).
    void finish_closing();
    // The connector's next attempt, after its backoff's next wait.
    void schedule_retry(Connector& c);
    // A connector for `address` of the name, which tries at once.
    void add_address(NamedEndpoint& name, const std::string& address);
    // The address left its name: no new requests, no new connection.
    void retire(Connector& c);
    // Connects an endpoint whose host is a name: looks the name up.
    int connect_name(const char* text, transport::Endpoint ep,
                     std::shared_ptr<transport::StreamMaker> streams);
    // Starts the name's lookup: 0 or an errno value (the next one is then
    // scheduled after the backoff).
    int start_lookup(NamedEndpoint& name);
    void lookup_failed(NamedEndpoint& name, const std::string& why);
    // The next lookup after an answer: at the resolve interval, if any.
    void schedule_lookup(NamedEndpoint& name);
    // Whether the name has an address that has not left it.
    bool has_address(const NamedEndpoint& name) const;

    Context& context_;
    const int type_;
    Options options_;
    Access access_;
    std::vector<std::shared_ptr<Pipe>> pipes_;
    std::vector<std::unique_ptr<Binding>> bindings_;
    std::vector<std::unique_ptr<Connector>> connectors_;
    std::vector<std::unique_ptr<NamedEndpoint>> names_;
    std::unique_ptr<Channel> own_;
    std::vector<Channel*> channels_;  // opened by open_channel
    std::vector<Channel*> event_watchers_;
    std::string last_endpoint_;  // of the last bind, as bound
    TlsOptions tls_;
    PeerError peer_error_;
    SocketCounts counts_;
    // What connections and channels no longer here had counted.
    PipeCounts pipes_gone_;
    ChannelCounts channels_gone_;
    Monitors monitors_;
    bool closing_ = false;
    bool closed_ = false;
    Clock::time_point close_deadline_;  // when the linger of a graceful close ends
    bool close_bounded_ = false;        // the linger is not -1
    event::Timer close_timer_;          // ends a graceful close

protected:
    bool keeps_sent_ = false;
    bool keeps_copies_ = false;
};

}  // namespace kro
