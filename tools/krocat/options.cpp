// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// krocat's command line: parse() reads the arguments into Options and
// refuses what is wrong with them (a Failure with status 2).
#include "options.hpp"

#include <kro.h>

#include <charconv>
#include <climits>
#include <string>
#include <string_view>
#include <system_error>

#include "failure.hpp"

namespace krocat {

// Walks argv once, turning each option into a field of Options, then checks the combination as a
// whole when the last argument has been read. Values pass through two lambdas that take or refuse
// them, and numbers through parse_number, which positive() wraps for the options that share one
// form of error message. Errors leave through bad_arguments, so code after such a call relies on
// it not returning. The help text is a plain literal: its limits (1024 threads, 100000 requests)
// and defaults are written by hand and must be kept in step with kMaxThreads, kMaxConcurrency and
// parse().
const char* const kUsage =
    R"(Usage: krocat --req|--rep (--bind EP | --connect EP)... [OPTION]...
libkro from a shell: a request client (--req) or a reply server (--rep).

  --req            be a request socket: send the request, print the reply
  --rep            be a reply socket: take each request, print it, answer it
  --bind EP        listen on the endpoint EP (ipc://PATH, tcp://HOST:PORT,
                   tls+tcp://HOST:PORT)
  --connect EP     connect to EP, now or as soon as it is bound
                   (--bind and --connect may be repeated and mixed)
  --data TEXT      a frame of the message to send: the request for --req,
                   the reply for --rep; repeat it for more frames
  --file PATH      a frame read from the file PATH, in order with --data
                   (--file /dev/stdin reads standard input)
  --echo           (--rep) answer each request with itself, every frame
  --count N        stop after N messages: N requests for --req (default 1),
                   N answered requests for --rep (default: no end), all
                   threads' together with --threads
  --threads N      (--rep) serve on N threads at once (1 to 1024), each
                   taking requests on a channel of its own
  --concurrency N  (--req) keep up to N requests in flight at once (1 to
                   100000), each on a channel of its own; the replies are
                   printed in the order of the requests
  --resend MS      (--req) send a request again, to a server it has not been
                   sent to while there is one, when no reply came within MS
                   milliseconds, and at once when its connection breaks (a
                   server may then handle it twice)
  --timeout MS     fail when a receive or a send waits longer than MS
                   milliseconds (default: wait for ever)
  --format FORMAT  how received frames are printed: text (each frame's bytes,
                   then a newline; the default), hex (each frame in lowercase
                   hex on a line of its own) or raw (the bytes alone)
  --quiet          print nothing received: no requests (--rep), no replies
                   (--req)
  --tls-cert PATH  tls+tcp://: the PEM certificate chain of this end (needed
                   to bind, and by a client a server asks for one)
  --tls-key PATH   tls+tcp://: the PEM private key of that certificate
  --tls-ca PATH    tls+tcp://: the PEM certificates this end trusts (a client
                   without it trusts the system's store)
  --tls-server-name NAME
                   tls+tcp:// (--req): the name the server's certificate must
                   be valid for (default: the endpoint's host)
  --tls-verify 0|1 tls+tcp://: --req checks the server (1, the default; 0
                   encrypts without knowing who answers: unsafe); --rep asks
                   every client for a certificate signed by --tls-ca (1) or
                   not (0, the default)
  --help           print this and exit
  --version        print the library's version and exit

--req prints each frame of each reply; --rep prints each frame of each
request as it takes it, before answering (not with --quiet).  Everything
received goes to standard output, errors to standard error; a send or a
receive that gives up says why its last connection failed, when one did.

SIGINT and SIGTERM stop krocat gracefully: a server takes no new request
and answers those it took, a client sends no more and waits (up to
--timeout) for the replies of those in flight; a second signal ends it at
once.

Exit status: 0 when done or stopped so; 1 when a bind, a connect, a send or
a receive fails or waits longer than --timeout; 2 for bad arguments.

Examples:
  krocat --rep --bind ipc:///tmp/svc --echo &
  krocat --req --connect ipc:///tmp/svc --data hello --data world
  krocat --rep --bind ipc:///tmp/svc --echo --threads 8 &
  krocat --req --connect ipc:///tmp/svc --data hi --count 1000 --concurrency 16
  krocat --req --connect ipc:///tmp/svc --file request.bin --format hex --timeout 2000
  krocat --rep --bind tls+tcp://*:4000 --tls-cert server.crt --tls-key server.key --echo
  krocat --req --connect tls+tcp://server.example:4000 --tls-ca ca.crt --data hello
)";

