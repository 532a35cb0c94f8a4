// krocat - libkro from a shell: a request client or a reply server on the
// command line, for scripts and for debugging a service.  For example
//
//   krocat --rep --bind ipc:///tmp/svc --echo
//       answers every request with itself, printing each request it takes;
//   krocat --req --connect ipc:///tmp/svc --data A --data B
//       sends one request of two frames and prints each frame of the reply
//       on its own line.
//
// krocat --help describes every option.  Exit status: 0 when done, 1 when a
// bind, a connect, a send or a receive fails or times out, 2 for bad
// arguments; every error is one line on standard error.  It uses the C
// interface of kro.h alone.
#include <kro.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

constexpr int kRuntimeFailure = 1;
constexpr int kBadArguments = 2;

constexpr const char* kUsage =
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
                   N answered requests for --rep (default: no end)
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

Exit status: 0 when done; 1 when a bind, a connect, a send or a receive
fails or waits longer than --timeout; 2 for bad arguments.

Examples:
  krocat --rep --bind ipc:///tmp/svc --echo &
  krocat --req --connect ipc:///tmp/svc --data hello --data world
  krocat --req --connect ipc:///tmp/svc --file request.bin --format hex --timeout 2000
  krocat --rep --bind tls+tcp://*:4000 --tls-cert server.crt --tls-key server.key --echo
  krocat --req --connect tls+tcp://server.example:4000 --tls-ca ca.crt --data hello
)";

// Every failure ends in one of these, caught by main: a one-line message
// and the exit status.
struct Failure {
    int status;
    std::string message;
};

[[noreturn]] void bad_arguments(std::string message) {
    throw Failure{kBadArguments, std::move(message)};
}

[[noreturn]] void runtime_failure(std::string message) {
    throw Failure{kRuntimeFailure, std::move(message)};
}

enum class Role { none, request, reply };
enum class Format { text, hex, raw };

struct Endpoint {
    bool bind;
    std::string address;
};

struct FrameSource {
    bool from_file;
    std::string value;  // the frame itself, or the path of its file
};

// A TLS option as given: its KRO_OPTION_TLS_* and its text.
struct TlsSetting {
    int option;
    std::string value;
};

struct Options {
    Role role = Role::none;
    std::vector<TlsSetting> tls;
    int tls_verify = -1;  // -1: the library's default for each side
    std::vector<Endpoint> endpoints;
    std::vector<FrameSource> frames;
    bool echo = false;
    long long count = -1;  // -1: the default for the role
    int timeout = -1;      // milliseconds, -1 for ever
    Format format = Format::text;
    bool quiet = false;
};

enum class Action { run, help, version };

// A whole non-negative decimal number in [min, max], or nothing.
bool parse_number(std::string_view text, long long min, long long max, long long& out) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    if (value < min || value > max) return false;
    out = value;
    return true;
}

Action parse(int argc, char** argv, Options& options) {
    bool saw_req = false, saw_rep = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string name(arg);
        std::string value;
        bool has_value = false;
        // --name=value is the same as --name value.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = std::string(arg.substr(0, eq));
            value = std::string(arg.substr(eq + 1));
            has_value = true;
        }
        auto take_value = [&](const char* what) {
            if (has_value) return value;
            if (i + 1 >= argc) bad_arguments("option " + name + " needs a value (" + what + ")");
            return std::string(argv[++i]);
        };
        auto no_value = [&] {
            if (has_value) bad_arguments("option " + name + " takes no value");
        };

        if (name == "--help") {
            no_value();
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
            options.endpoints.push_back(
                {name == "--bind", take_value("an endpoint, ipc://PATH or tcp://HOST:PORT")});
        } else if (name == "--data") {
            options.frames.push_back({false, take_value("the frame's text")});
        } else if (name == "--file") {
            options.frames.push_back({true, take_value("a file's path")});
        } else if (name == "--tls-cert") {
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
            options.tls_verify = text == "1" ? 1 : 0;
        } else if (name == "--echo") {
            no_value();
            options.echo = true;
        } else if (name == "--quiet") {
            no_value();
            options.quiet = true;
        } else if (name == "--count") {
            std::string text = take_value("a number of messages");
            if (!parse_number(text, 1, LLONG_MAX, options.count))
                bad_arguments("bad --count '" + text +
                              "': give a whole number of messages, 1 or more");
        } else if (name == "--timeout") {
            std::string text = take_value("milliseconds");
            long long ms = 0;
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
            bad_arguments("unknown option '" + name + "' (krocat --help lists the options)");
        } else {
            bad_arguments("unexpected argument '" + name +
                          "' (frames are given with --data or --file)");
        }
    }

    if (saw_req && saw_rep) bad_arguments("--req and --rep exclude each other: give one");
    if (!saw_req && !saw_rep)
        bad_arguments("give --req or --rep: a request client or a reply server");
    options.role = saw_req ? Role::request : Role::reply;
    if (options.endpoints.empty()) bad_arguments("no endpoint: give --bind EP or --connect EP");
    if (options.role == Role::request) {
        if (options.echo) bad_arguments("--echo is for --rep only");
        if (options.frames.empty())
            bad_arguments("--req needs the request's frames: give --data or --file");
        if (options.count < 0) options.count = 1;
    } else {
        if (options.echo && !options.frames.empty())
            bad_arguments("--echo and --data/--file exclude each other: give one");
        if (!options.echo && options.frames.empty())
            bad_arguments("--rep needs its answer: give --echo, or --data or --file");
    }
    return Action::run;
}

