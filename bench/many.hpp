// many.hpp - many requests at once on one socket: a reply socket served by
// several threads on channels, and one thread with many request channels in
// flight.  Every reply is checked against its request.
#pragma once

namespace bench {

// One reply socket in this process served by `threads` threads, one
// channel each, whose handler spends `handler_us` microseconds of CPU per
// request before it echoes; `clients` forked request processes, each with
// one request in flight at a time, `requests` each.  Nanoseconds of wall
// time per request, measured from the moment every client is connected and
// warmed up until the last reply is sent.
double kro_threaded_server(int threads, int clients, long requests, int handler_us);

// One thread with `in_flight` request channels of one socket, each with a
// request in flight (send on every channel, then kro_poll and receive,
// sending the next request on each channel as its reply comes), `requests`
// in all, against an echo reply socket in a forked process served by
// `server_threads` threads on channels.  With `in_flight` 1 the thread
// instead makes one request at a time on the socket itself, the baseline.
// Nanoseconds of wall time per request.
double kro_pipelined(int in_flight, long requests, int server_threads);

}  // namespace bench