namespace {

// A whole non-negative decimal number in [min, max], or nothing.
bool parse_number(std::string_view text, long long min, long long max, long long& out) {
    // The empty test must come first, since front() on an empty view is undefined. Asking for a
    // leading digit refuses "-5" and even "-0", which from_chars would otherwise accept for a
    // signed type.
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character it cannot use, so "12x" gives 12 with end at
    // the x; comparing end with the end of the text refuses it. A number too large for long long
    // sets error instead.
    if (error != std::errc() || end != text.data() + text.size()) return false;
    if (value < min || value > max) return false;
    // Written only on success, so a refused text leaves the caller's variable as it was.
    out = value;
    return true;
}

// A whole number of `what` from 1 to `max`, the value of option `name`.
int positive(const std::string& text, const std::string& name, const char* what, int max) {
    long long value = 0;
    // The minimum of 1 lets callers keep 0 in an option's field to mean "not given".
    if (!parse_number(text, 1, max, value))
        bad_arguments("bad " + name + " '" + text + "': give a whole number of " + what +
                      ", 1 to " + std::to_string(max));
    // The cast loses nothing: max is itself an int, so value is within 1 to INT_MAX here.
    return static_cast<int>(value);
}

}  // namespace

// Options are collected in any order and judged together after the loop. A repeated endpoint,
// frame or TLS file option adds an entry, while a repeated single setting such as --count keeps
// the last value. The caller should pass a fresh Options, because the checks at the end take the
// header's defaults (-1, 0, empty) as "not given". On help or version the struct may be only
// partly filled.
Action parse(int argc, char** argv, Options& options) {
    bool saw_req = false, saw_rep = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string name(arg);
        std::string value;
        bool has_value = false;
        // --name=value is the same as --name value.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            // Only the first '=' splits, so --data=a=b gives the value "a=b". An argument that
            // does not start with "--" is never split.
            name = std::string(arg.substr(0, eq));
            value = std::string(arg.substr(eq + 1));
            // Kept apart from value because --data= gives an empty value, which is not the same as
            // none: it adds an empty frame rather than taking the next argument.
            has_value = true;
        }
        // Captures by reference, so that taking the next argument moves the loop's own i and the
        // loop does not read that value again as an option.
        auto take_value = [&](const char* what) {
            if (has_value) return value;
            if (i + 1 >= argc) bad_arguments("option " + name + " needs a value (" + what + ")");
            // The next argument is taken whatever it looks like: "--data --echo" makes a frame
            // with the text "--echo" and does not turn echo on.
            return std::string(argv[++i]);
        };
        auto no_value = [&] {
            if (has_value) bad_arguments("option " + name + " takes no value");
        };

        if (name == "--help") {
            no_value();
            // Returns at once, so later arguments are not read and no role or endpoint is
            // required; a mistake before --help is still reported first.
            return Action::help;
        } else if (name == "--version") {
            no_value();
            return Action::version;
        } else if (name == "--req") {
            no_value();
            saw_req = true;
        } else if (name == "--rep") {
            no_value();
            saw_rep = true;
        } else if (name == "--bind" || name == "--connect") {
            // The order on the command line is kept, with binds and connects mixed in one list.
            options.endpoints.push_back(
                {name == "--bind", take_value("an endpoint, ipc://PATH or tcp://HOST:PORT")});
        } else if (name == "--data") {
            // Shares one list with --file, which is what keeps text and file frames in the order
            // given.
            options.frames.push_back({false, take_value("the frame's text")});
        } else if (name == "--tls-cert") {
            // The TLS texts are stored as they are; nothing here opens the file or checks the
            // path.
            options.tls.push_back({KRO_OPTION_TLS_CERTIFICATE, take_value("a PEM file's path")});
        } else if (name == "--tls-key") {
            options.tls.push_back({KRO_OPTION_TLS_PRIVATE_KEY, take_value("a PEM file's path")});
        } else if (name == "--tls-ca") {
            options.tls.push_back({KRO_OPTION_TLS_CA, take_value("a PEM file's path")});
        } else if (name == "--tls-server-name") {
            options.tls.push_back({KRO_OPTION_TLS_SERVER_NAME, take_value("a host name")});
        } else if (name == "--tls-verify") {
            std::string text = take_value("0 or 1");
            if (text != "0" && text != "1")
                bad_arguments("bad --tls-verify '" + text + "': give 0 or 1");
            // Kept out of the tls list as a number, so that -1 can still say the option was not
            // given and 0 stays a real choice.
            options.tls_verify = text == "1" ? 1 : 0;
        } else if (name == "--file") {
            options.frames.push_back({true, take_value("a file's path")});
        } else if (name == "--echo") {
            no_value();
            options.echo = true;
        } else if (name == "--quiet") {
            no_value();
            options.quiet = true;
        } else if (name == "--count") {
            std::string text = take_value("a number of messages");
            // parse_number writes straight into options.count, which is why that field is a long
            // long. Zero is refused, so a count below 1 can only be the unset -1.
            if (!parse_number(text, 1, LLONG_MAX, options.count))
                bad_arguments("bad --count '" + text +
                              "': give a whole number of messages, 1 or more");
        } else if (name == "--threads") {
            options.threads =
                positive(take_value("a number of threads"), name, "threads", kMaxThreads);
        } else if (name == "--concurrency") {
            options.concurrency =
                positive(take_value("a number of requests"), name, "requests", kMaxConcurrency);
        } else if (name == "--resend") {
            options.resend = positive(take_value("milliseconds"), name, "milliseconds", INT_MAX);
        } else if (name == "--timeout") {
            std::string text = take_value("milliseconds");
            long long ms = 0;
            // Unlike the options read by positive(), 0 is allowed here; "not given" is -1, which
            // cannot be typed because a minus sign is refused.
            if (!parse_number(text, 0, INT_MAX, ms))
                bad_arguments("bad --timeout '" + text + "': give whole milliseconds, 0 to " +
                              std::to_string(INT_MAX));
            options.timeout = static_cast<int>(ms);
        } else if (name == "--format") {
            std::string text = take_value("text, hex or raw");
            if (text == "text") {
                options.format = Format::text;
            } else if (text == "hex") {
                options.format = Format::hex;
            } else if (text == "raw") {
                options.format = Format::raw;
            } else {
                bad_arguments("bad --format '" + text + "': give text, hex or raw");
            }
        } else if (arg.starts_with("-")) {
            // Reached only when no known name matched. A single-dash argument, a lone "-" and a
            // bare "--" all end here too; for --name=value the message shows only the name.
            bad_arguments("unknown option '" + name + "' (krocat --help lists the options)");
        } else {
            bad_arguments("unexpected argument '" + name +
                          "' (frames are given with --data or --file)");
        }
    }

    // These checks wait for the end of the loop so that "--echo --rep" works as well as "--rep
    // --echo".
    if (saw_req && saw_rep) bad_arguments("--req and --rep exclude each other: give one");
    if (!saw_req && !saw_rep)
        bad_arguments("give --req or --rep: a request client or a reply server");
    // Exactly one of the two flags is set by now, so testing saw_req alone decides the role.
    options.role = saw_req ? Role::request : Role::reply;
    if (options.endpoints.empty()) bad_arguments("no endpoint: give --bind EP or --connect EP");
    if (options.role == Role::request) {
        if (options.echo) bad_arguments("--echo is for --rep only");
        // Above 0 means the option was given, since positive() refuses 0.
        if (options.threads > 0) bad_arguments("--threads is for --rep only");
        if (options.frames.empty())
            bad_arguments("--req needs the request's frames: give --data or --file");
        // The default depends on the role, so it can be filled in only now: a client sends one
        // request, while a server keeps -1 for no end.
        if (options.count < 0) options.count = 1;
    } else {
        if (options.concurrency > 0) bad_arguments("--concurrency is for --req only");
        if (options.resend > 0) bad_arguments("--resend is for --req only");
        // Together with the next check this leaves a server exactly one source for its answer: the
        // request itself or the given frames.
        if (options.echo && !options.frames.empty())
            bad_arguments("--echo and --data/--file exclude each other: give one");
        if (!options.echo && options.frames.empty())
            bad_arguments("--rep needs its answer: give --echo, or --data or --file");
    }
    return Action::run;
}

}  // namespace krocat