std::string read_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        runtime_failure("cannot read --file '" + path + "': " + kro_strerror(errno));
    std::string bytes;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error != 0) runtime_failure("cannot read --file '" + path + "': " + kro_strerror(error));
    return bytes;
}

// The library's text for its last error, and a hint where that text alone
// does not say what is wrong with an endpoint.
std::string endpoint_error() {
    int code = kro_errno();
    std::string text = kro_strerror(code);
    if (code == EINVAL)
        text +=
            " (an endpoint is ipc://PATH, tcp://HOST:PORT or tls+tcp://HOST:PORT; a tls+tcp:// "
            "bind needs --tls-cert and --tls-key, a matching pair)";
    if (code == EPROTONOSUPPORT)
        text +=
            " (the transports are ipc://, tcp:// and tls+tcp://, the last unless this "
            "libkro was built without OpenSSL)";
    if (code == ENAMETOOLONG) text += " (an ipc:// path has at most 107 bytes)";
    return text;
}

std::string last_error() { return kro_strerror(kro_errno()); }

// Why the socket's last connection failed, as "; last peer error: ...", or
// "" when none did.
std::string peer_error(void* socket) {
    std::string text(4096, '\0');
    size_t length = text.size();
    if (kro_getsockopt(socket, KRO_OPTION_LAST_PEER_ERROR, text.data(), &length) != 0 ||
        length <= 1)
        return "";
    text.resize(length - 1);
    return "; last peer error: " + text;
}

// The context and the socket, closed and terminated on every way out.
class Session {
public:
    explicit Session(int type) {
        context_ = kro_ctx_new();
        if (context_ == nullptr) runtime_failure("cannot create a context: " + last_error());
        socket_ = kro_socket(context_, type);
        if (socket_ == nullptr) runtime_failure("cannot create a socket: " + last_error());
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (socket_ != nullptr) kro_close(socket_);
        if (context_ != nullptr) kro_ctx_term(context_);
    }
    void* socket() const { return socket_; }

    void set(int option, int value, const char* name) {
        if (kro_setsockopt(socket_, option, &value, sizeof value) != 0)
            runtime_failure(std::string("cannot set ") + name + ": " + last_error());
    }
    void set_text(int option, const std::string& value) {
        if (kro_setsockopt(socket_, option, value.data(), value.size()) != 0)
            runtime_failure("cannot set the TLS option '" + value + "': " + last_error());
    }

private:
    void* context_ = nullptr;
    void* socket_ = nullptr;
};

// A received frame in the library's storage, released on every way out.
class Message {
public:
    Message() { kro_msg_init(&msg_); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() { kro_msg_close(&msg_); }
    kro_msg_t* get() { return &msg_; }

private:
    kro_msg_t msg_;
};

using Frames = std::vector<std::string>;

// How a send or a receive that failed is reported: `doing` says what was
// being done, `late` what did not happen in time.
struct Step {
    const char* doing;
    const char* late;
};
constexpr Step kSendRequest{"sending the request", "no server took the request"};
constexpr Step kReceiveReply{"waiting for the reply", "no reply came"};
constexpr Step kReceiveRequest{"waiting for a request", "no request came"};
constexpr Step kSendReply{"sending the reply", "the reply could not be sent"};

[[noreturn]] void step_failed(void* socket, const Step& step, int timeout) {
    int code = kro_errno();
    if (code == EAGAIN)
        runtime_failure(std::string(step.late) + " within " + std::to_string(timeout) +
                        " ms (--timeout)" + peer_error(socket));
    runtime_failure(std::string("failed ") + step.doing + ": " + kro_strerror(code) +
                    peer_error(socket));
}

Frames receive_message(void* socket, const Step& step, int timeout) {
    Frames frames;
    Message msg;
    for (;;) {
        if (kro_msg_recv(msg.get(), socket, 0) < 0) step_failed(socket, step, timeout);
        size_t size = kro_msg_size(msg.get());
        if (size == 0) {
            frames.emplace_back();
        } else {
            frames.emplace_back(static_cast<const char*>(kro_msg_data(msg.get())), size);
        }
        int more = 0;
        size_t length = sizeof more;
        if (kro_getsockopt(socket, KRO_OPTION_RECEIVE_MORE, &more, &length) != 0)
            runtime_failure(std::string("failed ") + step.doing + ": " + last_error());
        if (more == 0) return frames;
    }
}

void send_message(void* socket, const Frames& frames, const Step& step, int timeout) {
    for (size_t i = 0; i < frames.size(); ++i) {
        int flags = i + 1 < frames.size() ? KRO_SEND_MORE : 0;
        if (kro_send(socket, frames[i].data(), frames[i].size(), flags) < 0)
            step_failed(socket, step, timeout);
    }
}

void print_message(const Frames& frames, Format format) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const std::string& frame : frames) {
        if (format == Format::hex) {
            std::string line;
            line.reserve(2 * frame.size() + 1);
            for (unsigned char byte : frame) {
                line += kDigits[byte >> 4];
                line += kDigits[byte & 15];
            }
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stdout);
        } else {
            std::fwrite(frame.data(), 1, frame.size(), stdout);
            if (format == Format::text) std::fputc('\n', stdout);
        }
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        runtime_failure(std::string("cannot write to standard output: ") + kro_strerror(errno));
}

int run(const Options& options) {
    Frames frames;  // to send: the request, or the reply unless --echo
    for (const FrameSource& source : options.frames)
        frames.push_back(source.from_file ? read_file(source.value) : source.value);

    bool request = options.role == Role::request;
    Session session(request ? KRO_SOCKET_REQUEST : KRO_SOCKET_REPLY);
    void* socket = session.socket();
    if (options.timeout >= 0) {
        session.set(KRO_OPTION_RECEIVE_TIMEOUT, options.timeout, "the receive time-out");
        session.set(KRO_OPTION_SEND_TIMEOUT, options.timeout, "the send time-out");
    }
    // A client has nothing left to deliver once it has its reply, or once it
    // has given up on it; a server keeps the default linger, so that its last
    // reply still goes out as it closes.
    if (request) session.set(KRO_OPTION_LINGER, 0, "the linger");
    for (const TlsSetting& setting : options.tls) session.set_text(setting.option, setting.value);
    if (options.tls_verify >= 0)
        session.set(KRO_OPTION_TLS_VERIFY_PEER, options.tls_verify, "--tls-verify");
    for (const Endpoint& endpoint : options.endpoints) {
        if (endpoint.bind && kro_bind(socket, endpoint.address.c_str()) != 0)
            runtime_failure("cannot bind '" + endpoint.address + "': " + endpoint_error());
        if (!endpoint.bind && kro_connect(socket, endpoint.address.c_str()) != 0)
            runtime_failure("cannot connect to '" + endpoint.address + "': " + endpoint_error());
    }

    for (long long n = 0; options.count < 0 || n < options.count; ++n) {
        if (request) {
            send_message(socket, frames, kSendRequest, options.timeout);
            Frames reply = receive_message(socket, kReceiveReply, options.timeout);
            if (!options.quiet) print_message(reply, options.format);
        } else {
            Frames received = receive_message(socket, kReceiveRequest, options.timeout);
            if (!options.quiet) print_message(received, options.format);
            send_message(socket, options.echo ? received : frames, kSendReply, options.timeout);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options options;
        switch (parse(argc, argv, options)) {
        case Action::help:
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 ? 0 : kRuntimeFailure;
        case Action::version: {
            int major = 0, minor = 0, patch = 0;
            kro_version(&major, &minor, &patch);
            std::printf("krocat (libkro) %d.%d.%d\n", major, minor, patch);
            return std::fflush(stdout) == 0 ? 0 : kRuntimeFailure;
        }
        case Action::run:
            break;
        }
        return run(options);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "krocat: %s\n", failure.message.c_str());
        return failure.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "krocat: %s\n", e.what());
        return kRuntimeFailure;
    }
}
